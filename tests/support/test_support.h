#pragma once

#include <filesystem>
#include <string>

namespace kvr::test {

// Folder of real camera files and workbooks shared by the team, or an
// empty path when it is not on this machine (tests then skip).
std::filesystem::path samples_dir();

// A fresh folder below the system temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kvr::test

// Skips the current test when the shared samples are not present.
#define KVR_REQUIRE_SAMPLES(sub)                                                          \
    do {                                                                                  \
        if (kvr::test::samples_dir().empty() ||                                           \
            !std::filesystem::exists(kvr::test::samples_dir() / (sub)))                   \
            GTEST_SKIP() << "shared samples folder '" << (sub) << "' not found; set "     \
                         << "KVR_SAMPLES_DIR to the samples folder to run this test";     \
    } while (0)
