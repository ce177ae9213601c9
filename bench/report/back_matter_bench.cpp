// Peak memory of a draft over a large inventory: kvr-report --draft on a
// workbook of 1,000, 5,000 and 20,000 asset rows (the Sample Job's six
// photos), run as a child process whose maximum resident set is read back
// when it ends, as /usr/bin/time -v reports it. A 20,000-row draft must stay
// within 500 MB. The workbooks stay in the temporary folder
// ("kvr-bench-inventory-<rows>.xlsx") for measuring by hand.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "synth/workbook_builder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct ChildUse {
    double peak_mb = -1;  // negative when the command failed
    double cpu_s = 0;
};

// Runs the command and reads back its peak resident set and CPU time.
ChildUse run_child(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0)
        return {};
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {ru.ru_maxrss / 1024.0, seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

void BM_DraftOfALargeInventory(benchmark::State& state)
{
    const fs::path book = kvr::synth::cached_large_inventory(static_cast<std::size_t>(state.range(0)));
    const fs::path dir = fs::temp_directory_path() / ("kvr-bench-back-" + std::to_string(::getpid()));
    fs::create_directories(dir / "config");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ChildUse use;
    for (auto _ : state) {
        use = run_child({KVR_REPORT_EXE, book.string(), fs::path(KVR_BIN_DIR) / "Sample Job" / "Photos",
                              "ignored", (dir / "Report.pdf").string(), "--draft"});
        if (use.peak_mb < 0) {
            state.SkipWithError("kvr-report failed");
            break;
        }
    }
    state.counters["peak_MB"] = use.peak_mb;
    state.counters["child_cpu_s"] = use.cpu_s;
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// Wall time is the child's run; its CPU time is the child_cpu_s counter.
BENCHMARK(BM_DraftOfALargeInventory)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
