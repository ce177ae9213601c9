// libFuzzer entry point for the native FLIR reader: the input is taken as a
// whole photograph file and every request is answered from it. The reader
// must never read outside the bytes, never throw and never hang; the answers
// themselves are checked against ExifTool by the differential tests.
//
// Build by hand (the fuzzing build is set up elsewhere), for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/flir_native_fuzz.cpp decode/flir_native.cpp <decode objects> ...
// and run it with the sample photographs as seeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decode/flir_native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using kvr::decode::flir_native::Request;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (Request r : {Request::tags, Request::pairing_tags, Request::raw, Request::make, Request::embedded,
                      Request::comment}) {
        const auto reply = kvr::decode::flir_native::reply_for(r, bytes, "/fuzz/photo.jpg");
        // Binary replies are slices of the input (plus a fixed header).
        if (reply && (r == Request::raw || r == Request::embedded) && reply->size() > size + 0xcc)
            __builtin_trap();
    }
    return 0;
}
