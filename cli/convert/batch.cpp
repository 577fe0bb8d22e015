#include "cli/convert/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/convert/log.h"
#include "cli/convert/plan.h"
#include "cli/convert/progress.h"
#include "cli/convert/single.h"
#include "cli/convert/status.h"
#include "cli/convert/worker.h"
#include "common/errortext.h"
#include "job/files.h"
#include "job/job.h"
#include "job/threads.h"
#include "texts/words.h"

extern char **environ;

namespace convert {

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// A worker process, the input it converts (if any) and what it has said
// about that input so far.
struct Worker {
    pid_t pid = -1;
    int tasks = -1;                       // write end of its standard input; -1 once closed
    int out = -1, err = -1, control = -1; // read ends of its output, error and control lines
    std::string outPartial, errPartial, controlPartial;
    std::unique_ptr<PrivateFolder> temporaryFolder; // its TMPDIR, removed when it ends
    bool busy = false;                  // converting the input at `index`
    size_t index = 0;                   // position of that input in the plan
    std::vector<std::string> errLines;  // printed together when the input is done
    std::string statusLine, statusText; // its "status=" line and its status text
    ProgressSample sample;
    std::string beat;        // its last heartbeat
    Clock::time_point moved; // when the heartbeat last changed or the input began
    bool stalled = false;    // ended by the batch for making no progress
};

struct Counts {
    size_t converted = 0, skipped = 0, failed = 0, stopped = 0;
};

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

// Starts `path` with `argv` and `envp` (both null-terminated) with the
// given descriptors as its standard input, output and error and as its
// descriptor 3. The process is sent SIGTERM when this thread ends, however
// it ends (a kill -9 too): it then stops its job and cleans up as on Ctrl+C,
// instead of going on writing results nobody waits for; so only the thread
// that runs the batch starts workers. Returns its pid, or -1 with errno set.
pid_t StartChild(const char *path, char *const argv[], char *const envp[], const int (&fds)[4])
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until the exec.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127); // the parent is gone already
    // An inherited ignore would keep the death signal (and a forwarded stop) away.
    signal(SIGTERM, SIG_DFL);
    // Out of the way first, so that no target number is taken by a source.
    int moved[4];
    for (int i = 0; i < 4; ++i)
        if ((moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 10)) < 0) _exit(127);
    for (int i = 0; i < 4; ++i)
        if (dup2(moved[i], i) < 0) _exit(127);
    execve(path, argv, envp);
    _exit(127);
}

// The description of a signal ("Killed"), safe on any thread unlike
// strsignal(); "Unknown signal N" for a number the system does not know.
std::string SignalText(int signal)
{
    const char *text = sigdescr_np(signal);
    return text ? std::string(text) : "Unknown signal " + std::to_string(signal);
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
    // What is printed about one input once it is done: its line on
    // standard output, then its messages on standard error.
    struct Told {
        std::string out;
        std::vector<std::string> err;
    };

    Worker *startWorker(std::string &reason);
    bool give(Worker &worker, size_t index);
    void refuse(size_t index, const std::string &why, const std::string &token);
    void readFrom(Worker &worker, int &fd, std::string &partial, int channel);
    void takeLine(Worker &worker, const std::string &line, int channel);
    void finishInput(Worker &worker, Outcome outcome, const std::string &why = {});
    void ended(Worker &worker, int status);
    void tell(size_t index, Told told);
    void flushTold(bool all);
    void redraw();

    const Options &m_options;
    const std::vector<PlannedInput> &m_plan;
    const std::string m_program;
    std::list<Worker> m_workers;
    Counts m_counts;
    std::unique_ptr<LiveLines> m_lines;
    ClockWords m_clockWords;       // for the live lines
    std::map<size_t, Told> m_told; // inputs done, not printed yet: an earlier one is not done
    size_t m_nextTold = 0;         // the input whose lines come next
};

enum Channel { kOut, kErr, kControl };

void Batch::tell(size_t index, Told told)
{
    m_told[index] = std::move(told);
    flushTold(false);
}

void Batch::flushTold(bool all)
{
    bool printed = false;
    for (auto it = m_told.begin(); it != m_told.end() && (all || it->first == m_nextTold); it = m_told.erase(it)) {
        if (!printed && m_lines) m_lines->clear();
        printed = true;
        if (!it->second.out.empty()) std::printf("%s\n", it->second.out.c_str());
        std::fflush(stdout);
        for (const std::string &line : it->second.err) std::fprintf(Messages(), "%s\n", line.c_str());
        m_nextTold = it->first + 1;
    }
}

void Batch::refuse(size_t index, const std::string &why, const std::string &token)
{
    const PlannedInput &planned = m_plan[index];
    // The status as a job would tell it, when the kind is known.
    const Status status =
        planned.unsearchable || planned.kind == MediaKindNeither || planned.kind == MediaKindUnreadable ||
                planned.failure == JobFailure::InputIsFolder
            ? Status::NotMedia
            : Status::Failed;
    // A refusal with a code of the job's is worded like the job's, in the
    // user's language.
    const std::string words = planned.failure == JobFailure::InputIsFolder
                                  ? FailureWords(planned.failure, planned.input, {}) + (ChineseTexts() ? "" : " ") +
                                        FolderInputHint()
                                  : why;
    const std::string reason = planned.failure != JobFailure::None ? JobFailureToken(planned.failure) : token;
    Told told;
    told.out = m_options.progress ? "input=" + std::to_string(index + 1) + " " + StatusLine(status, "", reason)
                                  : PersonLine(status, planned.kind, planned.input, "", ChineseTexts());
    told.err.push_back("velmora-convert: " + Printable(planned.input) + ": " + Printable(words));
    m_counts.failed++;
    tell(index, std::move(told));
}

Worker *Batch::startWorker(std::string &reason)
{
    // Each worker gets a temporary folder of its own, removed when it ends
    // whatever way it ends; the next batch removes it after a kill -9.
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    if (m_workers.empty()) SweepTemporaryFolders(base.string());
    auto folder = std::make_unique<PrivateFolder>(base.string(), kWorkerFolderPrefix);
    if (folder->path().empty()) {
        reason = FailureWords(JobFailure::TemporaryFolder, base.string(), SystemErrorText(errno));
        return nullptr;
    }
    const std::string &temporary = folder->path();

    std::vector<std::string> args = {m_program, "--worker", "--progress"};
    if (m_options.existing == ExistingTarget::Overwrite) args.push_back("--overwrite");
    if (m_options.existing == ExistingTarget::Skip) args.push_back("--skip-existing");
    if (m_options.size != VideoSize::Width480) args.push_back(std::string("--size=") + VideoSizeName(m_options.size));
    // Each worker's job keeps its share of the processors busy (a long video
    // in segments), not all of them, beside the batch's other workers.
    args.push_back("--cores=" + std::to_string(std::max(1u, UsableCores() / unsigned(std::max(1, m_options.jobs)))));
    if (m_options.verbose) args.push_back("--verbose");
    if (!m_options.logFile.empty()) args.push_back("--log=" + m_options.logFile);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
    environment.push_back("TMPDIR=" + temporary);
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Close-on-exec: no other worker may hold a copy (the end of its tasks
    // would never reach it).
    int pipes[4][2];
    int made = 0;
    for (; made < 4; ++made)
        if (pipe2(pipes[made], O_CLOEXEC) != 0) break;
    pid_t pid = -1;
    int startError = errno;
    if (made == 4) {
        const int childEnds[4] = {pipes[0][0], pipes[1][1], pipes[2][1], pipes[3][1]};
        pid = StartChild(m_program.c_str(), argv.data(), envp.data(), childEnds);
        startError = errno;
    }
    for (int i = 0; i < made; ++i) close(pipes[i][i == 0 ? 0 : 1]);
    if (pid < 0) {
        for (int i = 0; i < made; ++i) close(pipes[i][i == 0 ? 1 : 0]);
        reason = Words(texts::ConvertMessage::CannotStart, {m_program, SystemErrorText(startError)});
        return nullptr;
    }
    Worker worker;
    worker.pid = pid;
    worker.tasks = pipes[0][1];
    worker.out = pipes[1][0];
    worker.err = pipes[2][0];
    worker.control = pipes[3][0];
    for (int fd : {worker.out, worker.err, worker.control}) fcntl(fd, F_SETFL, O_NONBLOCK);
    worker.temporaryFolder = std::move(folder);
    m_workers.push_back(std::move(worker));
    return &m_workers.back();
}

bool Batch::give(Worker &worker, size_t index)
{
    const PlannedInput &planned = m_plan[index];
    std::string task;
    for (const std::string *field : {&planned.input, &planned.folder, &planned.name}) task += *field + '\0';
    // A few hundred bytes at most: the pipe takes them at once.
    if (write(worker.tasks, task.data(), task.size()) != ssize_t(task.size())) return false;
    worker.busy = true;
    worker.index = index;
    worker.errLines.clear();
    worker.statusLine.clear();
    worker.statusText.clear();
    worker.sample = ProgressSample{};
    worker.moved = Clock::now();
    return true;
}

void Batch::takeLine(Worker &worker, const std::string &line, int channel)
{
    if (channel == kControl) {
        Outcome outcome;
        if (line.rfind("beat ", 0) == 0) {
            if (line != worker.beat) {
                worker.beat = line;
                worker.moved = Clock::now();
            }
        } else if (line.rfind("done ", 0) == 0 && ReadOutcomeWord(line.substr(5), outcome) && worker.busy) {
            // Everything the input printed was written before this line.
            readFrom(worker, worker.out, worker.outPartial, kOut);
            readFrom(worker, worker.err, worker.errPartial, kErr);
            finishInput(worker, outcome);
        }
        return;
    }
    if (channel == kOut) {
        ProgressSample sample;
        Status status;
        std::string path;
        if (ParseMachineLine(line, sample)) {
            worker.sample = sample;
            if (m_options.progress && worker.busy) {
                std::printf("input=%zu %s\n", worker.index + 1, line.c_str());
                std::fflush(stdout);
            }
        } else if (ParseStatusLine(line, status, path)) {
            worker.statusLine = line;
        } else if (line.rfind(kWorkerTextKey, 0) == 0) {
            worker.statusText = line.substr(std::strlen(kWorkerTextKey));
        }
        return;
    }
    if (m_options.verbose) {
        // The engine's log as it comes, marked with its input's number.
        if (m_lines) m_lines->clear();
        if (worker.busy)
            std::fprintf(Messages(), "[%zu] %s\n", worker.index + 1, line.c_str());
        else
            std::fprintf(Messages(), "%s\n", line.c_str());
        return;
    }
    worker.errLines.push_back(line);
}

void Batch::readFrom(Worker &worker, int &fd, std::string &partial, int channel)
{
    while (fd >= 0) {
        char buffer[65536];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            if (!partial.empty()) takeLine(worker, partial, channel);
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
            if (at > start) takeLine(worker, partial.substr(start, at - start), channel);
        partial.erase(0, start);
    }
}

void Batch::finishInput(Worker &worker, Outcome outcome, const std::string &why)
{
    // What a single conversion prints on standard output, marked with the
    // input's number in the machine form.
    Told told;
    if (m_options.progress) {
        if (!worker.statusLine.empty())
            told.out = "input=" + std::to_string(worker.index + 1) + " " + worker.statusLine;
    } else {
        told.out = worker.statusText;
    }
    told.err = std::move(worker.errLines);
    if (!why.empty()) told.err.push_back("velmora-convert: " + Printable(m_plan[worker.index].input) + ": " + why);
    tell(worker.index, std::move(told));
    switch (outcome) {
    case Outcome::Converted:
        m_counts.converted++;
        break;
    case Outcome::Skipped:
        m_counts.skipped++;
        break;
    case Outcome::Failed:
        m_counts.failed++;
        break;
    case Outcome::Stopped:
        m_counts.stopped++;
        break;
    }
    worker.busy = false;
    worker.errLines.clear();
}

void Batch::ended(Worker &worker, int status)
{
    if (worker.busy) {
        const PlannedInput &planned = m_plan[worker.index];
        if (StopSignal() && ((WIFEXITED(status) && WEXITSTATUS(status) == 130) ||
                             (WIFSIGNALED(status) && WTERMSIG(status) == StopSignal()))) {
            // Stopped like the rest (a worker may end by the request itself
            // before it could set up its own handling of it).
            if (worker.statusLine.empty()) {
                worker.statusLine = StatusLine(Status::Stopped, "");
                worker.statusText = PersonLine(Status::Stopped, planned.kind, planned.input, "", ChineseTexts());
            }
            finishInput(worker, Outcome::Stopped);
        } else {
            // It could not tell the end of its input itself.
            worker.statusLine = StatusLine(Status::Failed, "", std::string(worker.stalled ? "stalled" : "crashed"));
            worker.statusText = PersonLine(Status::Failed, planned.kind, planned.input, "", ChineseTexts());
            std::string why;
            if (worker.stalled)
                why = Words(texts::ConvertMessage::Stalled, {std::to_string(m_options.stall)});
            else if (WIFSIGNALED(status))
                why = Words(texts::ConvertMessage::EndedBySignal,
                            {std::to_string(WTERMSIG(status)), SignalText(WTERMSIG(status))});
            else
                why = Words(texts::ConvertMessage::EndedWithStatus, {std::to_string(WEXITSTATUS(status))});
            finishInput(worker, Outcome::Failed, why);
        }
        // It could not remove its partial file itself.
        RemovePartialFiles(planned.folder, planned.name);
    }
    if (worker.tasks >= 0) close(worker.tasks);
    worker.temporaryFolder.reset();
}

void Batch::redraw()
{
    if (!m_lines) return;
    std::vector<std::string> lines;
    const size_t width = m_lines->width() - 1;
    for (const Worker &worker : m_workers) {
        if (!worker.busy) continue;
        const std::string label = "[" + std::to_string(worker.index + 1) + "/" + std::to_string(m_plan.size()) + "] " +
                                  Printable(m_plan[worker.index].input);
        lines.push_back(TerminalLine(label, worker.sample, width, m_clockWords));
    }
    m_lines->show(lines);
}

int Batch::run()
{
    if (!m_options.progress && !m_options.verbose && isatty(fileno(Messages()))) {
        m_lines = std::make_unique<LiveLines>(Messages());
        m_clockWords = UserClockWords();
    }
    const size_t total = m_plan.size();
    size_t next = 0;
    bool forwarded = false;
    for (;;) {
        // Every idle worker gets the next input; more workers while there
        // are inputs for them.
        while (!StopSignal() && next < total) {
            if (!m_plan[next].problem.empty()) {
                refuse(next, m_plan[next].problem, m_plan[next].token);
                ++next;
                continue;
            }
            std::string reason;
            if (!MakeFolder(m_plan[next].folder, reason)) {
                refuse(next, m_plan[next].folder + ": " + reason, "not-writable");
                ++next;
                continue;
            }
            Worker *idle = nullptr;
            for (Worker &worker : m_workers)
                if (!worker.busy && worker.tasks >= 0) idle = &worker;
            if (!idle && m_workers.size() >= static_cast<size_t>(m_options.jobs)) break;
            if (!idle && !(idle = startWorker(reason))) {
                refuse(next, reason, "no-worker");
                ++next;
                continue;
            }
            if (give(*idle, next))
                ++next;
            else {
                // It is gone: its end is handled below, the input goes to another.
                close(idle->tasks);
                idle->tasks = -1;
            }
        }
        // No more inputs: idle workers end.
        if (StopSignal() || next >= total)
            for (Worker &worker : m_workers)
                if (!worker.busy && worker.tasks >= 0) {
                    close(worker.tasks);
                    worker.tasks = -1;
                }
        if (m_workers.empty()) break;

        // A stop reaches every worker (a terminal's Ctrl+C already has; a
        // signal sent to this process alone has not).
        if (StopSignal() && !forwarded) {
            for (const Worker &worker : m_workers) kill(worker.pid, StopSignal());
            forwarded = true;
        }

        std::vector<pollfd> fds;
        for (const Worker &worker : m_workers)
            for (int fd : {worker.out, worker.err, worker.control})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        if (!fds.empty()) poll(fds.data(), fds.size(), 200);
        for (Worker &worker : m_workers) {
            for (const pollfd &p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (p.fd == worker.out) readFrom(worker, worker.out, worker.outPartial, kOut);
                if (p.fd == worker.err) readFrom(worker, worker.err, worker.errPartial, kErr);
                if (p.fd == worker.control) readFrom(worker, worker.control, worker.controlPartial, kControl);
            }
            // A conversion that stands still (a hung library, a stopped
            // process): its worker goes, the input fails, another takes over.
            if (worker.busy && !worker.stalled && m_options.stall > 0 &&
                Clock::now() - worker.moved > std::chrono::seconds(m_options.stall)) {
                kill(worker.pid, SIGKILL);
                worker.stalled = true;
            }
        }
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            int status = 0;
            // A worker whose output has ended is about to exit.
            if (it->out < 0 && it->err < 0 && it->control < 0 && waitpid(it->pid, &status, 0) == it->pid) {
                ended(*it, status);
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
        redraw();
    }
    flushTold(true);
    if (m_lines) m_lines->clear();

    const size_t notStarted = total - next;
    std::string summary =
        "velmora-convert: " + Words(total == 1 ? texts::ConvertMessage::SummaryOfOne : texts::ConvertMessage::Summary,
                                    {std::to_string(total), std::to_string(m_counts.converted),
                                     std::to_string(m_counts.skipped), std::to_string(m_counts.failed)});
    if (StopSignal()) {
        summary +=
            Words(texts::ConvertMessage::SummaryStopped, {std::to_string(m_counts.stopped), std::to_string(notStarted),
                                                          std::string("SIG") + sigabbrev_np(StopSignal())});
    }
    std::fprintf(Messages(), "%s\n", summary.c_str());
    if (StopSignal()) return 130;
    return m_counts.failed ? 1 : 0;
}

} // namespace

int ConvertBatch(const Options &options)
{
    std::string error;
    // A mistake in the operands or the list makes nothing, not even FOLDER.
    std::vector<PlannedInput> plan;
    if (!PlanBatch(options, plan, error)) {
        std::fprintf(Messages(), "velmora-convert: %s\n", error.c_str());
        return 2;
    }
    if (!options.printInputs && !MakeFolder(options.folder, error)) {
        std::fprintf(Messages(), "velmora-convert: %s: %s\n", Printable(options.folder).c_str(), error.c_str());
        return 1;
    }
    if (options.printInputs) {
        bool complete = true;
        for (const PlannedInput &planned : plan) {
            if (planned.unsearchable) {
                std::fprintf(Messages(), "velmora-convert: %s: %s\n", Printable(planned.input).c_str(),
                             Printable(planned.problem).c_str());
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
