// The conversion job: its parameters and result, the job itself, the way to
// stop it, and CConvertThread, which runs one job on a thread of its own and
// relays its progress.
//
// A job shares nothing with another job or probe of the process: its stop,
// progress and log are its own (JobControl); its engine runs wait while
// another job's run of the process runs. A long video is encoded in
// segments, engine runs beside each other on threads of the job
// (job/segmented.h), joined into the result before the checks. The owner (the dialog, or
// velmora-convert) fills a JobParams and starts a CConvertThread (or calls
// RunConversionJob on a thread of its own). The job probes the input, runs the engine into a
// private temporary directory, checks what the run wrote against what the
// probe found, moves the result to OutputFolder/OutputBaseName.mp4 (or .m4a)
// with the index first and hands back a JobResult. No Qt here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job/failure.h"
#include "job/probe.h"
#include "job/threads.h"

// The picture width of a video result. The height follows the picture's
// aspect ratio and is rounded to an even number.
enum class VideoSize {
    Width480,  // 480 pixels wide, whatever the source's width (the default)
    Width720,  // 720 pixels wide, or the source's width when it is narrower
    Width1080, // 1080 pixels wide, or the source's width when it is narrower
    Source,    // the source's width
};

// The names the command line and the settings use: "480", "720", "1080",
// "source".
const char *VideoSizeName(VideoSize size);
// The size named `name` (one of VideoSizeName's); false for any other text.
bool ParseVideoSize(const std::string &name, VideoSize *size);

// What one job converts and where the result goes. The strings are UTF-8 (on
// Linux a path is its bytes).
struct JobParams {
    std::string InputPath;       // the input file
    std::string OutputFolder;    // folder for the result
    std::string OutputBaseName;  // result name without extension; must not leave the folder
    bool ReplaceExisting = true; // false: a file under the result's name, there before the job or
                                 // appearing while it runs, is kept and the job fails naming it

    // The picture width of a video result.
    VideoSize Size = VideoSize::Width480;

    // How a video result is split for encoding. 0: chosen from the input's
    // length and the cores the job may use (short inputs stay serial); > 0:
    // segments of this many output frames whatever the length (tests split
    // short inputs so); < 0: one serial run. Inputs whose timeline cannot
    // be trusted to seek in stay serial whatever this says.
    int64_t SegmentFrames = 0;
    // The processors the job may keep busy; 0: the ones the process may run
    // on (sched_getaffinity, so taskset, cgroups and Slurm allocations
    // count). A batch with N workers gives each its share.
    unsigned Cores = 0;
};

// How one job ended.
struct JobResult {
    MediaKind Kind = MediaKindUnreadable; // the probe's verdict (unreadable when stopped before it)
    std::string StatusMessage;            // one of the five status texts below
    std::string FinalPath;                // the written file on success, else empty
    JobFailure Failure = JobFailure::None; // why it failed (None on success); the front ends word it
    std::string FailurePath;               // the file or folder the failure concerns, empty when none
    std::string FailureDetail;             // the system's or the libraries' words, empty when none
    std::string Reason;                    // the failure in English, one line for the log (empty on success)
    bool Cancelled = false;                // the job was stopped through its stop (Failure is Stopped)
    int Segments = 0;                      // video segments encoded (1: serial; 0: no video encoded)
    bool Succeeded() const;
};

// The five status texts. A stopped job gets the failure text of its verdict,
// kStatusMp4Failed while the verdict is not known yet; an input that is
// missing or cannot be read gets that too, kStatusUnrecognised being for a
// file that holds nothing to convert.
inline constexpr const char *kStatusMp4Done = "生成mp4文件成功";
inline constexpr const char *kStatusMp4Failed = "生成mp4文件失败";
inline constexpr const char *kStatusM4aDone = "生成m4a文件成功";
inline constexpr const char *kStatusM4aFailed = "生成m4a文件失败";
inline constexpr const char *kStatusUnrecognised = "输入文件无法识别";

// One look at a running job's progress.
struct JobProgress {
    int32_t total = 0;       // the engine's scale: 0 before it reports, 30000 while it runs
    int32_t current = 0;     // position on that scale
    int64_t position_us = 0; // media time converted so far (microseconds), 0 when unknown
    int64_t duration_us = 0; // the input's duration (microseconds), 0 when unknown
    int64_t frames = 0;      // audio and video frames (packets) written to the result so far
};

// What the owner of a job sees and steers while it runs. The callbacks come
// one at a time: from the job's thread, or (a video encoded in segments)
// from the threads of its engine runs, the progress then summed over them.
struct JobControl {
    // A stop request ends the job (probe, engine run, publishing). A
    // program's signal handler cannot request it (that is not
    // async-signal-safe): it wakes a thread of the program that does
    // (velmora-convert), or the event loop (the dialog).
    std::stop_token stop;
    // The job's progress, at every engine progress step (at least once per
    // frame written; frames and position summed over a segmented encode's
    // runs); it may block, the job waits in it (tests hold a job at a frame
    // this way: every run of the job then waits at its next step). One that
    // blocks must return soon after a stop.
    std::function<void(const JobProgress &)> progress;
    // The job's log lines (probe, engine, job), with their level; null: the
    // process log.
    std::function<void(int level, const std::string &line)> log;
};

// One job from start to end on the calling thread: probe (abandoned by the
// job's stop), the target's checks (CheckJobTarget, and an existing file
// when it is not to be replaced), engine run into a private temporary
// folder, the check of the run's result against the probe, fast-start
// rewrite into OutputFolder, clean-up. Every failure gives its code, path
// and detail: the probe's, the target's, the engine run's recorded failure
// (a full disk there is the temporary folder's, one while publishing the
// output folder's), the check's or the publishing's. Everything the job
// logs goes to control.log (null: the process log). A stop at any moment
// (control.stop): failure text, Failure Stopped,
// Cancelled=true, no final file, no temporary folder, an existing target
// byte-identical.
JobResult RunConversionJob(const JobParams &params, const JobControl &control);
// The same with no stop and no sinks.
JobResult RunConversionJob(const JobParams &params);

// Where the progress relay sends what it sees. Every call comes from the
// relay's thread, never two at once; an implementation that draws on
// another thread hands the values over (e.g. a queued call).
class ProgressBarTarget {
public:
    virtual ~ProgressBarTarget() = default;
    // The range 0..highest of the engine's scale, when it changes.
    virtual void setRange(int lowest, int highest) = 0;
    // The position on that range, when it moves.
    virtual void setPos(int position) = 0;
    // Every pass of the relay (about every 80 ms, moved or not), after
    // setRange/setPos, with this job's engine run as last seen. For displays
    // that show more than a bar (speed, times).
    virtual void progressTick(const JobProgress & /*progress*/) {}
};

// ---------------------------------------------------------------------------
// The job's pieces, usable on their own (tests, the dialog, velmora-convert).
// ---------------------------------------------------------------------------

// Final name for a verdict: folder/baseName + ".mp4" (2) or ".m4a" (1);
// empty for any other verdict.
std::string JobFinalPath(int kind, const std::string &folder, const std::string &baseName);

// Temporary file name inside the job's private directory: "tmp_%d.mp4" or
// "tmp_%d.m4a" with the process id; empty for any other verdict.
std::string JobTemporaryName(int kind);

// The scale filter of a video result of `size`: the width (never above the
// source's, except for Width480) rounded down to an even number, the height
// following the aspect ratio, even.
std::string VideoScaleFilter(VideoSize size);

// The picture VideoScaleFilter(size) makes of a source picture of
// sourceWidth x sourceHeight (width, height).
std::pair<int, int> VideoPictureSize(VideoSize size, int sourceWidth, int sourceHeight);

// The threads a video result of `size` from a source picture of
// sourceWidth x sourceHeight gets on `cores` processors (0: UsableCores()):
// ChooseEncodeThreads for the picture VideoPictureSize gives.
EncodeThreads VideoJobThreads(int sourceWidth, int sourceHeight, VideoSize size, unsigned cores);

// The engine's argument vector for a verdict (entry 0 is "."); empty for any
// other verdict. Audio only keeps a JPEG or PNG cover (coverArt) as the
// M4A's cover art and otherwise leaves pictures out; `size` sets the
// picture width of a video result. A count of `threads` above 0 is given
// to the video decoder, the encoder and the filter graph; 0 leaves the
// choice to the codecs.
std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary,
                                           bool coverArt = false, VideoSize size = VideoSize::Width480,
                                           EncodeThreads threads = {});

// True when a typed base name stays inside the chosen folder and prints on
// one line: not empty, not "." or "..", no '/', no NUL and no other control
// character (bytes 1-31 and 127).
bool IsValidBaseName(const std::string &name);

// Why the job would refuse to write params' result for a verdict of 1 or 2,
// or empty when it would write it. Checked before any engine run, in this
// order: the name (IsValidBaseName), the folder (exists, is a folder, a
// partial file can really be created and removed in it), the name's length in that folder, and the result being the input
// itself (same device and inode). Whether a file of that name exists is not
// part of it: the dialog asks before replacing, the job refuses unless
// ReplaceExisting. The dialog calls this before its replace question.
// The code says which: BadName, OutputFolderMissing, OutputNotFolder,
// OutputIsInput, NameTooLong, OutputFolderReadOnly, DiskFullOutput,
// OutputFolderNotWritable (NotMedia for another verdict).
JobProblem CheckJobTarget(const JobParams &params, int kind);
// Its English reason alone, empty when it would write the result.
std::string JobTargetProblem(const JobParams &params, int kind);

// The failure of a probe that gave no verdict, or the verdict "neither",
// for `input`: InputNotFound, InputUnreadable, InputIsFolder,
// InputNotRegular, NotMedia or Stopped.
JobProblem ProbeJobProblem(const MediaProbe &probe, const std::string &input);

// Why the finished temporary result must not be published, or empty when it
// holds what the probe promised: a video stream with frames for a video
// input, an audio stream with samples for an input with audio. A stream that
// lasts no time holds nothing. The code: ResultUnreadable, NothingReadable
// (no frame at all) or ResultIncomplete (detail "video" or "audio").
JobProblem CheckJobResult(const std::string &temporary, const MediaProbe &probe);

// Seconds a result may last beyond what its input holds, at least (more for
// long inputs: 5 % of their length).
inline constexpr double kResultLengthMargin = 0.5;

// Why the finished temporary result lasts longer than its input can
// justify (ResultTooLong), or nothing. What the input holds is what the
// run read of it (readSpanUs, EngineRunResult::read_span_us), else the
// probe's longest stream; unknown lengths are not checked.
JobProblem CheckResultLength(const std::string &temporary, const MediaProbe &probe, int64_t readSpanUs);

// Moves a finished temporary file to target with the index first (through
// FastStartRewriteFile; when the index already stands first, the file itself
// is moved, or copied beside target and moved into place). Unless `replace`,
// a file under target's name is never replaced, also one that appeared a
// moment before (renameat2 with RENAME_NOREPLACE, or link and unlink where
// the file system lacks it). True only when target now holds the complete
// result; on false target is as it was and `problem` (when given and not
// set yet) says why: TargetAppeared, Stopped, DiskFullOutput, FileSizeLimit,
// OutputFolderReadOnly, OutputFolderNotWritable or WriteFailed. A raised
// `cancel` flag stops it between copied blocks.
bool PublishJobResult(const std::string &temporary, const std::string &target, JobProblem *problem = nullptr,
                      const std::atomic<bool> *cancel = nullptr, bool replace = true);

// Mirrors a job's progress, as `read` gives it (any thread), into `target`
// about every 80 ms until `stop` is requested; then, when `full` (if given)
// says so, a full bar. Nothing is shown before the job's engine run reports
// (total 0).
void RelayProgress(ProgressBarTarget &target, const std::stop_token &stop, const std::function<JobProgress()> &read,
                   const std::function<bool()> &full = {});

// ---------------------------------------------------------------------------
// CConvertThread: one job on a thread of its own, with its progress relay.
// ---------------------------------------------------------------------------
class CConvertThread {
public:
    // Starts the job on its thread and, when `progress` is given, a relay
    // into it, which ends with a full bar when the job succeeded. At the very end, on the job's
    // thread, after the relay's last call: `finished` with the result (the
    // dialog turns it into a queued call).
    explicit CConvertThread(JobParams params, std::function<void(const JobResult &)> finished = {},
                            ProgressBarTarget *progress = nullptr);
    // The same, with the job's progress and log sinks; a stop requested
    // through control.stop (when it can be) stops the job too.
    CConvertThread(JobParams params, std::function<void(const JobResult &)> finished, ProgressBarTarget *progress,
                   JobControl control);
    // Stops the job if it still runs (requestStop) and waits for its clean-up.
    ~CConvertThread();
    CConvertThread(const CConvertThread &) = delete;
    CConvertThread &operator=(const CConvertThread &) = delete;

    // Requests the stop of this job; thread-safe, not async-signal-safe (a
    // signal handler wakes a thread that calls it). A request made before
    // the job got going is kept.
    void requestStop();

    // Waits for the job's end (the `finished` call included); then result()
    // is valid. Call it from the owner's thread.
    void join();
    // The job has ended (its `finished` call included).
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    // The job's result; valid once finished().
    const JobResult &result() const { return m_result; }

private:
    void run();

    const JobParams m_params;
    const std::function<void(const JobResult &)> m_onFinished;
    ProgressBarTarget *const m_progress;
    std::stop_source m_stop;                                // the job's stop
    std::stop_callback<std::function<void()>> m_ownerStop; // the owner's stop token, into m_stop
    JobControl m_control;                                   // the sinks, with m_stop's token
    std::mutex m_progressLock;
    JobProgress m_lastProgress; // under m_progressLock: what the relay shows
    JobResult m_result;
    std::atomic<bool> m_finished{false};
    std::jthread m_relay;  // joined by the job's thread before `finished`
    std::jthread m_thread; // declared last: the first to be joined
};
