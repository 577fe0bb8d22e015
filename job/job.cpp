// The conversion job: probe, engine run into a private temporary directory,
// fast-start rewrite into the chosen folder, clean-up, finish notice.
#include "job/job.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"
#include "job/faststart.h"
#include "job/files.h"

namespace fs = std::filesystem;

std::atomic<uint32_t> JobsFinished{0};

namespace {

// The stop request of the current job; one job at a time per process.
std::atomic<bool> JobCancelFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "CancelJob must be async-signal-safe");

const char *Extension(int kind)
{
    return kind == MediaKindVideo ? ".mp4" : kind == MediaKindAudio ? ".m4a" : nullptr;
}

} // namespace

bool JobResult::Succeeded() const
{
    return !FinalPath.empty();
}

void CancelJob()
{
    JobCancelFlag.store(true, std::memory_order_relaxed);
}

bool JobCancelRequested()
{
    return JobCancelFlag.load(std::memory_order_relaxed);
}

std::string JobFinalPath(int kind, const std::string &folder, const std::string &baseName)
{
    const char *extension = Extension(kind);
    if (!extension) return {};
    return (fs::path(folder) / (baseName + extension)).string();
}

std::string JobTemporaryName(int kind)
{
    const char *extension = Extension(kind);
    if (!extension) return {};
    return "tmp_" + std::to_string(static_cast<long>(getpid())) + extension;
}

std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary,
                                           bool coverArt)
{
    if (kind == MediaKindVideo) {
        // "-2" keeps the height even, which H.264 in 4:2:0 needs; yuv420p is
        // what Main profile can carry whatever the source's pixel format.
        return {".",  "-i", input,     "-acodec", "aac",        "-strict", "-2",       "-vf",     "scale=480:-2",
                "-r", "25", "-vcodec", "h264",    "-profile:v", "main",    "-pix_fmt", "yuv420p", temporary};
    }
    if (kind == MediaKindAudio) {
        std::vector<std::string> args = {".",   "-i", input, "-acodec", "aac", "-strict", "-2",
                                         "-ac", "2",  "-ar", "44100",   "-ab", "96000"};
        // A JPEG or PNG cover goes into the M4A as its cover art, untouched
        // (a copy keeps its attached-picture mark); any other picture is left
        // out, never made a one-frame video.
        if (coverArt) {
            args.insert(args.end(), {"-vcodec", "copy"});
        } else {
            args.push_back("-vn");
        }
        args.push_back(temporary);
        return args;
    }
    return {};
}

bool IsValidBaseName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------
// Finishing
// ---------------------------------------------------------------------------

namespace {

// Logs a failure and keeps it as the reason when none was given yet.
void Failed(std::string *reason, const std::string &text)
{
    av_log(nullptr, AV_LOG_ERROR, "%s\n", text.c_str());
    if (reason && reason->empty()) *reason = text;
}

// Copies source to a partial file beside target and renames it over target.
// On failure the target is as it was and no partial file is left.
bool CopyIntoPlace(const std::string &source, const std::string &target, const std::atomic<bool> *cancel,
                   std::string *reason)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Failed(reason, "Cannot read " + source + ": " + std::strerror(errno));
        return false;
    }
    PartialFile part(target);
    std::vector<uint8_t> buffer(size_t(1) << 20);
    const off_t size = lseek(in, 0, SEEK_END);
    CopyEnd end = CopyEnd::ReadFailed;
    if (size >= 0 && part.Create()) end = CopyBlocks(in, 0, uint64_t(size), part.fd(), buffer, cancel);
    const int copyError = errno;
    close(in);
    if (end == CopyEnd::Cancelled) {
        Failed(reason, "Stopped before " + target + " was written.");
        return false;
    }
    if (end != CopyEnd::Done || !part.Commit()) {
        Failed(reason, "Cannot write " + target + ": " + std::strerror(end != CopyEnd::Done ? copyError : errno));
        return false;
    }
    return true;
}

} // namespace

bool PublishJobResult(const std::string &temporary, const std::string &target, std::string *reason,
                      const std::atomic<bool> *cancel)
{
    const FastStartResult rewrite = FastStartRewriteFile(temporary, target, cancel);
    if (rewrite.status == FastStartStatus::Error) {
        if (reason && reason->empty()) *reason = rewrite.reason;
        return false;
    }
    if (rewrite.status == FastStartStatus::Written) return true;
    // The index already stands first: the file itself becomes the target.
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        Failed(reason, "Stopped before " + target + " was written.");
        return false;
    }
    // Same file system: one atomic rename. Else a copy through a partial file.
    if (rename(temporary.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) {
        Failed(reason, "Cannot move the result to " + target + ": " + std::strerror(errno));
        return false;
    }
    return CopyIntoPlace(temporary, target, cancel, reason);
}

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------

namespace {

std::string MakePrivateDirectory(std::string *reason)
{
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "velmora-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        Failed(reason, "Cannot create a temporary directory in " + base.string() + ": " + std::strerror(errno));
        return {};
    }
    return pattern;
}

// The private temporary directory of one job, removed with what it holds.
class PrivateDirectory {
public:
    explicit PrivateDirectory(std::string *reason) : path_(MakePrivateDirectory(reason)) {}
    PrivateDirectory(const PrivateDirectory &) = delete;
    PrivateDirectory &operator=(const PrivateDirectory &) = delete;
    ~PrivateDirectory()
    {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Where the target goes, checked before any engine run; empty (with the
// reason) when the job must not write it.
std::string CheckedTarget(const JobParams &params, int kind, const std::string &input, std::string *reason)
{
    if (!IsValidBaseName(params.OutputBaseName)) {
        Failed(reason, "The output name \"" + params.OutputBaseName + "\" is not a plain file name.");
        return {};
    }
    std::error_code error;
    if (!fs::is_directory(params.OutputFolder, error)) {
        Failed(reason, "The output folder \"" + params.OutputFolder + "\" is not a folder.");
        return {};
    }
    const std::string target = JobFinalPath(kind, params.OutputFolder, params.OutputBaseName);
    // A name the folder cannot hold is refused now, not after the whole
    // conversion.
    const long nameMax = pathconf(params.OutputFolder.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? size_t(nameMax) : size_t(NAME_MAX);
    const std::string name = fs::path(target).filename().string();
    if (name.size() > limit) {
        Failed(reason,
               "The output name " + name + " is longer than the folder allows (" + std::to_string(limit) + " bytes).");
        return {};
    }
    if (SameFile(input, target)) {
        Failed(reason, "The output " + target + " is the input file itself.");
        return {};
    }
    if (!params.ReplaceExisting && fs::exists(fs::symlink_status(target, error))) {
        Failed(reason, "The output " + target + " exists already and is kept.");
        return {};
    }
    return target;
}

// The engine run and the rewrite; the reason of a failure in result.
void ConvertAndPublish(const std::string &input, const std::string &target, bool coverArt, JobResult &result)
{
    const PrivateDirectory directory(&result.Reason);
    if (directory.path().empty()) return;
    const std::string temporary = (fs::path(directory.path()) / JobTemporaryName(result.Kind)).string();

    int code = 1;
    {
        CSubThread engine(result.Kind, input, temporary, coverArt);
        engine.post(MSG_RUN_ENGINE);
        engine.join();
        code = engine.exitCode();
    }
    std::error_code error;
    if (JobCancelRequested()) {
        // The run's own code says how it ended; the stop is the reason.
    } else if (code != 0) {
        // The engine has logged why.
        result.Reason = "The conversion failed (engine exit code " + std::to_string(code) + ").";
    } else if (fs::file_size(temporary, error) == 0 || error) {
        Failed(&result.Reason, "The conversion wrote no media.");
    } else if (PublishJobResult(temporary, target, &result.Reason, &JobCancelFlag)) {
        result.FinalPath = target;
    }
}

// One job without touching the cancel flag.
JobResult RunJob(const JobParams &params)
{
    JobResult result;
    // An absolute name is always read as a plain file, whatever its
    // characters (a relative "name:rest" would select a protocol).
    std::error_code error;
    fs::path absolute = fs::absolute(params.InputPath, error);
    const std::string input = error ? params.InputPath : absolute.string();

    // A file size limit ends a write with an error, as a full disk does,
    // instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);

    av_log(nullptr, AV_LOG_VERBOSE, "Probing %s\n", input.c_str());
    MediaProbe probe;
    if (!JobCancelRequested()) probe = ProbeMedia(input.c_str(), &JobCancelFlag);
    result.Kind = probe.kind;
    if (!JobCancelRequested()) {
        if (result.Kind != MediaKindVideo && result.Kind != MediaKindAudio) {
            result.StatusMessage = kStatusUnrecognised;
            result.Reason = probe.reason.empty() ? "The input holds no audio or video that can be read."
                                                 : "The input cannot be read: " + probe.reason + ".";
            av_log(nullptr, AV_LOG_ERROR, "%s\n", result.Reason.c_str());
            return result;
        }
        const std::string target = CheckedTarget(params, result.Kind, input, &result.Reason);
        if (!target.empty()) ConvertAndPublish(input, target, probe.coverArt, result);
    }
    // A stop wins over whatever the stages made of it: no final file then.
    if (JobCancelRequested() && !result.FinalPath.empty()) {
        // The result is already in place: the stop came too late to matter.
    } else if (JobCancelRequested()) {
        result.Cancelled = true;
        result.Reason = "Stopped.";
    }
    const bool done = !result.FinalPath.empty();
    if (result.Kind == MediaKindAudio) {
        result.StatusMessage = done ? kStatusM4aDone : kStatusM4aFailed;
    } else {
        result.StatusMessage = done ? kStatusMp4Done : kStatusMp4Failed;
    }
    return result;
}

// Counts the job as finished for the progress relay.
JobResult Finished(JobResult result)
{
    JobsFinished.fetch_add(1, std::memory_order_release);
    return result;
}

} // namespace

JobResult RunConversionJob(const JobParams &params)
{
    JobCancelFlag.store(false, std::memory_order_relaxed);
    return Finished(RunJob(params));
}

void CConvertThread::starting()
{
    // Cleared here, on the owner's thread: a stop requested between post()
    // and the worker's start belongs to this job.
    JobCancelFlag.store(false, std::memory_order_relaxed);
}

void CConvertThread::run()
{
    m_result = Finished(RunJob(m_params));
    if (m_finished) m_finished(m_result);
}

int RunEngineTask(int kind, const std::string &input, const std::string &temporary, bool coverArt)
{
    const std::vector<std::string> args = JobArgumentVector(kind, input, temporary, coverArt);
    if (args.empty()) return 1;
    std::string replay;
    for (const std::string &entry : args) replay += (replay.empty() ? "" : " ") + entry;
    av_log(nullptr, AV_LOG_VERBOSE, "Engine run: %s\n", replay.c_str());
    EngineRunOptions options;
    options.cancel = &JobCancelFlag;
    return RunEngine(args, options).code;
}

// ---------------------------------------------------------------------------
// Progress relay
// ---------------------------------------------------------------------------

void RelayProgress(ProgressBarTarget &target, uint32_t jobsAtStart, const std::atomic<bool> &stop)
{
    int lastRange = -1;
    int lastPosition = -1;
    while (!stop && JobsFinished.load(std::memory_order_acquire) == jobsAtStart) {
        // Between runs the snapshot still holds the previous run's end.
        const EngineProgress progress = ReadEngineProgress();
        if (!progress.done && progress.total > 0) {
            if (progress.total != lastRange) {
                target.setRange(0, progress.total);
                lastRange = progress.total;
            }
            if (progress.current != lastPosition) {
                target.setPos(progress.current);
                lastPosition = progress.current;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    if (stop) return;
    const int range = lastRange > 0 ? lastRange : 1;
    if (range != lastRange) target.setRange(0, range);
    target.setPos(range);
}
