#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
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

// Sets, or with std::nullopt removes, an environment variable until the
// object goes, then puts back what was there (also when a test fails early).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A fresh temporary folder whose tmp/ and config/ are TMPDIR and
// XDG_CONFIG_HOME while the object lives: what the code stages or stores
// lands there, a leftover shows, and the user's own data is never touched.
class PrivateTempDir : public TempDir {
public:
    PrivateTempDir();
    std::filesystem::path tmp() const { return path() / "tmp"; }
    std::filesystem::path config() const { return path() / "config"; }
    // True when something is still in tmp/.
    bool tmp_left() const { return !std::filesystem::is_empty(tmp()); }

private:
    std::optional<ScopedEnv> m_tmpdir;
    std::optional<ScopedEnv> m_config;
};

// Creates the process's QGuiApplication (offscreen unless QT_QPA_PLATFORM
// says otherwise) when there is none yet; text and fonts need one. It is
// never destroyed: at exit Qt's own thread storage may already be gone.
void ensure_gui_app();

// A folder in which no file can be made: permissions do not stop root, so
// root gets /proc/self (which refuses new files to everyone); anyone else
// a new folder "locked" below `base` without write permission.
std::filesystem::path unwritable_folder(const std::filesystem::path& base);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A readable one-page PDF (what a fake converter "produces"); a comment of
// `padding` bytes makes it at least that large.
std::string one_page_pdf(std::size_t padding = 0);

}  // namespace kvr::test

// Skips the current test when the shared samples are not present.
#define KVR_REQUIRE_SAMPLES(sub)                                                          \
    do {                                                                                  \
        if (kvr::test::samples_dir().empty() ||                                           \
            !std::filesystem::exists(kvr::test::samples_dir() / (sub)))                   \
            GTEST_SKIP() << "shared samples folder '" << (sub) << "' not found; set "     \
                         << "KVR_SAMPLES_DIR to the samples folder to run this test";     \
    } while (0)
