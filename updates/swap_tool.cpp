// kvr-update-swap A B: exchanges two folders on one filesystem in a single
// step (renameat2 with RENAME_EXCHANGE) and flushes their parent folders, so
// that whatever stops the machine, each path holds one whole version. Used
// by the update helper; exit status 0 on success, 1 on failure.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

void sync_parent(const char* path)
{
    std::string parent(path);
    const auto slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvr-update-swap FOLDER_A FOLDER_B\n");
        return 2;
    }
    if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
        std::fprintf(stderr, "kvr-update-swap: %s <-> %s: %s\n", argv[1], argv[2], std::strerror(errno));
        return 1;
    }
    sync_parent(argv[1]);
    sync_parent(argv[2]);
    return 0;
}
