#include "cli/convert/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cli/convert/log.h"
#include "cli/convert/plan.h"
#include "cli/convert/progress.h"
#include "cli/convert/single.h"
#include "job/files.h"
#include "job/job.h"

extern char **environ;

namespace convert {

namespace {

namespace fs = std::filesystem;

// One input's process and what it has said so far.
struct Child {
    size_t index = 0; // position of the input in the plan
    pid_t pid = -1;
    int out = -1, err = -1; // read ends of its standard output and error
    std::string outPartial, errPartial;
    std::vector<std::string> outLines, errLines; // printed together when it ends
    ProgressSample sample;
    std::string temporaryFolder; // its TMPDIR, removed when it ends
};

struct Counts {
    size_t converted = 0, skipped = 0, failed = 0, stopped = 0;
};

bool IsStatusText(const std::string &line)
{
    for (const char *status : {kStatusMp4Done, kStatusMp4Failed, kStatusM4aDone, kStatusM4aFailed, kStatusUnrecognised})
        if (line == status) return true;
    return false;
}

// Removes what a process that ended without cleaning up left beside the
// targets of `name` in `folder`: the partial files of both kinds of result.
// (A partial file of the same target that another program writes at that
// moment would go too; two writers of one target fail one another anyway.)
void RemovePartialFiles(const std::string &folder, const std::string &name)
{
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? size_t(nameMax) : size_t(NAME_MAX);
    std::vector<std::string> targets;
    for (int kind : {MediaKindVideo, MediaKindAudio})
        targets.push_back(fs::path(JobFinalPath(kind, folder, name)).filename().string());
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        for (const std::string &target : targets)
            if (IsPartialNameOf(file, target, limit)) fs::remove(entry.path(), error);
    }
}

// Starts `path` with `argv` and `envp` (both null-terminated), its standard
// input /dev/null and its standard output and error the given pipe ends.
// The process is sent SIGTERM when this thread ends, however it ends (a
// kill -9 too): it then stops its job and cleans up like on Ctrl+C, instead
// of going on writing results nobody waits for. Returns its pid, or -1 with
// errno set.
pid_t StartChild(const char *path, char *const argv[], char *const envp[], int out, int err)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until the exec.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127); // the parent is gone already
    // An inherited ignore would keep the death signal (and a forwarded stop) away.
    signal(SIGTERM, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(127);
    execve(path, argv, envp);
    _exit(127);
}

std::string ProgramPath()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("velmora-convert") : self.string();
}

class Batch {
public:
    Batch(const Options &options, const std::vector<PlannedInput> &plan)
        : m_options(options), m_plan(plan), m_program(ProgramPath())
    {
    }

    int run();

private:
    bool start(size_t index);
    void readFrom(Child &child, int &fd, std::string &partial, bool isOut);
    void takeLine(Child &child, const std::string &line, bool isOut);
    void finish(Child &child, int status);
    void redraw();
    std::string label(const Child &child) const;

    const Options &m_options;
    const std::vector<PlannedInput> &m_plan;
    const std::string m_program;
    std::list<Child> m_running;
    Counts m_counts;
    bool m_live = false;
    std::unique_ptr<LiveLines> m_lines;
};

std::string Batch::label(const Child &child) const
{
    return "[" + std::to_string(child.index + 1) + "/" + std::to_string(m_plan.size()) + "] " +
           m_plan[child.index].input;
}

bool Batch::start(size_t index)
{
    const PlannedInput &planned = m_plan[index];
    const std::string &input = planned.input;
    auto refuse = [&](const std::string &why) {
        // The status text when the kind is known, as a job would print it.
        const char *status =
            planned.unsearchable || planned.kind == MediaKindNeither || planned.kind == MediaKindUnreadable
                ? kStatusUnrecognised
            : planned.kind == MediaKindAudio ? kStatusM4aFailed
                                             : kStatusMp4Failed;
        if (m_lines) m_lines->clear();
        std::printf("%s\n", status);
        std::fflush(stdout);
        std::fprintf(Messages(), "velmora-convert: %s: %s\n", input.c_str(), why.c_str());
        m_counts.failed++;
        return false;
    };
    if (!planned.problem.empty()) return refuse(planned.problem);
    std::string reason;
    if (!MakeFolder(planned.folder, reason)) return refuse(planned.folder + ": " + reason);

    // Each process gets a temporary folder of its own, removed when it ends
    // whatever way it ends.
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string temporary = (base / "velmora-convert-XXXXXX").string();
    if (!mkdtemp(temporary.data()))
        return refuse("cannot create a temporary folder in " + base.string() + ": " + std::strerror(errno));

    std::vector<std::string> args = {m_program, "--progress"};
    if (m_options.existing == ExistingTarget::Overwrite) args.push_back("--overwrite");
    if (m_options.existing == ExistingTarget::Skip) args.push_back("--skip-existing");
    if (m_options.verbose) args.push_back("--verbose");
    if (!m_options.logFile.empty()) args.push_back("--log=" + m_options.logFile);
    args.insert(args.end(), {"--", input, planned.folder, planned.name});
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
    environment.push_back("TMPDIR=" + temporary);
    std::vector<char *> envp;
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        fs::remove_all(temporary, error);
        return refuse(std::string("cannot start a process: ") + std::strerror(errno));
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        fs::remove_all(temporary, error);
        return refuse(std::string("cannot start a process: ") + std::strerror(errno));
    }
    const pid_t pid = StartChild(m_program.c_str(), argv.data(), envp.data(), outPipe[1], errPipe[1]);
    const int startError = errno;
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        fs::remove_all(temporary, error);
        return refuse("cannot start " + m_program + ": " + std::strerror(startError));
    }
    Child child;
    child.index = index;
    child.pid = pid;
    child.out = outPipe[0];
    child.err = errPipe[0];
    child.temporaryFolder = temporary;
    m_running.push_back(std::move(child));
    return true;
}

void Batch::takeLine(Child &child, const std::string &line, bool isOut)
{
    if (isOut) {
        ProgressSample sample;
        if (ParseMachineLine(line, sample)) {
            child.sample = sample;
            if (m_options.progress) {
                std::printf("input=%zu %s\n", child.index + 1, line.c_str());
                std::fflush(stdout);
            }
            return;
        }
        child.outLines.push_back(line);
        return;
    }
    if (m_options.verbose) {
        // The engine's log as it comes, marked with its input's number.
        if (m_lines) m_lines->clear();
        std::fprintf(Messages(), "[%zu] %s\n", child.index + 1, line.c_str());
        return;
    }
    child.errLines.push_back(line);
}

void Batch::readFrom(Child &child, int &fd, std::string &partial, bool isOut)
{
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        if (!partial.empty()) takeLine(child, partial, isOut);
        partial.clear();
        close(fd);
        fd = -1;
        return;
    }
    partial.append(buffer, static_cast<size_t>(got));
    // Lines end with a newline; the engine's status line ends with a
    // carriage return.
    size_t start = 0;
    for (size_t at; (at = partial.find_first_of("\n\r", start)) != std::string::npos; start = at + 1)
        if (at > start) takeLine(child, partial.substr(start, at - start), isOut);
    partial.erase(0, start);
}

void Batch::finish(Child &child, int status)
{
    if (m_lines) m_lines->clear();
    for (const std::string &line : child.outLines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (const std::string &line : child.errLines) std::fprintf(Messages(), "%s\n", line.c_str());

    const PlannedInput &planned = m_plan[child.index];
    const std::string &input = planned.input;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const bool converted = std::any_of(child.outLines.begin(), child.outLines.end(), IsStatusText);
        (converted ? m_counts.converted : m_counts.skipped)++;
    } else if ((WIFEXITED(status) && WEXITSTATUS(status) == 130) ||
               (WIFSIGNALED(status) && StopSignal() && WTERMSIG(status) == StopSignal())) {
        // A process started just before the stop request may end by the
        // request itself, before it could set up its own handling of it:
        // stopped like the rest, not failed.
        m_counts.stopped++;
    } else {
        m_counts.failed++;
        if (WIFSIGNALED(status))
            std::fprintf(Messages(), "velmora-convert: %s: the converting process ended by signal %d (%s)\n",
                         input.c_str(), WTERMSIG(status), strsignal(WTERMSIG(status)));
    }
    // A process that exited on its own removed its partial file; one that
    // was killed (or ended by the hard exit of a repeated stop) could not.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 130))
        RemovePartialFiles(planned.folder, planned.name);
    std::error_code error;
    fs::remove_all(child.temporaryFolder, error);
}

void Batch::redraw()
{
    if (!m_lines) return;
    std::vector<std::string> lines;
    const size_t width = m_lines->width() - 1;
    for (const Child &child : m_running) lines.push_back(TerminalLine(label(child), child.sample, width));
    m_lines->show(lines);
}

int Batch::run()
{
    if (!m_options.progress && !m_options.verbose && isatty(fileno(Messages())))
        m_lines = std::make_unique<LiveLines>(Messages());
    const size_t total = m_plan.size();
    size_t next = 0;
    bool forwarded = false;
    for (;;) {
        while (!StopSignal() && m_running.size() < static_cast<size_t>(m_options.jobs) && next < total) start(next++);
        if (m_running.empty()) break;

        // A stop reaches every running process (a terminal's Ctrl+C already
        // has; a signal sent to this process alone has not).
        if (StopSignal() && !forwarded) {
            for (const Child &child : m_running) kill(child.pid, StopSignal());
            forwarded = true;
        }

        std::vector<pollfd> fds;
        for (const Child &child : m_running) {
            if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
            if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});
        }
        if (!fds.empty()) poll(fds.data(), fds.size(), 200);
        for (Child &child : m_running) {
            for (const pollfd &p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (p.fd == child.out)
                    readFrom(child, child.out, child.outPartial, true);
                else if (p.fd == child.err)
                    readFrom(child, child.err, child.errPartial, false);
            }
        }
        for (auto it = m_running.begin(); it != m_running.end();) {
            int status = 0;
            // A process whose output has ended is about to exit.
            if (it->out < 0 && it->err < 0 && waitpid(it->pid, &status, 0) == it->pid) {
                finish(*it, status);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
        redraw();
    }
    if (m_lines) m_lines->clear();

    const size_t notStarted = total - next;
    std::string summary = "velmora-convert: " + std::to_string(total) + (total == 1 ? " input: " : " inputs: ") +
                          std::to_string(m_counts.converted) + " converted, " + std::to_string(m_counts.skipped) +
                          " skipped, " + std::to_string(m_counts.failed) + " failed";
    if (StopSignal()) {
        summary += ", " + std::to_string(m_counts.stopped) + " stopped, " + std::to_string(notStarted) +
                   " not started (SIG" + sigabbrev_np(StopSignal()) + ")";
    }
    std::fprintf(Messages(), "%s\n", summary.c_str());
    if (StopSignal()) return 130;
    return m_counts.failed ? 1 : 0;
}

} // namespace

int ConvertBatch(const Options &options)
{
    std::string error;
    if (!options.printInputs && !MakeFolder(options.folder, error)) {
        std::fprintf(Messages(), "velmora-convert: %s: %s\n", options.folder.c_str(), error.c_str());
        return 1;
    }
    std::vector<PlannedInput> plan;
    if (!PlanBatch(options, plan, error)) {
        std::fprintf(Messages(), "velmora-convert: %s\n", error.c_str());
        return 2;
    }
    if (options.printInputs) {
        bool complete = true;
        for (const PlannedInput &planned : plan) {
            if (planned.unsearchable) {
                std::fprintf(Messages(), "velmora-convert: %s: %s\n", planned.input.c_str(), planned.problem.c_str());
                complete = false;
                continue;
            }
            std::fwrite(planned.input.c_str(), 1, planned.input.size() + (options.nulSeparated ? 1 : 0), stdout);
            if (!options.nulSeparated) std::fputc('\n', stdout);
        }
        return std::fflush(stdout) == 0 && complete ? 0 : 1;
    }
    // One input given as it is: converted here, like the first form.
    if (options.inputs.size() == 1 && options.fromFile.empty() && !options.tree && options.shardCount == 1 &&
        plan.size() == 1 && plan[0].problem.empty()) {
        Options single = options;
        single.folder = plan[0].folder;
        const Outcome outcome = ConvertOne(single, plan[0].input, plan[0].name);
        return outcome == Outcome::Stopped ? 130 : outcome == Outcome::Failed ? 1 : 0;
    }
    return Batch(options, plan).run();
}

} // namespace convert
