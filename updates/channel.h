#pragma once

#include <string>

namespace kvr::updates {

// Where updates come from and who may sign them. A release build takes the
// values given to CMake (KVR_UPDATE_URL, KVR_UPDATE_PUBLIC_KEY,
// KVR_PRODUCT_SITE); test programs link a definition of their own, so
// nothing read at run time (environment, settings) can redirect the updater.
struct Channel {
    // The manifest's address (".../version.json"); empty: no update channel.
    std::string url;
    // The publisher's Ed25519 public key, 64 hexadecimal characters; empty:
    // no manifest is trusted.
    std::string public_key;
    // The product web site, named in messages.
    std::string site;
};

// The channel this program was built with. Any thread may call.
const Channel& channel();

}  // namespace kvr::updates
