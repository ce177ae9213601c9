// libFuzzer entry point for the manifest's signature check: any texts for
// key, signature, version, url and digest must give true or false, never a
// crash or a throw.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/kvr_signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::string_view parts[5];
    std::size_t at = 0;
    for (auto& part : parts) {
        const auto end = all.find('\n', at);
        part = all.substr(std::min(at, all.size()), end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? all.size() : end + 1;
    }
    (void)kvr::updates::verify_manifest(parts[0], parts[1], parts[2], parts[3], parts[4]);
    return 0;
}
