// The conversion job: the state shared by the dialog, the workers and the
// engine, the job itself and the three workers that run it.
//
// One job at a time. The owner (dialog or the convert front door) fills the
// shared strings, then starts a CProgressThread and a CConvertThread and
// posts one message to each. The job worker probes the input, runs the
// engine on a CSubThread into a private temporary directory, moves the
// result to OutputFolder/OutputBaseName.mp4 (or .m4a) with the index first,
// sets StatusMessage and calls the finish notice. No Qt here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Shared job state. The strings are UTF-8 (on Linux a path is its bytes) and
// are written by the owner before it starts the workers, read afterwards.
// ---------------------------------------------------------------------------
extern std::string StatusMessage;  // result text of the last job (one of the texts below)
extern std::string InputPath;      // full path of the chosen input file
extern std::string OutputFolder;   // folder chosen for the result
extern std::string OutputBaseName; // name of the result without extension; must not leave the folder
extern std::atomic<int32_t> JobMediaKind; // probe verdict of the current job: 2 video, 1 audio only, 0 neither, -1 unreadable

// Full path of the current job's temporary file, inside a private directory
// made by the job (empty when no job is running an engine).
extern std::string JobTemporaryPath;

// Incremented (release) by RunConversionJob once StatusMessage is final,
// just before the finish notice. The progress relay stops when it moves.
extern std::atomic<uint32_t> JobsFinished;

// The five status texts.
inline constexpr const char *kStatusMp4Done = "生成mp4文件成功";
inline constexpr const char *kStatusMp4Failed = "生成mp4文件失败";
inline constexpr const char *kStatusM4aDone = "生成m4a文件成功";
inline constexpr const char *kStatusM4aFailed = "生成m4a文件失败";
inline constexpr const char *kStatusUnrecognised = "输入文件无法识别";

// Worker messages (a worker does the one task its message names).
inline constexpr int MSG_RUN_JOB = 1025;      // CConvertThread: RunConversionJob
inline constexpr int MSG_JOB_FINISHED = 1026; // (the finish notice; a callback here)
inline constexpr int MSG_RUN_PROGRESS = 1027; // CProgressThread: RelayProgress
inline constexpr int MSG_RUN_ENGINE = 1028;   // CSubThread: RunEngineTask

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

// Final name for a verdict: OutputFolder/OutputBaseName + ".mp4" (2) or
// ".m4a" (1); empty for any other verdict.
std::string JobFinalPath(int kind, const std::string &folder, const std::string &baseName);

// Temporary file name inside the job's private directory: "tmp_%d.mp4" or
// "tmp_%d.m4a" with the process id; empty for any other verdict.
std::string JobTemporaryName(int kind);

// The engine's argument vector for a verdict (entry 0 is "."): 18 entries for
// video, 14 for audio only; empty for any other verdict.
std::vector<std::string> JobArgumentVector(int kind, const std::string &input, const std::string &temporary);

// True when a typed base name stays inside the chosen folder: not empty, not
// "." or "..", no '/' and no NUL.
bool IsValidBaseName(const std::string &name);

// Moves a finished temporary file to target with the index first (through
// FastStartRewrite; when the index already stands first, the file itself is
// moved or copied beside target and renamed over it). True only when target
// now holds the complete result; on false target is as it was.
bool PublishJobResult(const std::string &temporary, const std::string &target);

// Returns the same bytes as a new string. Paths are bytes on Linux and the
// shell hands UTF-8 (QFile::encodeName), so nothing is replaced or lost.
std::string ToAnsiPath(const std::string &text);

// ---------------------------------------------------------------------------
// The three tasks.
// ---------------------------------------------------------------------------

// The job (job worker). Reads InputPath, OutputFolder, OutputBaseName; writes
// JobMediaKind and StatusMessage; never touches the target unless the new
// file is complete; removes its temporary directory. Calls the notice last.
void RunConversionJob(const std::function<void()> &finished = {});

// The engine run of the current job (engine worker): builds the vector for
// JobMediaKind from InputPath and the job's temporary path and runs the
// engine. Returns without a run for a verdict other than 1 or 2.
void RunEngineTask();

// Mirrors ProgressTotal/ProgressCurrent into the target about every 80 ms
// while this job's engine run is going; ends when JobsFinished moves away
// from jobsAtStart (or stop is raised) and then sends a full bar. Never
// writes the engine's counters.
void RelayProgress(ProgressBarTarget &target, uint32_t jobsAtStart, const std::atomic<bool> &stop);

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
    virtual void run() = 0;

private:
    const int m_message;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
};

// Runs RunConversionJob on MSG_RUN_JOB; `finished` is called on the worker
// thread at the very end (the dialog turns it into a queued call).
class CConvertThread : public CWorkerThread {
public:
    explicit CConvertThread(std::function<void()> finished = {});
    ~CConvertThread() override;

protected:
    void run() override;

private:
    std::function<void()> m_finished;
};

// Runs RunEngineTask on MSG_RUN_ENGINE. Started by the job only.
class CSubThread : public CWorkerThread {
public:
    CSubThread();
    ~CSubThread() override;

protected:
    void run() override;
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
