#include "cli/convert/single.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/convert/log.h"
#include "cli/convert/progress.h"
#include "cli/convert/status.h"
#include "cli/convert/worker.h"
#include "job/job.h"

namespace convert {

namespace {

std::atomic<int> Stop{0};

void OnStopSignal(int signal)
{
    CancelJob(); // one atomic store: safe here
    Stop.store(signal, std::memory_order_relaxed);
}

bool Exists(const std::string &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Why the probe could not read an input, in a person's words: the system's
// reason when the file cannot be opened, else that it is no media file.
std::string UnreadableReason(const std::string &input, int kind)
{
    if (kind == MediaKindNeither) return "not a media file: it holds no audio or video stream";
    // Never waits: a FIFO without a writer opens at once.
    const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat s {};
    const bool known = fstat(fd, &s) == 0;
    close(fd);
    if (known && S_ISDIR(s.st_mode)) return "a folder, not a media file";
    if (known && !S_ISREG(s.st_mode)) return "not a regular file (a pipe or a device), not a media file";
    return "not a media file: no known format";
}

void PrintLine(std::FILE *stream, const std::string &text)
{
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

// Tells how an input ended on standard output: the status text and the
// result's path for a person, the status line with --progress (a batch's
// worker adds the text on a line of its own for the batch to show).
void Report(const Options &options, Status status, int kind, const std::string &path)
{
    const std::string text = StatusText(status, kind, ChineseTexts());
    if (options.progress) {
        if (options.worker && !text.empty()) PrintLine(stdout, kWorkerTextKey + text);
        PrintLine(stdout, StatusLine(status, path));
        return;
    }
    if (!text.empty()) PrintLine(stdout, text);
    if (!path.empty()) PrintLine(stdout, path);
}

} // namespace

void InstallStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int StopSignal()
{
    return Stop.load(std::memory_order_relaxed);
}

Outcome ConvertOne(const Options &options, const std::string &input, const std::string &name)
{
    JobParams params;
    params.InputPath = input;
    params.OutputFolder = options.folder;
    params.OutputBaseName = name.empty() ? DefaultName(input) : name;
    params.ReplaceExisting = options.existing == ExistingTarget::Overwrite;

    if (options.existing == ExistingTarget::Skip) {
        // A result that is already there counts as done; the probe tells
        // which extension it has.
        const int kind = ProbeMediaKind(input.c_str());
        const std::string target = JobFinalPath(kind, options.folder, params.OutputBaseName);
        if (Exists(target)) {
            Report(options, Status::Skipped, kind, target);
            return Outcome::Skipped;
        }
    }
    if (StopSignal()) return Outcome::Stopped;
    // Which results were there before, for the reason of a refusal.
    const std::string base = params.OutputBaseName;
    const bool videoExisted = Exists(JobFinalPath(MediaKindVideo, options.folder, base));
    const bool audioExisted = Exists(JobFinalPath(MediaKindAudio, options.folder, base));

    const bool live = !options.progress && !options.verbose && isatty(fileno(Messages()));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> finished{false};
    JobResult result;
    std::thread worker([&] {
        result = RunConversionJob(params);
        finished.store(true, std::memory_order_release);
    });

    LiveLines lines(Messages());
    std::string lastMachineLine;
    ProgressSample last;
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    int tick = 0;
    while (!finished.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A stop asked for before the job cleared its flag at its start is
        // asked for again.
        if (StopSignal() && !JobCancelRequested()) CancelJob();
        if (++tick % 4 != 0) continue; // redraw every 200 ms
        const ProgressSample sample = SampleProgress(ReadEngineProgress(), elapsed());
        last = sample;
        if (live) lines.show({TerminalLine(input, sample, lines.width() - 1)});
        if (options.progress) {
            const std::string line = MachineLine(sample);
            // Only the percentage and the times matter; an unchanged
            // percentage is not news.
            if (line.substr(0, line.find(' ')) != lastMachineLine.substr(0, lastMachineLine.find(' '))) {
                PrintLine(stdout, line);
                lastMachineLine = line;
            }
        }
    }
    worker.join();
    lines.clear();

    if (options.progress && result.Succeeded() && lastMachineLine.rfind("percent=100.0 ", 0) != 0) {
        // The rewrite after the engine run is part of the job's time.
        ProgressSample done = last;
        done.percent = 100;
        done.eta = 0;
        done.elapsed = elapsed();
        PrintLine(stdout, MachineLine(done));
    }
    if (result.Succeeded()) {
        Report(options, Status::Converted, result.Kind, result.FinalPath);
        return Outcome::Converted;
    }
    const bool stopped = result.Cancelled || StopSignal();
    Report(options,
           stopped                                       ? Status::Stopped
           : result.StatusMessage == kStatusUnrecognised ? Status::NotMedia
                                                         : Status::Failed,
           result.Kind, "");
    if (stopped) {
        std::fprintf(Messages(), "velmora-convert: %s: stopped\n", input.c_str());
        return Outcome::Stopped;
    }
    std::string reason = result.Reason.empty() ? "the conversion failed" : result.Reason;
    const std::string target = JobFinalPath(result.Kind, options.folder, base);
    if (result.StatusMessage == kStatusUnrecognised) {
        reason = UnreadableReason(input, result.Kind);
    } else if (!params.ReplaceExisting && (result.Kind == MediaKindVideo ? videoExisted : audioExisted) &&
               !SameFile(input, target)) {
        reason += " --overwrite replaces it, --skip-existing counts it as done.";
    }
    std::fprintf(Messages(), "velmora-convert: %s: %s\n", input.c_str(), reason.c_str());
    return Outcome::Failed;
}

} // namespace convert
