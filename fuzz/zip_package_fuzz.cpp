// libFuzzer entry point for the zip package reader under Word templates and
// reports: any bytes either load as members or fail with a ZipError, and a
// package that loads writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "office/zip_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using kvr::office::ZipPackage;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const ZipPackage pkg = ZipPackage::from_bytes(bytes, "fuzz.docx");
        const ZipPackage again = ZipPackage::from_bytes(pkg.to_bytes(), "again.docx");
        if (again.names() != pkg.names())
            __builtin_trap();
        for (const auto& name : pkg.names())
            if (again.get(name) != pkg.get(name))
                __builtin_trap();
    } catch (const kvr::office::ZipError&) {
    }
    return 0;
}
