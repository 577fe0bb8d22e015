/*
 * Starts a program with its own environment and signal setup, then gathers its two output streams
 * in a poll loop until both close or the time limit passes. All strings and pointer arrays for the
 * exec are built before the fork. Each run that gets as far as being reaped is handed to the run
 * log with its command line and ending, so a failed test can show it. The callbacks run on the
 * calling thread, between the steps of the loop.
 */
#include "support/run_program.h"

#include "support/run_log.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

extern char **environ;

namespace support {

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> ProgramRun::outLines() const
{
    return SplitLines(out);
}
std::vector<std::string> ProgramRun::errLines() const
{
    return SplitLines(err);
}

namespace {

// The time limit is asked about first, because a run killed there normally has SIGKILL as its
// signal too.
std::string EndText(const ProgramRun &run)
{
    if (run.timedOut) return "killed at its time limit";
    if (run.signal) return std::string("ended by ") + strsignal(run.signal);
    return "exit " + std::to_string(run.code);
}

} // namespace

ProgramRun RunProgram(const ProgramSpec &program)
{
    ProgramRun run;
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Names are compared up to the '=', so both "HOME=/x" and a bare "HOME" drop the inherited
        // HOME. The loop below then appends only the entries with a '=', which is what makes a
        // bare name a removal.
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string &mine : program.environment)
            replaced = replaced || mine.substr(0, mine.find('=')) == name;
        if (!replaced) environment.push_back(text);
    }
    for (const std::string &mine : program.environment)
        if (mine.find('=') != std::string::npos) environment.push_back(mine);
    std::vector<char *> envp, argv;
    // These pointers lead into the strings of environment and args, so neither vector may change
    // between here and the exec.
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = program.argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the program; the copies dup2 makes on 1
    // and 2 do not carry the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    if (program.errOnTerminal) {
        // err[0] is the terminal's master side, err[1] the program's side.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(program.columns);
        if (openpty(&err[0], &err[1], nullptr, nullptr, &size) != 0) return run;
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(program.stdinPath.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A fresh process group: a signal the test sends to the child's
        // group never reaches the test.
        setpgid(0, 0);
        // Dropped from the bounding set, the capabilities do not come back
        // with the exec (where root otherwise gets every one).
        if (program.withoutFileOverride && geteuid() == 0 &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
            _exit(126);
        // The child starts with the stop signals as a terminal gives them,
        // whatever this test inherited (a background job of a script runs
        // with SIGINT ignored); ignoredSignals then sets its own.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
        for (int signal : program.ignoredSignals) std::signal(signal, SIG_IGN);
        // Returns only on failure; 127 is then the exit code the caller sees, as from a shell that
        // finds no such command.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent's copies of the writing sides have to go, or the loop below would never see the
    // end of either stream.
    close(out[1]);
    close(err[1]);
    if (program.started) program.started(pid);
    // Counted from after the started callback, so time spent waiting in it does not shorten the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + program.limit;
    int fds[2] = {out[0], err[0]};
    // Ends when both streams are closed, not when the program exits: a descendant that still holds
    // one of them keeps the loop going, at most to the limit.
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            run.timedOut = true;
            break;
        }
        pollfd p[2];
        // A closed stream is -1 and left out, so positions in p and fds can differ. That is why
        // the code below matches descriptors by value.
        nfds_t n = 0;
        for (int fd : fds)
            if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        // With a watch callback poll sleeps at most 5 ms, otherwise 200; close to the deadline it
        // sleeps only for what is left.
        const long long wait = std::min<long long>(left.count(), program.watch ? 5 : 200);
        if (poll(p, n, static_cast<int>(wait)) < 0) continue;
        for (nfds_t i = 0; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[8192];
            // One read per ready stream and round. After a hang-up the data still buffered comes
            // first, and only a later read returns 0 and closes the stream.
            const ssize_t got = read(p[i].fd, buffer, sizeof buffer);
            std::string &sink = p[i].fd == fds[0] ? run.out : run.err;
            if (got > 0) {
                sink.append(buffer, static_cast<size_t>(got));
            } else {
                // EOF, or EIO from a terminal whose other side is closed.
                for (int &fd : fds)
                    if (fd == p[i].fd) {
                        close(fd);
                        fd = -1;
                    }
            }
        }
        if (program.watch) program.watch(run, pid);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    int status = 0;
    // Blocks until the program is gone; after a timeout the SIGKILL sent above ends it.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    RecordRunLog(CommandLineText(program.argv.front(), {program.argv.begin() + 1, program.argv.end()}) + " (" +
                     EndText(run) + ")",
                 "standard error:\n" + run.err + (run.err.empty() || run.err.back() == '\n' ? "" : "\n") +
                     "standard output:\n" + run.out);
    return run;
}

// The kernel keeps this list per thread, so only children started by the main thread appear. A
// process that is gone gives an empty list. Sorting by number gives the order of age as long as
// pids have not wrapped around.
std::vector<int> ChildrenOf(int pid)
{
    std::vector<int> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int child; list >> child;) children.push_back(child);
    std::sort(children.begin(), children.end());
    return children;
}

} // namespace support
