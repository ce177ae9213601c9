#include "decode/exiftool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QString>

#include "base/child_process.h"
#include "decode/flir_native.h"
#include "decode/radiometric.h"

extern char** environ;

namespace kvr::decode {
namespace {

// Pipe ends must not land on 0..2 (a host that closed its standard streams
// would otherwise see them clobbered by the dup2 in the child).
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of the child's standard input, or -1
    int out = -1;  // our end of the child's standard output
};

// Starts ExifTool with `args`. The child's input is a socket rather than a
// pipe so that writing to a daemon that has died gives EPIPE (send with
// MSG_NOSIGNAL) instead of a SIGPIPE that would end the whole program.
Child spawn_exiftool(const std::vector<std::string>& args, bool with_input)
{
    const std::string prog = _exiftool_cmd();

    int out_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot create a pipe for ExifTool: ") + std::strerror(errno));
    out_pipe[0] = above_stdio(out_pipe[0]);
    out_pipe[1] = above_stdio(out_pipe[1]);
    // Room for a whole raw image (up to ~650 KB), so ExifTool writes it
    // without waiting for us to be scheduled between 64 KB pieces. The
    // default size stays when the system refuses.
    (void)::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
    int in_sock[2] = {-1, -1};
    if (with_input) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_sock) != 0) {
            const int err = errno;
            close_fd(out_pipe[0]);
            close_fd(out_pipe[1]);
            throw std::runtime_error(std::string("cannot create a socket for ExifTool: ") + std::strerror(err));
        }
        in_sock[0] = above_stdio(in_sock[0]);
        in_sock[1] = above_stdio(in_sock[1]);
    }

    // Tied to this process: a daemon in stay-open mode would otherwise keep
    // polling its closed input forever once the program is gone. It leads a
    // process group of its own, so that one that stops answering is killed
    // with whatever it started.
    pid_t pid = -1;
    try {
        std::vector<std::string> full{prog};
        full.insert(full.end(), args.begin(), args.end());
        pid = base::spawn_tied(full, {with_input ? in_sock[1] : -1, out_pipe[1], -1}, false, true);
    } catch (const std::system_error& e) {
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        close_fd(in_sock[0]);
        close_fd(in_sock[1]);
        throw std::runtime_error("cannot start ExifTool (\"" + prog + "\"): " + std::strerror(e.code().value()) +
                                 ". Install ExifTool or place it beside the program.");
    }
    close_fd(out_pipe[1]);
    close_fd(in_sock[1]);
    return Child{pid, in_sock[0], out_pipe[0]};
}

void wait_child(pid_t pid, int* status)
{
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

void kill_group(pid_t pid)
{
    int status = 0;
    ::kill(-pid, SIGKILL);
    wait_child(pid, &status);
}

using Clock = std::chrono::steady_clock;

// ExifTool took longer than a request may: the file (or ExifTool) is taken
// as unreadable rather than waited on for ever.
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Waits until `fd` has something to read or the deadline passes; false on
// the deadline.
bool wait_readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true;  // let read() report the problem
    }
}

bool send_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string strip_trailing_newlines(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// ExifTool trims and reinterprets some argument-file lines: leading blanks
// are dropped, "#" starts a comment, empty lines vanish and the blanks around
// "=" in "-TAG = value" are removed. Such arguments travel as C strings.
bool rewritten_by_argfile(const std::string& a)
{
    if (a.empty() || a[0] == '#' || a[0] == ' ' || a[0] == '\t' || a[0] == '\f' || a[0] == '\v')
        return true;
    if (a.find_first_of("\r\n") != std::string::npos)
        return true;
    if (a[0] != '-' || a.find('=') == std::string::npos)
        return false;
    static const std::regex assignment(R"(^(-[-:\w]+#?)\s*([-+<]?=) ?)");
    std::smatch m;
    if (!std::regex_search(a, m, assignment))
        return false;
    return m[0].length() != m[1].length() + m[2].length();
}

// The argument-file line for `a`, or nothing when it cannot be carried
// faithfully: ExifTool 12's C-string lines keep a backslash before "$" and
// "@", so such an argument goes to a one-shot run instead.
std::optional<std::string> argfile_line(const std::string& a)
{
    if (!rewritten_by_argfile(a))
        return a;
    if (a.find_first_of("$@") != std::string::npos)
        return std::nullopt;
    std::string line = "#[CSTR]";
    for (char c : a) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        case '"': line += "\\\""; break;
        default: line += c;
        }
    }
    return line;
}

std::optional<std::string> request_payload(const std::vector<std::string>& args)
{
    std::string payload = "-charset\nfilename=utf8\n";
    for (const auto& a : args) {
        auto line = argfile_line(a);
        if (!line)
            return std::nullopt;
        payload += *line;
        payload += '\n';
    }
    return payload;
}

// The reply does not frame the way the request asked: bytes of another
// request, or output after the end marker. The daemon's stream can no longer
// be trusted, so it is restarted.
struct FramingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number nobody outside this process can guess. Photographs carry
// arbitrary bytes, so a predictable "{readyN}" could be planted in one to end
// a binary reply early and leave the rest of it in the pipe.
std::string unpredictable_digits()
{
    static std::mutex lock;
    static std::mt19937_64 engine = [] {
        std::random_device dev;
        std::seed_seq seed{dev(), dev(), dev(), dev(), dev(), dev(), dev(), dev()};
        return std::mt19937_64(seed);
    }();
    std::lock_guard guard(lock);
    std::string digits;
    for (int i = 0; i < 2; ++i) {
        const std::string part = std::to_string(engine() % 1000000000000000000ULL);
        digits += std::string(18 - part.size(), '0') + part;
    }
    return digits;
}

// The running daemon's pid for exiftool_kill(), which must not wait for the
// lock a request holds. The daemon is never reaped before this is cleared,
// so the pid cannot belong to another process meanwhile.
std::atomic<pid_t> g_daemon_pid{-1};

class Daemon {
public:
    ~Daemon() { stop(); }

    // Every reply is framed as "{begin<N>}\n", the output, "{ready<N>}\n",
    // N being the request counter followed by random digits. Text replies
    // end with a line feed before the marker; binary replies end right at
    // it, and their last bytes may well be CR or LF.
    std::string request(const std::string& payload_without_execute, bool binary, Clock::duration limit)
    {
        std::lock_guard lock(m_lock);
        if (!alive_locked())
            start_locked();
        const std::string n = std::to_string(++m_counter) + unpredictable_digits();
        const std::string begin = "{begin" + n + "}\n";
        if (!send_all(m_child.in, "-echo1\n" + begin + payload_without_execute + "-execute" + n + "\n"))
            throw std::runtime_error("exiftool daemon exited");

        const std::string marker = "{ready" + n + "}";
        constexpr size_t chunk = 65536;
        std::string buf;
        size_t used = 0;
        size_t at = std::string::npos;
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (buf.size() < used + chunk)
                buf.resize(std::max(buf.size() * 2, used + chunk));
            if (!wait_readable(m_child.out, deadline)) {
                kill_locked();
                throw TimeoutError("no answer");
            }
            const ssize_t got = ::read(m_child.out, buf.data() + used, chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                throw std::runtime_error("exiftool daemon exited");
            const size_t old = used;
            used += static_cast<size_t>(got);
            const std::string_view seen(buf.data(), used);
            if (used >= begin.size() ? !seen.starts_with(begin) : !begin.starts_with(seen))
                throw FramingError("exiftool reply does not start with its own marker");
            if (at == std::string::npos) {
                const size_t from = old >= marker.size() ? old - marker.size() + 1 : 0;
                at = seen.find(marker, std::max(from, begin.size()));
            }
            // ExifTool ends the marker with a line feed and then waits for
            // the next request: anything more belongs to no request.
            if (at != std::string::npos && used >= at + marker.size() + 1) {
                if (used != at + marker.size() + 1 || seen[at + marker.size()] != '\n')
                    throw FramingError("exiftool wrote past the end of its reply");
                std::string reply(buf.data() + begin.size(), at - begin.size());
                return binary ? reply : strip_trailing_newlines(std::move(reply));
            }
        }
    }

    void stop()
    {
        std::lock_guard lock(m_lock);
        Child child = m_child;
        m_child = Child{};
        g_daemon_pid = -1;
        if (child.pid <= 0)
            return;
        int status = 0;
        bool ended = ::waitpid(child.pid, &status, WNOHANG) != 0;
        if (!ended && child.in >= 0 && send_all(child.in, "-stay_open\nFalse\n")) {
            close_fd(child.in);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!ended && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ended = ::waitpid(child.pid, &status, WNOHANG) != 0;
            }
        }
        if (!ended)
            kill_group(child.pid);
        close_fd(child.in);
        close_fd(child.out);
    }

    pid_t pid()
    {
        std::lock_guard lock(m_lock);
        return alive_locked() ? m_child.pid : -1;
    }

private:
    void kill_locked()
    {
        kill_group(m_child.pid);
        close_fd(m_child.in);
        close_fd(m_child.out);
        m_child = Child{};
    }

    // Notices (and reaps) a daemon that has exited on its own.
    bool alive_locked()
    {
        if (m_child.pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_child.pid, &status, WNOHANG) == 0)
            return true;
        g_daemon_pid = -1;
        close_fd(m_child.in);
        close_fd(m_child.out);
        m_child = Child{};
        return false;
    }

    // The kernel ties the daemon to the thread that starts it, and callers
    // include pooled threads that come and go: a thread kept for the
    // program's lifetime starts it.
    void start_locked()
    {
        std::packaged_task<Child()> task([] { return spawn_exiftool({"-stay_open", "True", "-@", "-"}, true); });
        auto result = task.get_future();
        keeper().post(std::move(task));
        m_child = result.get();
        g_daemon_pid = m_child.pid;
    }

    class Keeper {
    public:
        Keeper()
        {
            std::thread([this] {
                for (;;) {
                    std::unique_lock lock(m_lock);
                    m_wake.wait(lock, [this] { return m_job.valid(); });
                    auto job = std::move(m_job);
                    lock.unlock();
                    job();
                }
            }).detach();
        }
        void post(std::packaged_task<Child()> job)
        {
            {
                std::lock_guard lock(m_lock);
                m_job = std::move(job);
            }
            m_wake.notify_one();
        }

    private:
        std::mutex m_lock;
        std::condition_variable m_wake;
        std::packaged_task<Child()> m_job;
    };

    static Keeper& keeper()
    {
        static Keeper* k = new Keeper;  // never destroyed: its thread runs to the end
        return *k;
    }

    std::mutex m_lock;
    Child m_child;
    unsigned long long m_counter = 0;  // never reset, not even on restart
};

Daemon& the_daemon()
{
    // Destroyed at program exit, which stops the ExifTool process.
    static Daemon daemon;
    return daemon;
}

std::string utf8_text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// Number of files ExifTool reports as updated, from its "N image files
// updated" tally; 0 when there is none.
long files_updated(const std::string& reply)
{
    static const std::regex tally(R"((\d+) image files? updated)");
    long total = 0;
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), tally); it != std::sregex_iterator(); ++it)
        total += std::stol((*it)[1].str());
    return total;
}

// Files on which ExifTool ran out of time, by stamp: asked again, they fail
// at once instead of costing the whole limit on every request.
std::mutex& stalled_lock()
{
    static std::mutex m;
    return m;
}
std::set<std::string>& stalled_files()
{
    static std::set<std::string> s;
    return s;
}

std::optional<std::string> stamp_of(const std::string& arg)
{
    struct stat st {};
    if (arg.empty() || arg[0] != '/' || ::stat(arg.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return arg + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\0' +
           std::to_string(st.st_size);
}

// A limit for one request, scaled to the work: the base (30 s, or
// KVR_EXIFTOOL_TIMEOUT seconds) and one more second for every 16 MiB of the
// files it names.
Clock::duration request_limit(const std::vector<std::string>& args)
{
    double base = 30.0;
    if (const char* env = std::getenv("KVR_EXIFTOOL_TIMEOUT")) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && v > 0 && v < 86400)
            base = v;
    }
    double bytes = 0;
    for (const auto& a : args) {
        struct stat st {};
        if (!a.empty() && a[0] == '/' && ::stat(a.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<double>(st.st_size);
    }
    const double seconds = base + bytes / (16.0 * 1024 * 1024);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(Clock::duration d)
{
    const double s = std::chrono::duration<double>(d).count();
    char b[32];
    std::snprintf(b, sizeof b, s < 10 ? "%.1f" : "%.0f", s);
    return b;
}

std::string file_names(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args)
        if (stamp_of(a))
            out += (out.empty() ? "\"" : ", \"") + std::filesystem::path(a).filename().string() + "\"";
    return out.empty() ? "the request" : out;
}

[[noreturn]] void fail_stalled(const std::vector<std::string>& args, Clock::duration limit)
{
    throw std::runtime_error("ExifTool did not answer within " + seconds_text(limit) + " s while reading " +
                             file_names(args) +
                             ", so it was stopped and the photo is taken as unreadable. Check the file "
                             "with an undamaged copy from the camera.");
}

void remember_stalled(const std::vector<std::string>& args)
{
    std::lock_guard guard(stalled_lock());
    for (const auto& a : args)
        if (auto stamp = stamp_of(a))
            stalled_files().insert(*stamp);
}

void refuse_stalled(const std::vector<std::string>& args)
{
    bool stalled = false;
    {
        std::lock_guard guard(stalled_lock());
        for (const auto& a : args)
            if (auto stamp = stamp_of(a); stamp && stalled_files().count(*stamp))
                stalled = true;
    }
    if (stalled)
        fail_stalled(args, request_limit(args));
}

// Called while a failure is already on its way: the request is retried on
// a fresh daemon, which is what reports a lasting problem.
void stop_quietly()
{
    try {
        the_daemon().stop();
    } catch (...) {
    }
}

// One request on the daemon; a reply that does not frame is asked for once
// more on a fresh daemon. Throws on any other failure, or when the second
// try fails too.
std::string daemon_exchange(const std::string& payload, bool binary, Clock::duration limit)
{
    try {
        return the_daemon().request(payload, binary, limit);
    } catch (const FramingError&) {
        stop_quietly();
    }
    return the_daemon().request(payload, binary, limit);
}

exiftool_internal::OneShot run_once_limited(const std::vector<std::string>& args, Clock::duration limit);

// A request that ran out of time is not tried again one-shot: the same file
// would hang that run too. The daemon was killed; the next request starts a
// fresh one.
std::string run_exiftool(const std::vector<std::string>& args, bool binary)
{
    refuse_stalled(args);
    const auto limit = request_limit(args);
    try {
        if (auto payload = request_payload(args)) {
            try {
                return daemon_exchange(*payload, binary, limit);
            } catch (const TimeoutError&) {
                throw;
            } catch (const std::exception&) {
                stop_quietly();
            }
        }
        // Trailing line ends go as they do from the daemon, so a reply reads
        // the same whichever way it came.
        std::string out = run_once_limited(args, limit).out;
        return binary ? out : strip_trailing_newlines(std::move(out));
    } catch (const TimeoutError&) {
        remember_stalled(args);
        fail_stalled(args, limit);
    }
}

// FLIR photographs are read in-process where the native reader can; it
// answers exactly as ExifTool would, so callers never know which answered.
std::string run_bytes(const std::vector<std::string>& args, bool binary)
{
    auto ask = [](const std::vector<std::string>& a) { return run_exiftool(a, false); };
    if (auto native = flir_native::answer(args, binary, ask))
        return std::move(*native);
    return run_exiftool(args, binary);
}

exiftool_internal::OneShot run_once_limited(const std::vector<std::string>& args, Clock::duration limit)
{
    Child child = spawn_exiftool(args, false);
    exiftool_internal::OneShot result;
    std::vector<char> chunk(65536);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (!wait_readable(child.out, deadline)) {
            close_fd(child.out);
            kill_group(child.pid);
            throw TimeoutError("no answer");
        }
        const ssize_t got = ::read(child.out, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.out.append(chunk.data(), static_cast<size_t>(got));
    }
    close_fd(child.out);
    // The output is closed, yet a program may linger: it gets what is left
    // of the limit, then is killed.
    while (::waitpid(child.pid, &result.status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill_group(child.pid);
            throw TimeoutError("no exit");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result;
}

}  // namespace

namespace exiftool_internal {

OneShot run_once(const std::vector<std::string>& args)
{
    return run_once_limited(args, request_limit(args));
}

std::string daemon_request(const std::vector<std::string>& args, bool binary)
{
    auto payload = request_payload(args);
    if (!payload)
        throw std::runtime_error("arguments cannot be passed to the ExifTool daemon");
    return the_daemon().request(*payload, binary, request_limit(args));
}

pid_t daemon_pid()
{
    return the_daemon().pid();
}

}  // namespace exiftool_internal

std::string _exiftool_cmd()
{
    // A copy shipped beside the program wins over the system's.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "exiftool";
        struct stat st {};
        if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return "exiftool";
}

std::string exiftool_path_arg(const std::filesystem::path& path)
{
    // An absolute path starts with "/", so ExifTool can never take it for an
    // option (a photo named "-ver.jpg" would otherwise be one).
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec || abs.empty()) {
        const std::string s = path.string();
        return !s.empty() && s[0] == '-' ? "./" + s : s;
    }
    return abs.lexically_normal().string();
}

std::string exiftool_run(const std::vector<std::string>& args)
{
    return utf8_text(run_bytes(args, false));
}

std::string exiftool_run_binary(const std::vector<std::string>& args)
{
    return run_bytes(args, true);
}

bool exiftool_write(const std::vector<std::string>& args)
{
    refuse_stalled(args);
    const auto limit = request_limit(args);
    try {
        if (auto payload = request_payload(args)) {
            try {
                return files_updated(daemon_exchange(*payload, false, limit)) > 0;
            } catch (const TimeoutError&) {
                throw;
            } catch (const std::exception&) {
                stop_quietly();
            }
        }
        const auto once = run_once_limited(args, limit);
        return WIFEXITED(once.status) && WEXITSTATUS(once.status) == 0;
    } catch (const TimeoutError&) {
        remember_stalled(args);
        fail_stalled(args, limit);
    }
}

void exiftool_stop()
{
    the_daemon().stop();
}

void exiftool_kill()
{
    const pid_t pid = g_daemon_pid.exchange(-1);
    if (pid > 0)
        ::kill(pid, SIGKILL);
}

}  // namespace kvr::decode
