#include "test_channel.h"

#include <utility>

#ifndef KVR_TEST_UPDATE_URL
#define KVR_TEST_UPDATE_URL ""
#endif
#ifndef KVR_TEST_PUBLIC_KEY
#define KVR_TEST_PUBLIC_KEY ""
#endif

namespace kvr::updates {

namespace {
Channel& slot()
{
    static Channel channel{KVR_TEST_UPDATE_URL, KVR_TEST_PUBLIC_KEY, "http://127.0.0.1"};
    return channel;
}
}  // namespace

// Replaces the release channel in test programs (see kvr_updates_release_channel).
const Channel& channel() { return slot(); }

void testing::set_channel(Channel channel) { slot() = std::move(channel); }

}  // namespace kvr::updates
