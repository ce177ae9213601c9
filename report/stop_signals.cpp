#include "report/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/temp_folder.h"
#include "decode/radiometric.h"
#include "report/pdf_convert.h"

namespace kvr::report {

void end_cleanly_on_stop_signals()
{
    static sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    // Blocked before any other thread exists, so they all inherit the mask
    // and only the watcher takes these signals.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([] {
        int sig = 0;
        while (sigwait(&stops, &sig) != 0) {
        }
        stop_converters();
        decode::exiftool_kill();
        base::remove_live_temp_folders();
        ::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace kvr::report
