// The conversion job: probe, checks of the target, engine run into a private
// temporary directory, check of the run's result, fast-start rewrite into
// the chosen folder, clean-up; and CConvertThread with its progress relay.
#include "job/job.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "common/errortext.h"
#include "common/testhold.h"
#include "engine/engine.h"
#include "job/files.h"
#include "segment_runs.h"

namespace fs = std::filesystem;

namespace {

const char *Extension(int kind)
{
    return kind == MediaKindVideo ? ".mp4" : kind == MediaKindAudio ? ".m4a" : nullptr;
}

bool IsControlCharacter(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A name as one printable line: control characters as \n, \t or \xHH.
std::string PrintableName(const std::string &name)
{
    std::string text;
    for (char c : name) {
        if (!IsControlCharacter(c)) {
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else {
            static const char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            text += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
        }
    }
    return text;
}

// Logs a failure and keeps it when none was kept yet.
void Failed(JobProblem *kept, JobProblem problem)
{
    av_log(nullptr, AV_LOG_ERROR, "%s\n", problem.reason.c_str());
    if (kept && !*kept) *kept = std::move(problem);
}

JobProblem Problem(JobFailure failure, std::string path, std::string detail, std::string reason)
{
    return JobProblem{failure, std::move(path), std::move(detail), std::move(reason)};
}

} // namespace

bool JobResult::Succeeded() const
{
    return !FinalPath.empty();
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

const char *VideoSizeName(VideoSize size)
{
    switch (size) {
    case VideoSize::Width480:
        return "480";
    case VideoSize::Width720:
        return "720";
    case VideoSize::Width1080:
        return "1080";
    case VideoSize::Source:
        return "source";
    }
    return "480";
}

bool ParseVideoSize(const std::string &name, VideoSize *size)
{
    for (VideoSize candidate : {VideoSize::Width480, VideoSize::Width720, VideoSize::Width1080, VideoSize::Source}) {
        if (name == VideoSizeName(candidate)) {
            *size = candidate;
            return true;
        }
    }
    return false;
}

std::string VideoScaleFilter(VideoSize size)
{
    // "-2" keeps the height even, which H.264 in 4:2:0 needs; the width is
    // made even the same way. The quotes keep the comma inside min() from
    // separating filters.
    switch (size) {
    case VideoSize::Width480:
        return "scale=480:-2";
    case VideoSize::Width720:
        return "scale='trunc(min(720,iw)/2)*2':-2";
    case VideoSize::Width1080:
        return "scale='trunc(min(1080,iw)/2)*2':-2";
    case VideoSize::Source:
        return "scale='trunc(iw/2)*2':-2";
    }
    return "scale=480:-2";
}

std::pair<int, int> VideoPictureSize(VideoSize size, int sourceWidth, int sourceHeight)
{
    const int width = std::max(sourceWidth, 2);
    const int height = std::max(sourceHeight, 2);
    int outWidth = width / 2 * 2;
    switch (size) {
    case VideoSize::Width480:
        outWidth = 480;
        break;
    case VideoSize::Width720:
        outWidth = std::min(720, width) / 2 * 2;
        break;
    case VideoSize::Width1080:
        outWidth = std::min(1080, width) / 2 * 2;
        break;
    case VideoSize::Source:
        break;
    }
    // "-2": the height for the aspect ratio, rounded to the nearest even
    // number (halves away from zero).
    const int64_t unit = int64_t(width) * 2;
    const int64_t outHeight = (int64_t(outWidth) * height + unit / 2) / unit * 2;
    return {outWidth, static_cast<int>(outHeight)};
}

EncodeThreads VideoJobThreads(int sourceWidth, int sourceHeight, VideoSize size, unsigned cores)
{
    const auto [width, height] = VideoPictureSize(size, sourceWidth, sourceHeight);
    return ChooseEncodeThreads(width, height, cores ? cores : UsableCores());
}

// The sound laid on its timestamps from 0 on: a hole is filled with
// silence, a stretch that overlaps what was already heard is cut, and a
// step off by less than 50 ms (timestamps rounded to milliseconds) is taken
// as no step at all. So AAC frames follow each other without gaps, in step
// with the picture.
constexpr const char *kAudioTimeline = "aresample=async=1:min_hard_comp=0.05:first_pts=0";

std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary,
                                           bool coverArt, VideoSize size, EncodeThreads threads)
{
    if (kind == MediaKindVideo) {
        const auto count = [](int n) { return std::to_string(n); };
        std::vector<std::string> args = {"."};
        // The decoder's threads go before its input, the graph's and the
        // encoder's before the output. yuv420p is what Main profile can
        // carry whatever the source's pixel format.
        if (threads.decoder > 0) args.insert(args.end(), {"-threads:v", count(threads.decoder)});
        args.insert(args.end(), {"-i", input, "-acodec", "aac", "-strict", "-2", "-af", kAudioTimeline, "-vf",
                                 VideoScaleFilter(size), "-r", "25", "-vcodec", "h264", "-profile:v", "main",
                                 "-pix_fmt", "yuv420p"});
        if (threads.filter > 0) args.insert(args.end(), {"-filter_threads", count(threads.filter)});
        if (threads.encoder > 0) args.insert(args.end(), {"-threads:v", count(threads.encoder)});
        args.push_back(temporary);
        return args;
    }
    if (kind == MediaKindAudio) {
        // One decoding thread: the encoder is the slow part, and a decoder's
        // frame threads (FLAC, ALAC, WavPack) would only hand each frame
        // from thread to thread. The encoder's fast quantiser search: at
        // this rate it takes two thirds of the time of its default search
        // and leaves less coding noise (bench/README.md), with the same
        // low-pass.
        std::vector<std::string> args = {".",          "-threads", "1",       "-i",  input,  "-acodec",      "aac",
                                         "-aac_coder", "fast",     "-strict", "-2",  "-af",  kAudioTimeline, "-ac",
                                         "2",          "-ar",      "44100",   "-ab", "96000"};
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
           std::none_of(name.begin(), name.end(), IsControlCharacter);
}

JobProblem CheckJobTarget(const JobParams &params, int kind)
{
    const std::string &name = params.OutputBaseName;
    if (std::any_of(name.begin(), name.end(), IsControlCharacter) && name.find('\0') == std::string::npos) {
        return Problem(JobFailure::BadName, PrintableName(name), {},
                       "The output name \"" + PrintableName(name) +
                           "\" holds a control character (such as a line break).");
    }
    if (!IsValidBaseName(name)) {
        return Problem(JobFailure::BadName, PrintableName(name), {},
                       "The output name \"" + PrintableName(name) + "\" is not a plain file name.");
    }
    const std::string folder = PrintableName(params.OutputFolder);
    std::error_code error;
    const fs::file_status status = fs::status(params.OutputFolder, error);
    if (!fs::exists(status))
        return Problem(JobFailure::OutputFolderMissing, folder, {}, "The output folder \"" + folder + "\" was not found.");
    if (!fs::is_directory(status))
        return Problem(JobFailure::OutputNotFolder, folder, {}, "The output folder \"" + folder + "\" is not a folder.");
    const std::string target = JobFinalPath(kind, params.OutputFolder, name);
    if (target.empty())
        return Problem(JobFailure::NotMedia, PrintableName(params.InputPath), {},
                       "The input holds no audio or video to convert.");
    if (SameFile(params.InputPath, target)) {
        return Problem(JobFailure::OutputIsInput, PrintableName(target), {},
                       "The output " + PrintableName(target) + " is the input file itself.");
    }
    // A name the folder cannot hold is refused now, not after the whole
    // conversion.
    const long nameMax = pathconf(params.OutputFolder.c_str(), _PC_NAME_MAX);
    const size_t limit = nameMax > 0 ? size_t(nameMax) : size_t(NAME_MAX);
    const std::string fileName = fs::path(target).filename().string();
    if (fileName.size() > limit) {
        return Problem(JobFailure::NameTooLong, PrintableName(fileName), std::to_string(limit),
                       "The output name " + PrintableName(fileName) + " is longer than the folder allows (" +
                           std::to_string(limit) + " bytes).");
    }
    // Permissions alone do not tell (root, read-only mounts, ACLs): the
    // partial file the result goes through must really be creatable there.
    PartialFile probe(target);
    if (!probe.Create()) {
        const int cause = errno;
        const JobFailure failure = cause == EROFS                       ? JobFailure::OutputFolderReadOnly
                                   : cause == ENOSPC || cause == EDQUOT ? JobFailure::DiskFullOutput
                                                                        : JobFailure::OutputFolderNotWritable;
        return Problem(failure, folder, SystemErrorText(cause),
                       "Cannot write in the output folder \"" + folder + "\": " + SystemErrorText(cause) + ".");
    }
    return {};
}

std::string JobTargetProblem(const JobParams &params, int kind)
{
    return CheckJobTarget(params, kind).reason;
}

JobProblem ProbeJobProblem(const MediaProbe &probe, const std::string &input)
{
    const std::string reason = UnreadableInputReason(probe);
    switch (probe.failure) {
    case ProbeFailure::NotFound:
        return Problem(JobFailure::InputNotFound, input, {}, reason);
    case ProbeFailure::NotReadable:
        return Problem(JobFailure::InputUnreadable, input, probe.reason, reason);
    case ProbeFailure::Folder:
        return Problem(JobFailure::InputIsFolder, input, {}, reason);
    case ProbeFailure::NotRegular:
        return Problem(JobFailure::InputNotRegular, input, {}, reason);
    case ProbeFailure::UnknownFormat:
        return Problem(JobFailure::NotMedia, input, probe.reason, reason);
    case ProbeFailure::NoDecoder:
        return Problem(JobFailure::NoDecoder, input, probe.reason, reason);
    case ProbeFailure::Stopped:
        return Problem(JobFailure::Stopped, {}, {}, reason);
    case ProbeFailure::NoStreamInfo:
    case ProbeFailure::None:
        break;
    }
    return Problem(JobFailure::NotMedia, input, {}, reason);
}

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------

namespace {

// The folder temporary files go to: TMPDIR, else /tmp.
std::string TemporaryBase()
{
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    return error ? std::string("/tmp") : base.string();
}

// The base after the folders that killed jobs left in it are gone.
std::string SweptTemporaryBase()
{
    std::string base = TemporaryBase();
    SweepTemporaryFolders(base);
    return base;
}

// The private temporary folder of one job, locked while the job runs and
// removed with what it holds.
class PrivateDirectory {
public:
    explicit PrivateDirectory(JobProblem *problem) : base_(SweptTemporaryBase()), folder_(base_, kJobFolderPrefix)
    {
        if (!folder_.path().empty()) return;
        const int cause = errno;
        Failed(problem, Problem(cause == ENOSPC || cause == EDQUOT ? JobFailure::DiskFullTemporary
                                                                   : JobFailure::TemporaryFolder,
                                base_, SystemErrorText(cause),
                                "Cannot create a temporary folder in " + base_ + ": " + SystemErrorText(cause) + "."));
    }
    const std::string &path() const { return folder_.path(); }

private:
    const std::string base_;
    const PrivateFolder folder_;
};

// The input file as it stood: a file changed in place while the engine read
// it (cut short, appended to, rewritten) no longer matches.
struct InputState {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

InputState StateOf(const std::string &path)
{
    struct stat s {};
    InputState state;
    if (stat(path.c_str(), &s) != 0) return state;
    state.known = true;
    state.device = s.st_dev;
    state.inode = s.st_ino;
    state.size = s.st_size;
    state.modified = s.st_mtim;
    return state;
}

// True when the file the engine read was changed while it read it. A name
// that is gone or names another file now says nothing about the file the
// engine had open, which was never changed by that.
bool ChangedInPlace(const InputState &before, const InputState &after)
{
    if (!before.known || !after.known || before.device != after.device || before.inode != after.inode) return false;
    return before.size != after.size || before.modified.tv_sec != after.modified.tv_sec ||
           before.modified.tv_nsec != after.modified.tv_nsec;
}

JobProgress ToJobProgress(const EngineProgress &progress)
{
    return JobProgress{progress.total, progress.current, progress.position_us, progress.duration_us, progress.frames};
}

// One job's stop as the probe and the rewrite read it: raised by the job's
// stop token.
class StopFlag {
public:
    explicit StopFlag(const std::stop_token &stop)
        : m_raised(stop.stop_requested()), m_callback(stop, [this] { m_raised.store(true); })
    {
    }
    bool raised() const { return m_raised.load(std::memory_order_relaxed); }
    const std::atomic<bool> *flag() const { return &m_raised; }

private:
    std::atomic<bool> m_raised;
    std::stop_callback<std::function<void()>> m_callback;
};

// The engine's run of a job, stopped by the job's stop.
EngineRunResult RunEngineForJob(int kind, const std::string &input, const std::string &temporary, bool coverArt,
                                VideoSize size, EncodeThreads threads, const JobControl &control)
{
    const std::vector<std::string> args = JobArgumentVector(kind, input, temporary, coverArt, size, threads);
    std::string replay;
    for (const std::string &entry : args) replay += (replay.empty() ? "" : " ") + entry;
    av_log(nullptr, AV_LOG_VERBOSE, "Engine run: %s\n", replay.c_str());
    EngineRun run;
    // The tests of whole programs hold a job at a frame (VELMORA_TEST_HOLD).
    TestHold hold = TestHold::FromEnvironment();
    if (control.progress || hold.active()) {
        run.progress_sink = [&control, &hold, &run](const EngineProgress &progress) {
            hold.Step(progress.frames, [&run] { return run.StopRequested(); });
            // The end of the engine run is no step of the job, which goes on.
            if (control.progress && !progress.done) control.progress(ToJobProgress(progress));
        };
    }
    run.log_sink = control.log;
    const std::stop_callback stop(control.stop, [&run] { run.RequestStop(); });
    return RunEngine(run, args, EngineRunOptions{});
}

// The reason of a failed engine run for the log: its first error in its own
// words.
std::string EngineFailureReason(const EngineRunResult &run)
{
    const std::string code = "engine exit code " + std::to_string(run.code);
    if (run.code == 69) {
        return "Too much of the input could not be decoded (" + code + ")" +
               (run.reason.empty() ? "." : ": " + run.reason);
    }
    if (run.reason.empty()) return "The conversion failed (" + code + ").";
    return run.reason;
}

// A library line without the "function(): " in front that some callers
// put there.
std::string WithoutFunctionName(const std::string &line)
{
    const size_t call = line.find("(): ");
    if (call == std::string::npos || call == 0) return line;
    for (size_t i = 0; i < call; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (!std::isalnum(c) && c != '_') return line;
    }
    return line.substr(call + 4);
}

// The system error of a failed run: where the run recorded one, else (a
// failure the engine did not place yet) the one its words name.
int EngineSystemError(const EngineRunResult &run, const std::string &detail)
{
    if (run.failure.error < 0 && run.failure.error > -4096) return AVUNERROR(run.failure.error);
    for (int error : {ENOSPC, EDQUOT, EFBIG, ENOMEM}) {
        const std::string text = SystemErrorText(error);
        if (detail.size() >= text.size() && detail.compare(detail.size() - text.size(), text.size(), text) == 0)
            return error;
    }
    return 0;
}

// The code of a failed engine run. The engine writes the temporary file
// alone, so a full disk is the temporary folder's.
JobProblem EngineProblem(const EngineRunResult &run, const std::string &temporaryFolder)
{
    const std::string reason = EngineFailureReason(run);
    const std::string detail = WithoutFunctionName(run.failure.detail.empty() ? run.reason : run.failure.detail);
    if (run.code == 69) return Problem(JobFailure::NothingReadable, {}, detail, reason);
    switch (EngineSystemError(run, detail)) {
    case ENOSPC:
    case EDQUOT:
        return Problem(JobFailure::DiskFullTemporary, temporaryFolder, detail, reason);
    case EFBIG:
        return Problem(JobFailure::FileSizeLimit, {}, detail, reason);
    case ENOMEM:
        return Problem(JobFailure::OutOfMemory, {}, detail, reason);
    default:
        return Problem(JobFailure::EngineError, {}, detail, reason);
    }
}

// The engine run, the checks and the rewrite; a failure in `problem`.
void ConvertAndPublish(const std::string &input, const std::string &target, const MediaProbe &probe,
                       const JobParams &params, const JobControl &control, const StopFlag &stop, JobResult &result,
                       JobProblem *problem)
{
    const PrivateDirectory directory(problem);
    if (directory.path().empty()) return;
    const std::string temporary = (fs::path(directory.path()) / JobTemporaryName(result.Kind)).string();

    const InputState before = StateOf(input);
    // A long video is encoded in segments beside each other, when its input
    // allows; else (and always for audio) in one run.
    SegmentedVideo segmented;
    if (result.Kind == MediaKindVideo)
        segmented = EncodeVideoInSegments(input, temporary, probe, params, control, stop.flag());
    EngineRunResult run;
    if (segmented.done) {
        run = segmented.run;
        run.read_span_us = segmented.read_span_us;
    } else {
        const EncodeThreads threads = result.Kind == MediaKindVideo
                                          ? VideoJobThreads(probe.width, probe.height, params.Size, params.Cores)
                                          : EncodeThreads{};
        run = RunEngineForJob(result.Kind, input, temporary, probe.coverArt, params.Size, threads, control);
    }
    if (stop.raised() || run.stopped) return; // the stop is the reason
    if (segmented.problem) {
        Failed(problem, std::move(segmented.problem));
        return;
    }
    if (run.code == 0 && result.Kind == MediaKindVideo) result.Segments = segmented.done ? segmented.segments : 1;
    if (run.code != 0) {
        // An input that went away after the probe is the reason, whatever
        // the engine made of its absence.
        std::error_code error;
        const bool gone = !fs::exists(fs::symlink_status(input, error));
        Failed(problem, gone ? Problem(JobFailure::InputNotFound, input, {}, "The input was not found.")
                             : EngineProblem(run, fs::path(directory.path()).parent_path().string()));
        return;
    }
    JobProblem checked = CheckJobResult(temporary, probe);
    if (!checked) checked = CheckResultLength(temporary, probe, run.read_span_us);
    if (!checked && ChangedInPlace(before, StateOf(input))) {
        checked = Problem(JobFailure::InputChanged, input, {},
                          "The input was changed while it was being converted; its result would not match it.");
    }
    if (checked) {
        Failed(problem, std::move(checked));
        return;
    }
    if (PublishJobResult(temporary, target, problem, stop.flag(), params.ReplaceExisting)) result.FinalPath = target;
}

// The target's checks and the conversion, once the probe gave a verdict.
void ConvertChecked(const JobParams &params, const std::string &input, const MediaProbe &probe,
                    const JobControl &control, const StopFlag &stop, JobResult &result, JobProblem *problem)
{
    JobParams checked = params;
    checked.InputPath = input;
    const std::string target = JobFinalPath(result.Kind, params.OutputFolder, params.OutputBaseName);
    std::error_code error;
    if (JobProblem refused = CheckJobTarget(checked, result.Kind)) {
        Failed(problem, std::move(refused));
    } else if (!params.ReplaceExisting && fs::exists(fs::symlink_status(target, error))) {
        Failed(problem, Problem(JobFailure::TargetExists, target, {},
                                "The output " + target + " exists already and is kept."));
    } else {
        ConvertAndPublish(input, target, probe, params, control, stop, result, problem);
    }
}

// One job on the calling thread.
JobResult RunJob(const JobParams &params, const JobControl &control)
{
    // What the job, its probe and its engine run log goes where its owner
    // said; never to an engine run that goes on beside it.
    const ThreadLogRoute route(control.log);
    const StopFlag stop(control.stop);
    JobResult result;
    JobProblem problem;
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
    if (!stop.raised()) probe = ProbeMedia(input.c_str(), stop.flag());
    result.Kind = probe.kind;
    bool unrecognised = false;
    if (!stop.raised()) {
        if (result.Kind != MediaKindVideo && result.Kind != MediaKindAudio) {
            Failed(&problem, ProbeJobProblem(probe, input));
            // A file that is there but holds nothing to convert; a missing
            // or unreadable one is a failure like any other.
            unrecognised = problem.failure != JobFailure::InputNotFound &&
                           problem.failure != JobFailure::InputUnreadable;
        } else {
            ConvertChecked(params, input, probe, control, stop, result, &problem);
        }
    }
    // A stop wins over whatever the stages made of it: no final file then.
    if (stop.raised() && !result.FinalPath.empty()) {
        // The result is already in place: the stop came too late to matter.
    } else if (stop.raised()) {
        result.Cancelled = true;
        unrecognised = false;
        problem = Problem(JobFailure::Stopped, {}, {}, "Stopped.");
    }
    if (result.FinalPath.empty()) {
        result.Failure = problem.failure;
        result.FailurePath = problem.path;
        result.FailureDetail = problem.detail;
        result.Reason = problem.reason;
    }
    const bool done = !result.FinalPath.empty();
    if (unrecognised) {
        result.StatusMessage = kStatusUnrecognised;
    } else if (result.Kind == MediaKindAudio) {
        result.StatusMessage = done ? kStatusM4aDone : kStatusM4aFailed;
    } else {
        result.StatusMessage = done ? kStatusMp4Done : kStatusMp4Failed;
    }
    return result;
}

} // namespace

JobResult RunConversionJob(const JobParams &params, const JobControl &control)
{
    return RunJob(params, control);
}

JobResult RunConversionJob(const JobParams &params)
{
    return RunConversionJob(params, JobControl{});
}

// ---------------------------------------------------------------------------
// Progress relay
// ---------------------------------------------------------------------------

void RelayProgress(ProgressBarTarget &target, const std::stop_token &stop, const std::function<JobProgress()> &read,
                   const std::function<bool()> &full)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    int lastRange = -1;
    int lastPosition = -1;
    JobProgress seen; // the job's engine run as last seen
    while (!stop.stop_requested()) {
        const JobProgress progress = read();
        if (progress.total > 0) {
            if (progress.total != lastRange) {
                target.setRange(0, progress.total);
                lastRange = progress.total;
            }
            if (progress.current != lastPosition) {
                target.setPos(progress.current);
                lastPosition = progress.current;
            }
            seen = progress;
        }
        target.progressTick(seen);
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(80), [] { return false; });
    }
    if (!full || !full()) return;
    const int range = lastRange > 0 ? lastRange : 1;
    if (range != lastRange) target.setRange(0, range);
    target.setPos(range);
}

// ---------------------------------------------------------------------------
// CConvertThread
// ---------------------------------------------------------------------------

CConvertThread::CConvertThread(JobParams params, std::function<void(const JobResult &)> finished,
                               ProgressBarTarget *progress)
    : CConvertThread(std::move(params), std::move(finished), progress, JobControl{})
{
}

CConvertThread::CConvertThread(JobParams params, std::function<void(const JobResult &)> finished,
                               ProgressBarTarget *progress, JobControl control)
    : m_params(std::move(params)), m_onFinished(std::move(finished)), m_progress(progress),
      m_ownerStop(control.stop, [this] { m_stop.request_stop(); })
{
    m_control.log = std::move(control.log);
    m_control.stop = m_stop.get_token();
    // The relay reads what the job's steps report.
    m_control.progress = [this, owner = std::move(control.progress)](const JobProgress &progress) {
        {
            std::lock_guard<std::mutex> lock(m_progressLock);
            m_lastProgress = progress;
        }
        if (owner) owner(progress);
    };
    if (m_progress) {
        // m_result is written before the stop is requested, and a request
        // that is seen is ordered after it.
        m_relay = std::jthread([this](const std::stop_token &stop) {
            RelayProgress(
                *m_progress, stop,
                [this] {
                    std::lock_guard<std::mutex> lock(m_progressLock);
                    return m_lastProgress;
                },
                [this] { return m_result.Succeeded(); });
        });
    }
    m_thread = std::jthread([this] { run(); });
}

CConvertThread::~CConvertThread()
{
    if (m_thread.joinable() && !finished()) requestStop();
    join();
}

void CConvertThread::requestStop()
{
    m_stop.request_stop();
}

void CConvertThread::join()
{
    if (m_thread.joinable()) m_thread.join();
}

void CConvertThread::run()
{
    m_result = RunJob(m_params, m_control);
    // The relay's last call comes before the notice.
    if (m_relay.joinable()) {
        m_relay.request_stop();
        m_relay.join();
    }
    if (m_onFinished) m_onFinished(m_result);
    m_finished.store(true, std::memory_order_release);
}
