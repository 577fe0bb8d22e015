// The conversion job: its parameters and result, the job itself, the way to
// stop it and the three workers that run it.
//
// One job at a time per process. The owner (dialog or the convert front door)
// fills a JobParams and runs RunConversionJob, usually on a CConvertThread,
// with a CProgressThread relaying the engine's progress. The job probes the
// input, runs the engine on a CSubThread into a private temporary directory,
// moves the result to OutputFolder/OutputBaseName.mp4 (or .m4a) with the
// index first and hands back a JobResult. No Qt here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job/probe.h"

// What one job converts and where the result goes. The strings are UTF-8 (on
// Linux a path is its bytes).
struct JobParams {
    std::string InputPath;       // the input file
    std::string OutputFolder;    // folder for the result
    std::string OutputBaseName;  // result name without extension; must not leave the folder
    bool ReplaceExisting = true; // false: an existing target is left alone and the job fails with that reason
};

// How one job ended.
struct JobResult {
    MediaKind Kind = MediaKindUnreadable; // the probe's verdict (unreadable when stopped before it)
    std::string StatusMessage;            // one of the five status texts below
    std::string FinalPath;                // the written file on success, else empty
    std::string Reason;                   // why it failed, one line for people (empty on success)
    bool Cancelled = false;               // the job was stopped through CancelJob()
    bool Succeeded() const;
};

// The five status texts. A stopped job gets the failure text of its verdict,
// kStatusMp4Failed while the verdict is not known yet.
inline constexpr const char *kStatusMp4Done = "生成mp4文件成功";
inline constexpr const char *kStatusMp4Failed = "生成mp4文件失败";
inline constexpr const char *kStatusM4aDone = "生成m4a文件成功";
inline constexpr const char *kStatusM4aFailed = "生成m4a文件失败";
inline constexpr const char *kStatusUnrecognised = "输入文件无法识别";

// One job from start to end on the calling thread. Clears the cancel flag at
// its start, then: probe (with an interrupt callback reading the flag),
// engine run into a private temporary folder, fast-start rewrite into
// OutputFolder, clean-up. A stop at any moment: failure text,
// Cancelled=true, no final file, no temporary folder, an existing target
// byte-identical. Progress goes through ReadEngineProgress (RelayProgress
// shows it).
JobResult RunConversionJob(const JobParams &params);

// Requests the stop of the current job of this process. Thread-safe and
// async-signal-safe (one atomic store): the command line's SIGINT/SIGTERM
// handler, the dialog's Stop button and closing the window all call it. The
// flag stays raised until the next job starts (RunConversionJob, or the post
// of a CConvertThread, which clears it on the owner's thread so that a stop
// requested before its worker runs is kept).
void CancelJob();
bool JobCancelRequested();

// Where the progress relay sends range and position. Implemented by the
// dialog; both calls come from the progress worker's thread, so an
// implementation must hand them to its own thread (queued call).
class ProgressBarTarget {
public:
    virtual ~ProgressBarTarget() = default;
    virtual void setRange(int lowest, int highest) = 0;
    virtual void setPos(int position) = 0;
};

// ---------------------------------------------------------------------------
// The job's pieces, usable on their own (tests, the convert front door).
// ---------------------------------------------------------------------------

// Final name for a verdict: folder/baseName + ".mp4" (2) or ".m4a" (1);
// empty for any other verdict.
std::string JobFinalPath(int kind, const std::string &folder, const std::string &baseName);

// Temporary file name inside the job's private directory: "tmp_%d.mp4" or
// "tmp_%d.m4a" with the process id; empty for any other verdict.
std::string JobTemporaryName(int kind);

// The engine's argument vector for a verdict (entry 0 is "."); empty for any
// other verdict. Audio only keeps a JPEG or PNG cover (coverArt) as the
// M4A's cover art and otherwise leaves pictures out.
std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary,
                                           bool coverArt = false);

// True when a typed base name stays inside the chosen folder: not empty, not
// "." or "..", no '/' and no NUL.
bool IsValidBaseName(const std::string &name);

// Moves a finished temporary file to target with the index first (through
// FastStartRewriteFile; when the index already stands first, the file itself
// is moved, or copied beside target and renamed over it). True only when
// target now holds the complete result; on false target is as it was and
// `reason` (when given) says why. A raised `cancel` flag stops it between
// copied blocks.
bool PublishJobResult(const std::string &temporary, const std::string &target, std::string *reason = nullptr,
                      const std::atomic<bool> *cancel = nullptr);

// ---------------------------------------------------------------------------
// The tasks of the workers.
// ---------------------------------------------------------------------------

// The engine run of a job (engine worker): builds the vector for the verdict
// from input and temporary and runs the engine, stopped by the job's cancel
// flag. Returns the run's exit code; 1 without a run for a verdict other
// than 1 or 2.
int RunEngineTask(int kind, const std::string &input, const std::string &temporary, bool coverArt = false);

// Incremented (release) by every job once its result is final, just before
// the finish notice. The progress relay stops when it moves.
extern std::atomic<uint32_t> JobsFinished;

// Mirrors the engine's progress (ReadEngineProgress) into the target about
// every 80 ms while this job's engine run is going; ends when JobsFinished
// moves away from jobsAtStart (or stop is raised) and then sends a full bar.
void RelayProgress(ProgressBarTarget &target, uint32_t jobsAtStart, const std::atomic<bool> &stop);

// Worker messages (a worker does the one task its message names).
inline constexpr int MSG_RUN_JOB = 1025;      // CConvertThread: RunConversionJob
inline constexpr int MSG_RUN_PROGRESS = 1027; // CProgressThread: RelayProgress
inline constexpr int MSG_RUN_ENGINE = 1028;   // CSubThread: RunEngineTask

// ---------------------------------------------------------------------------
// Workers: one thread each, started by the first post() of its message; a
// second post or another message is ignored. The destructor joins (it never
// detaches), so destroy a worker only where waiting for its task is fine.
// ---------------------------------------------------------------------------
class CWorkerThread {
public:
    CWorkerThread(const CWorkerThread &) = delete;
    CWorkerThread &operator=(const CWorkerThread &) = delete;
    virtual ~CWorkerThread();

    void post(int message); // starts the task when message is this worker's
    void join();            // waits for the task (no-op if never started)
    bool finished() const;  // the task has returned

protected:
    explicit CWorkerThread(int message);
    // Called by post() on the posting thread just before the task starts.
    virtual void starting() {}
    virtual void run() = 0;

private:
    const int m_message;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
};

// Runs one job on MSG_RUN_JOB; `finished` is called on the worker thread at
// the very end with the job's result (the dialog turns it into a queued
// call). post() clears the cancel flag before the worker starts.
class CConvertThread : public CWorkerThread {
public:
    explicit CConvertThread(JobParams params, std::function<void(const JobResult &)> finished = {});
    ~CConvertThread() override;

    // The job's result; valid once finished().
    const JobResult &result() const { return m_result; }

protected:
    void starting() override;
    void run() override;

private:
    const JobParams m_params;
    std::function<void(const JobResult &)> m_finished;
    JobResult m_result;
};

// Runs RunEngineTask on MSG_RUN_ENGINE. Started by the job only.
class CSubThread : public CWorkerThread {
public:
    CSubThread(int kind, std::string input, std::string temporary, bool coverArt = false);
    ~CSubThread() override;

    // The run's exit code; valid once finished().
    int exitCode() const { return m_exitCode; }

protected:
    void run() override;

private:
    const int m_kind;
    const std::string m_input;
    const std::string m_temporary;
    const bool m_coverArt;
    int m_exitCode = 1;
};

// Runs RelayProgress on MSG_RUN_PROGRESS. Construct and post it before the
// CConvertThread of the same job is posted: it notes JobsFinished at
// construction. stop() ends the relay early (e.g. when the window closes).
class CProgressThread : public CWorkerThread {
public:
    explicit CProgressThread(ProgressBarTarget &target);
    ~CProgressThread() override; // joins; stops first unless the job has ended

    void stop();

protected:
    void run() override;

private:
    ProgressBarTarget &m_target;
    const uint32_t m_jobsAtStart;
    std::atomic<bool> m_stop{false};
};
