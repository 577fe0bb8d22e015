// velmora-faststart INPUT OUTPUT: copies an MP4/M4A file with its index moved
// to the front. Exit status: the rewriter's result (0 written or nothing to
// do, 1 error), 2 for a wrong argument count, 130 when SIGINT, SIGTERM or
// SIGHUP stopped it; --help and --version exit 0.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "job/faststart.h"

namespace {

constexpr const char *kHelp =
    "Usage: velmora-faststart INPUT OUTPUT\n"
    "Copy an MP4 or M4A file with its index (the moov box) moved in front of the media\n"
    "data, so that a player can start before the whole file has arrived.\n"
    "\n"
    "INPUT is never changed. OUTPUT is written as a file without a name in OUTPUT's\n"
    "folder (a hidden partial file where the file system has no such files) and put\n"
    "in place only when complete; on failure an existing OUTPUT stays as it was. Hidden\n"
    "partial files that killed runs left in that folder are removed first. When the\n"
    "index already comes first, nothing is written and the program says so. INPUT and\n"
    "OUTPUT must be different files.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    OUTPUT was written, or the index already came first\n"
    "  1    an error (its reason is printed), also the file-size limit (ulimit -f)\n"
    "  2    wrong arguments\n"
    "  130  stopped by Ctrl+C, SIGTERM or SIGHUP: OUTPUT as it was, no partial file\n"
    "\n"
    "Examples:\n"
    "  velmora-faststart recording.mp4 recording-web.mp4\n"
    "\n"
    "See velmora-faststart(1).\n";

std::atomic<int> StopRequest{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must only touch a lock-free atomic");
std::atomic<bool> Stop{false};

void OnStopSignal(int signal)
{
    StopRequest.store(signal, std::memory_order_relaxed);
    Stop.store(true, std::memory_order_relaxed);
}

// A stop ends the copy between blocks and the partial file goes; a signal
// ignored when the program started (nohup) stays ignored.
void InstallStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    InstallStopHandlers();
    // A write past the file-size limit fails with EFBIG (reported, and the
    // partial file removed) instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velmora-faststart %s\n", VELMORA_VERSION);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\nTry 'velmora-faststart --help' for more information.\n",
                     argc > 0 ? argv[0] : "velmora-faststart");
        return 2;
    }
    const int status = FastStartRewrite(argv, &Stop);
    // A stop that came after OUTPUT was complete changed nothing.
    return status != 0 && StopRequest.load() ? 130 : status;
}
