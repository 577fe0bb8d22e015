// velmora-engine: runs the transcoding engine on its own command line, e.g.
//   velmora-engine -i in.mkv -c:v h264 out.mp4
// The exit status is the run's exit code.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/testhold.h"
#include "engine/engine.h"

namespace {

// The program's run, and the stop signals it received: the handler turns
// each into a request to the run.
EngineRun *StopTarget = nullptr;
std::atomic<int> StopSignals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler must not need a lock");

void OnStopSignal(int signal)
{
    if (StopSignals.fetch_add(1, std::memory_order_relaxed) + 1 > 3) {
        static const char message[] = "Received > 3 system signals, hard exiting\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(123);
    }
    if (StopTarget) StopTarget->RequestStop(signal);
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal) end the run cleanly; more
// than three end the process at once with 123. A signal that was ignored
// when the program started (nohup, a shell's background job) stays ignored.
// A closed pipe shows up as a write error of the output, not a death.
void InstallStopHandlers(EngineRun &run)
{
    StopTarget = &run;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted reads: the run acts on the request, not on a
    // failed system call.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // A console run: Ctrl+C ends the run cleanly, the keyboard poll and the
    // overwrite question read this terminal.
    static EngineRun run; // the signal handler may still reach it while main returns
    InstallStopHandlers(run);
    EngineRunOptions options;
    options.interactive = true;
    const std::vector<std::string> args(argv, argv + argc);
    // The tests of whole programs hold a run at a frame (VELMORA_TEST_HOLD).
    TestHold hold = TestHold::FromEnvironment();
    if (hold.active()) {
        run.progress_sink = [&hold](const EngineProgress &progress) {
            hold.Step(progress.frames, [] { return run.StopRequested(); });
        };
    }
    return RunEngine(run, args, options).code;
}
