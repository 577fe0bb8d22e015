/*
 * Turns SIGINT, SIGTERM and SIGHUP into a pipe end that an event loop can watch, and remembers the
 * first one received. The descriptor is -1 until installation has succeeded. Once clean-up is
 * done, the remembered signal is raised again so the parent process sees the program end by it.
 */
#include "app/stopsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>


namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

void onStopSignal(int signal)
{
    // write() may change errno under the code the signal interrupted.
    const int saved = errno;
    int none = 0;
    // Stores the signal only while the value is 0: SIGTERM after SIGINT leaves SIGINT recorded.
    g_received.compare_exchange_strong(none, signal);
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

bool installStopSignals()
{
    if (g_pipe[0] >= 0)
        return true;
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and a reader can drain it
    // until read() fails.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        // A signal ignored at launch, as SIGHUP is under nohup, stays ignored.
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
    return true;
}

int stopSignalFd()
{
    return g_pipe[0];
}

int receivedStopSignal()
{
    return g_received.load();
}

void endByReceivedSignal()
{
    const int signal = g_received.load();
    if (signal == 0)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // Reached only if raise() returns; SIGTERM (15) then gives status 143.
    _exit(128 + signal);
}
