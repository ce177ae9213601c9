#include "report/pdf_convert.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <system_error>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <QFile>
#include <QUrl>

#include "base/child_process.h"
#include "base/temp_folder.h"
#include "base/user_error.h"

extern char** environ;

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

void log_line(const LogFn& log, const std::string& line)
{
    if (log)
        log(line);
    else
        std::cout << line << std::endl;
}

// The program's path: as given when it holds a slash, else the first
// executable of that name on PATH; empty when there is none.
fs::path find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? fs::path(name) : fs::path{};
    const char* env = std::getenv("PATH");
    std::string path_list = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream ss(path_list);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty())
            dir = ".";
        fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string last_line(const fs::path& file)
{
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
    return last;
}

// Converter process groups now running, for stop_converters().
std::mutex g_groups_lock;
std::vector<pid_t> g_groups;

struct ActiveGroup {
    explicit ActiveGroup(pid_t pgid) : pgid(pgid)
    {
        std::lock_guard lock(g_groups_lock);
        g_groups.push_back(pgid);
    }
    ~ActiveGroup()
    {
        std::lock_guard lock(g_groups_lock);
        std::erase(g_groups, pgid);
    }
    pid_t pgid;
};

// A file URL LibreOffice reads back as exactly this path (it decodes "%" even
// in a plain --outdir path): a space, "#" or "%"
// in the temporary folder's name would otherwise send the profile elsewhere
// or make LibreOffice wait for a profile it never finds.
std::string file_url(const fs::path& path)
{
    return QUrl::fromLocalFile(QFile::decodeName(path.c_str())).toEncoded().toStdString();
}

// Big documents (a long asset inventory) take LibreOffice far longer: the
// limit grows by its base for every MiB of the document.
std::chrono::milliseconds scaled_limit(const fs::path& docx, std::chrono::milliseconds base)
{
    std::error_code ec;
    const auto size = fs::file_size(docx, ec);
    const double mib = ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * (1.0 + mib)));
}

}  // namespace

void stop_converters()
{
    std::lock_guard lock(g_groups_lock);
    for (pid_t pgid : g_groups)
        ::kill(-pgid, SIGKILL);
}

std::string _convert_with_libreoffice(const fs::path& docx, const fs::path& target_pdf,
                                      const LogFn& log, const PdfConvertOptions& options)
{
    try {
        const std::string name = options.soffice.empty() ? "soffice" : options.soffice;
        const fs::path program = find_program(name);
        if (program.empty())
            return "LibreOffice (" + name +
                   ") was not found; install LibreOffice Writer (package libreoffice-writer-nogui)";

        const base::TempFolder staging("kvr_pdf_");
        const fs::path in = staging.path() / "in.docx";
        std::error_code ec;
        fs::copy_file(docx, in, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return "could not stage " + docx.filename().string() + " (" + ec.message() + ")";
        const fs::path out = staging.path() / "in.pdf";
        const fs::path output_log = staging.path() / "soffice.log";

        // A private profile per conversion: a LibreOffice the user has open
        // would otherwise take the request over, or its lock stop ours.
        std::vector<std::string> args = {
            program.string(),
            "-env:UserInstallation=" + file_url(staging.path() / "profile"),
            "--headless", "--norestore", "--nolockcheck", "--convert-to", "pdf",
            "--outdir", file_url(staging.path()), in.string()};
        const int log_fd = ::open(output_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0)
            return "could not create " + output_log.string() + " (" + std::strerror(errno) + ")";
        // Its own process group, led by a supervisor that kills the whole
        // group if this program dies first: LibreOffice's launcher starts
        // helper processes that would otherwise run on orphaned.
        pid_t pid = 0;
        try {
            pid = base::spawn_tied(args, {-1, log_fd > 2 ? log_fd : -1, log_fd > 2 ? log_fd : -1}, true);
        } catch (const std::system_error& e) {
            ::close(log_fd);
            return "could not start " + program.string() + " (" + std::strerror(e.code().value()) + ")";
        }
        ::close(log_fd);
        const ActiveGroup active(pid);

        const auto limit = scaled_limit(in, options.time_limit);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        bool exited = false;
        while (true) {
            // Peek without reaping: the launcher's pid stays reserved as the
            // group id until the group has been killed below.
            siginfo_t info{};
            int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) {
                exited = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Whatever the launcher left running in its group goes with it.
        ::kill(-pid, SIGKILL);
        if (exited)
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        if (!exited) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
            log_line(log, "(LibreOffice took longer than " + std::to_string(secs.count()) +
                          "s -- stopping it)");
            const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < grace)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return "LibreOffice took longer than " + std::to_string(secs.count()) +
                   "s and was stopped";
        }

        if (!fs::exists(out)) {
            std::string why = "no PDF was written";
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                why += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
            else if (WIFSIGNALED(status))
                why += " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
            const std::string said = last_line(output_log);
            if (!said.empty())
                why += ": " + said;
            return why;
        }
        fs::remove(target_pdf, ec);
        ec.clear();
        fs::rename(out, target_pdf, ec);
        if (ec) {
            ec.clear();
            fs::copy_file(out, target_pdf, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return "could not write " + target_pdf.string() + " (" + ec.message() + ")";
        }
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::optional<std::vector<std::string>> read_pdf_pages(const fs::path& pdf)
{
    // Poppler reports damaged files on standard error; the caller gets nothing instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
    try {
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
        if (!doc || doc->is_locked())
            return std::nullopt;
        std::vector<std::string> pages;
        const int n = doc->pages();
        pages.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            if (!page) {
                pages.emplace_back();
                continue;
            }
            const poppler::byte_array utf8 = page->text().to_utf8();
            pages.emplace_back(utf8.begin(), utf8.end());
        }
        return pages;
    } catch (...) {
        return std::nullopt;
    }
}

fs::path docx_to_pdf(const fs::path& docx, const fs::path& out_dir, const std::string& converter,
                     const LogFn& log, const PdfConvertOptions& options)
{
    (void)converter;  // carried for callers; the chain is the same for every value
    const fs::path target = out_dir / (docx.stem().string() + ".pdf");
    std::error_code ec;
    fs::remove(target, ec);

    std::vector<std::string> errors;
    // Word automation is a Windows service; the attempts are recorded so the
    // message shows what was tried.
    for (int k = 1; k <= 2; ++k)
        errors.push_back("Word(COM) try" + std::to_string(k) +
                         ": Microsoft Word automation is not available on this platform");

    const std::string lo_error = _convert_with_libreoffice(docx, target, log, options);
    if (lo_error.empty() && fs::exists(target))
        return target;
    errors.push_back("LibreOffice: " + (lo_error.empty() ? std::string("no PDF was written") : lo_error));

    std::string message = "Could not convert the Word report to PDF.\nTried:\n";
    for (const auto& e : errors)
        message += "  - " + e + "\n";
    message += "\nMake sure LibreOffice is installed and not stuck on an open dialog, then try again.";
    throw UserError(message);
}

}  // namespace kvr::report
