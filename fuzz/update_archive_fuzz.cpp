// libFuzzer entry point for the update archive's unpacking: any bytes, with
// their digest, staged against a throwaway installation. Nothing may land
// outside the folders the staging creates, and nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "updates/updates.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path root = [] {
        char pattern[] = "/tmp/kvr_archive_fuzz_XXXXXX";
        const fs::path dir = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "parent" / "install");
        const fs::path tool = dir / "parent" / "install" / kvr::updates::SWAP_TOOL;
        ::close(::creat(tool.c_str(), 0755));
        return dir;
    }();
    auto archive = kvr::updates::ArchiveFile::create("fuzz");
    if (::write(archive->fd(), data, size) != static_cast<ssize_t>(size))
        return 0;
    const std::string digest = kvr::updates::sha256_of(archive->fd());
    const auto prepared =
        kvr::updates::_prepare_swap(*archive, root / "parent" / "install", "kvr", digest, {1, 1 << 24});
    for (const auto& e : fs::directory_iterator(root / "parent"))
        if (e.path().filename() != "install")
            fs::remove_all(e.path());
    fs::remove_all(archive->work_dir());
    (void)prepared;
    return 0;
}
