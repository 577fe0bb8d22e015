#include "cli/convert/single.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli/convert/log.h"
#include "cli/convert/progress.h"
#include "cli/convert/status.h"
#include "cli/convert/worker.h"
#include "job/files.h"
#include "job/job.h"
#include "texts/words.h"

namespace convert {

namespace {

// The program's stop signal, and the pipe by which the handler wakes the
// thread that turns it into the running job's stop.
std::atomic<int> Stop{0};
int StopPipe[2] = {-1, -1};

void OnStopSignal(int signal)
{
    const int saved = errno;
    Stop.store(signal, std::memory_order_relaxed);
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(StopPipe[1], &byte, 1);
    errno = saved;
}

// Turns the stop signal into stop() while it lives: stop() runs on a thread
// of its own once a signal came (at once when one came before).
class StopSignalWatch {
public:
    explicit StopSignalWatch(std::function<void()> stop) : m_stop(std::move(stop))
    {
        if (pipe2(m_end, O_CLOEXEC | O_NONBLOCK) != 0) m_end[0] = m_end[1] = -1;
        m_thread = std::thread([this] { watch(); });
    }
    ~StopSignalWatch()
    {
        m_ending.store(true);
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(m_end[1], &byte, 1);
        m_thread.join();
        for (int fd : m_end)
            if (fd >= 0) close(fd);
    }
    StopSignalWatch(const StopSignalWatch &) = delete;
    StopSignalWatch &operator=(const StopSignalWatch &) = delete;

private:
    void watch()
    {
        // The wake-up byte stays in the pipe: every later watch sees it too.
        // Without either pipe (no descriptors left) the watch looks again
        // every 100 ms instead.
        struct pollfd waiting[2] = {{StopPipe[0], POLLIN, 0}, {m_end[0], POLLIN, 0}};
        const int timeout = StopPipe[0] < 0 || m_end[0] < 0 ? 100 : -1;
        while (!Stop.load(std::memory_order_relaxed)) {
            if (m_ending.load()) return;
            const int ready = poll(waiting, 2, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (waiting[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
            if (waiting[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        }
        m_stop();
    }

    std::function<void()> m_stop;
    int m_end[2] = {-1, -1}; // written by the destructor: the watch ends
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};

bool Exists(const std::string &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A result that --skip-existing counts as done: a file, also through a
// link; a dangling link, a folder or a pipe of the result's name is none.
bool IsResult(const std::string &path)
{
    struct stat s {};
    return !path.empty() && stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

void PrintLine(std::FILE *stream, const std::string &text)
{
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

// Tells how an input ended on standard output: one line naming the input,
// its outcome and its result for a person, the status line with --progress
// (a batch's worker adds the person's line for the batch to show).
void Report(const Options &options, Status status, int kind, const std::string &input, const std::string &path,
            JobFailure failure = JobFailure::None)
{
    const std::string line = PersonLine(status, kind, input, path, ChineseTexts());
    if (options.progress) {
        if (options.worker) PrintLine(stdout, kWorkerTextKey + line);
        PrintLine(stdout, StatusLine(status, path, failure));
        return;
    }
    PrintLine(stdout, line);
}

// The job's progress as velmora-convert shows it: a live line on a
// terminal, machine lines with --progress. Called on the job's relay
// thread; the owner reads it again only after the job has ended.
class ConsoleProgress final : public ProgressBarTarget {
public:
    ConsoleProgress(const Options &options, const std::string &input)
        : m_input(Printable(input)), m_live(!options.progress && !options.verbose && isatty(fileno(Messages()))),
          m_machine(options.progress), m_lines(Messages())
    {
    }

    void setRange(int, int) override {}
    void setPos(int) override {}
    void progressTick(const JobProgress &progress) override
    {
        const double now = elapsed();
        if (now - m_lastDraw < 0.2) return; // redraw every 200 ms
        m_lastDraw = now;
        m_last = SampleProgress(progress, now);
        if (m_live) m_lines.show({TerminalLine(m_input, m_last, m_lines.width() - 1, m_clockWords)});
        if (m_machine) {
            const std::string line = MachineLine(m_last);
            // Only the percentage and the times matter; an unchanged
            // percentage is not news.
            if (line.substr(0, line.find(' ')) != m_lastLine.substr(0, m_lastLine.find(' '))) {
                PrintLine(stdout, line);
                m_lastLine = line;
            }
        }
    }

    // After the job: the live line goes; a successful job's machine lines
    // end at 100 % (the rewrite after the engine run is part of its time).
    void finish(bool succeeded)
    {
        m_lines.clear();
        if (!m_machine || !succeeded || m_lastLine.rfind("percent=100.0 ", 0) == 0) return;
        ProgressSample done = m_last;
        done.percent = 100;
        done.eta = 0;
        done.elapsed = elapsed();
        PrintLine(stdout, MachineLine(done));
    }

private:
    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }

    const std::string m_input;
    const bool m_live, m_machine;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    LiveLines m_lines;
    const ClockWords m_clockWords = m_live ? UserClockWords() : ClockWords{};
    ProgressSample m_last;
    std::string m_lastLine;
    double m_lastDraw = 0;
};

} // namespace

void InstallStopHandlers()
{
    if (StopPipe[0] < 0 && pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) StopPipe[0] = StopPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored when the program started (nohup, a shell's
        // background job) stays ignored.
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int StopSignal()
{
    return Stop.load(std::memory_order_relaxed);
}

namespace {

// The result's extension `name` ends with, in any case: ".mp4", ".m4a", or
// empty.
std::string ResultExtension(const std::string &name)
{
    if (name.size() < 4) return {};
    std::string tail = name.substr(name.size() - 4);
    for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".mp4" || tail == ".m4a" ? tail : std::string();
}

} // namespace

bool SettleSingle(Options &options, std::string &error)
{
    const std::string &input = options.inputs[0];
    struct stat s {};
    if (stat(input.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) {
        error = Printable(input) + ": " + FailureWords(JobFailure::InputIsFolder, input, {}) +
                (ChineseTexts() ? "" : " ") + FolderInputHint();
        return false;
    }
    std::filesystem::path folder(options.folder);
    const bool folderThere = stat(options.folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
    const bool named = !options.name.empty();
    if (!named && !folderThere && folder.has_filename() && !ResultExtension(folder.filename().string()).empty()) {
        // The path of the result, as -o FILE gives it elsewhere.
        options.name = folder.filename().string();
        options.folder = folder.has_parent_path() ? folder.parent_path().string() : std::string(".");
    }
    const std::string extension = ResultExtension(options.name);
    if (extension.empty()) return true;
    const int kind = ProbeMediaKind(input.c_str());
    if (kind != MediaKindVideo && kind != MediaKindAudio) return true; // the job says what is wrong with it
    const std::string made = kind == MediaKindVideo ? ".mp4" : ".m4a";
    const std::string stem = options.name.substr(0, options.name.size() - 4);
    if (extension == made) {
        options.name = stem;
        return true;
    }
    const std::string given = named ? options.name : (folder.string());
    const texts::ConvertMessage words =
        kind == MediaKindVideo ? (named ? texts::ConvertMessage::VideoResult : texts::ConvertMessage::VideoResultIn)
        : named                ? texts::ConvertMessage::AudioResult
                               : texts::ConvertMessage::AudioResultIn;
    error =
        Printable(given) + ": " + Words(words, {Printable(input), Printable(stem) + made, Printable(options.folder)});
    return false;
}

Outcome ConvertOne(const Options &options, const std::string &input, const std::string &name,
                   const std::function<void(const JobProgress &)> &observe)
{
    JobParams params;
    params.InputPath = input;
    params.OutputFolder = options.folder;
    params.OutputBaseName = name.empty() ? DefaultName(input) : name;
    params.ReplaceExisting = options.existing == ExistingTarget::Overwrite;
    params.Size = options.size;
    params.Cores = options.cores;

    if (options.existing == ExistingTarget::Skip) {
        // A result that is already there counts as done; the probe tells
        // which extension it has.
        const int kind = ProbeMediaKind(input.c_str());
        const std::string target = JobFinalPath(kind, options.folder, params.OutputBaseName);
        if (IsResult(target)) {
            Report(options, Status::Skipped, kind, input, target);
            return Outcome::Skipped;
        }
    }
    if (StopSignal()) return Outcome::Stopped;
    // Which results were there before, for the reason of a refusal.
    const std::string base = params.OutputBaseName;
    const bool videoExisted = Exists(JobFinalPath(MediaKindVideo, options.folder, base));
    const bool audioExisted = Exists(JobFinalPath(MediaKindAudio, options.folder, base));

    ConsoleProgress progress(options, input);
    JobResult result;
    {
        JobControl control;
        control.progress = observe;
        CConvertThread job(params, {}, &progress, control);
        // Also a stop that came between the check above and the job's start.
        const StopSignalWatch watch([&job] { job.requestStop(); });
        job.join();
        result = job.result();
    }
    progress.finish(result.Succeeded());

    if (result.Succeeded()) {
        Report(options, Status::Converted, result.Kind, input, result.FinalPath);
        return Outcome::Converted;
    }
    const bool stopped = result.Cancelled || StopSignal();
    const std::string target = JobFinalPath(result.Kind, options.folder, base);
    if (!stopped && options.existing == ExistingTarget::Skip &&
        (result.Failure == JobFailure::TargetAppeared || result.Failure == JobFailure::TargetExists) &&
        IsResult(target)) {
        // Another run (a second batch on the same folder) published it
        // meanwhile: what --skip-existing asks for is there.
        Report(options, Status::Skipped, result.Kind, input, target);
        return Outcome::Skipped;
    }
    const JobFailure failure = stopped                              ? JobFailure::Stopped
                               : result.Failure == JobFailure::None ? JobFailure::EngineError
                                                                    : result.Failure;
    Report(options,
           stopped                                       ? Status::Stopped
           : result.StatusMessage == kStatusUnrecognised ? Status::NotMedia
                                                         : Status::Failed,
           result.Kind, input, "", failure);
    std::string reason = FailureWords(failure, result.FailurePath, result.FailureDetail);
    if (!stopped && !params.ReplaceExisting && (result.Kind == MediaKindVideo ? videoExisted : audioExisted) &&
        !SameFile(input, target)) {
        reason += (ChineseTexts() ? "" : " ") + ExistingTargetHint();
    }
    std::fprintf(Messages(), "velmora-convert: %s: %s\n", Printable(input).c_str(), Printable(reason).c_str());
    return stopped ? Outcome::Stopped : Outcome::Failed;
}

} // namespace convert
