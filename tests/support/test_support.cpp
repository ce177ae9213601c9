/*
 * Support code for the tests: it makes throwaway folders, swaps environment variables for a scope,
 * reads and writes whole files, and builds a minimal PDF. The guards work by construction and
 * destruction order: PrivateTempDir's base makes the folder under the old TMPDIR, then two
 * ScopedEnv members redirect the variables. On the way out the variables are restored first, and
 * only then does the base delete the folder.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <QGuiApplication>

namespace kvr::test {

std::filesystem::path samples_dir()
{
    const char* env = std::getenv("KVR_SAMPLES_DIR");
    if (!env || !*env)
        return {};
    std::filesystem::path p(env);
    std::error_code ec;
    return std::filesystem::is_directory(p, ec) ? p : std::filesystem::path{};
}

TempDir::TempDir()
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // An existing name makes create_directory return false without an error, so a folder made
        // by another test process is never shared; the next attempt draws a new name.
        auto candidate = std::filesystem::temp_directory_path() /
                         ("kvr-test-" + std::to_string(rd()) + std::to_string(attempt));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name)
{
    // Copied before the change, because setenv or unsetenv may invalidate the pointer. A variable
    // set to "" is kept as "", distinct from one that was unset.
    if (const char* old = std::getenv(name))
        m_old = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

PrivateTempDir::PrivateTempDir()
{
    // Both folders must exist before the variables name them: temp_directory_path fails on a
    // TMPDIR that is not a directory.
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(config());
    m_tmpdir.emplace("TMPDIR", tmp().string());
    m_config.emplace("XDG_CONFIG_HOME", config().string());
}

void ensure_gui_app()
{
    if (QGuiApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because Qt keeps referring to argc and argv for as long as the application object
    // lives.
    static int argc = 1;
    static char name[] = "kvr_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

std::filesystem::path unwritable_folder(const std::filesystem::path& base)
{
    if (::geteuid() == 0)
        return "/proc/self";
    const auto locked = base / "locked";
    std::filesystem::create_directories(locked);
    // Empty, so its parent's owner can still remove it.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    return locked;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string one_page_pdf(std::size_t padding)
{
    std::string body = "%PDF-1.4\n";
    if (padding > 0)
        body += "%" + std::string(padding, 'x') + "\n";
    std::vector<std::size_t> offs;
    auto obj = [&](const std::string& s) {
        // Byte offset where the object starts, taken before its text is added: 9 for the first
        // without padding, 111 with a padding of 100 ("%", 100 bytes, newline).
        offs.push_back(body.size());
        body += std::to_string(offs.size()) + " 0 obj\n" + s + "\nendobj\n";
    };
    obj("<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    const std::size_t xref = body.size();
    body += "xref\n0 4\n0000000000 65535 f \n";
    for (auto o : offs) {
        char line[32];
        // Each xref entry must be exactly 20 bytes, hence the blank before the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        body += line;
    }
    body += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return body;
}

}  // namespace kvr::test
