// The engine run's internals: the per-run state, the end of a run, the
// signals and the small services every stage uses.
//
// Conventions: routines return 0 or a positive value on success and a
// negative library error code (AVERROR) on failure; AVERROR(EAGAIN) and
// AVERROR_EOF are normal flow. Engine times are int64_t microseconds
// (AV_TIME_BASE_Q); AV_NOPTS_VALUE means "no value", INT64_MAX "no limit".
// A fatal condition ends the run through ExitEngine(), which never returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/libav.h"
#include "engine/logging.h"
#include "engine/options.h"
#include "engine/records.h"

// ===========================================================================
// core/lifecycle.cpp: entry, end of a run, signals, small services
// ===========================================================================

// Thrown by ExitEngine; only the run's entry (RunEngine) catches it, then
// runs the clean-up and publishes the run's end.
struct EngineExit {
    int code;
};

// ---------------------------------------------------------------------------
// The run handle's engine part
// ---------------------------------------------------------------------------

// What an EngineRun (engine.h) holds for the engine: its progress snapshot,
// its failure and its log. The snapshot is read on any thread
// (EngineRun::Progress), so it is kept under `mutex`; the failure is written
// by the run's own threads and read once the run is over.
struct EngineRunInternals {
    // The stop requests (EngineRun::RequestStop): how many, and the signal
    // of the last termination request (0: none, a stop without a signal).
    std::atomic<int32_t> stops{0};
    std::atomic<int32_t> signal{0};
    mutable std::mutex mutex;
    EngineProgress progress; // under mutex
    EngineFailure failure;   // under mutex while the run goes on
    RunLog log;              // where the run's messages go (logging.h)
};

// ---------------------------------------------------------------------------
// The run record
// ---------------------------------------------------------------------------

// Why the scheduling loop of a run stopped (core/loop.cpp).
enum class LoopStop : int32_t {
    Running = 0, // not stopped, or the loop never ran
    Finished,    // nothing left to read from any input
    OutputsDone, // no output stream needs more data (their limits were reached)
    Quit,        // "q" typed on the console
    Signal,      // a termination request
    Cancelled,   // the run's stop was requested without a signal (a job's stop)
    WriteFailed, // a packet could not be written (MuxWriteFailed)
    StepFailed,  // a step failed ("Error while filtering")
};

// Everything that lives for one engine run: its switches, its settings,
// its lists and counters. Every stage routine that touches any of it takes
// the record as its first parameter. ResetEngineRun, and nothing else, ends
// the previous run's record and starts a fresh one at the start of every
// run, so no counter, list, dictionary, packet, file or setting of one run
// is ever seen by the next (unless the caller keeps the settings:
// EngineRunOptions::keep_settings). The clean-up (EngineCleanup) frees what a
// run holds in the records' order; so does the destructor with whatever is
// still left.
struct EngineRunState {
    EngineRunState() = default;
    EngineRunState(const EngineRunState &) = delete;
    EngineRunState &operator=(const EngineRunState &) = delete;
    ~EngineRunState();

    // The run's switches, from its EngineRunOptions (engine.h). A record
    // that no front door set up belongs to no terminal: it never reads
    // standard input.
    int32_t StdinClosed = 1;     // 1: nothing reads standard input (answers see end of input, no keys)
    EngineRun *Handle = nullptr; // the caller's run object: stop, sinks, progress, failure; null outside a run
    bool Pipelined = true;       // video encoders may run on threads of their own
    bool Windowed = false;       // the video output encodes only Window (EngineRunOptions::window)
    EngineVideoWindow Window;

    // The values the option table's global rows and handlers write (options.h).
    EngineSettings Settings;

    // core/lifecycle.cpp
    int32_t QuietMode = 0;                     // leading "-d": log discarded, no keyboard commands
    // Frames decoded successfully and failed decoder calls in this run,
    // counted on the loop's thread and on the audio lanes'.
    std::atomic<uint64_t> FramesDecoded{0};
    std::atomic<uint64_t> DecodeErrors{0};
    int32_t FirstDecodeError = 0;              // the first failed decoder call's error (AVERROR), 0 for none
    std::string FirstDecodeErrorFile;          // the input it was reading
    int32_t DupFrames = 0;                     // video frames duplicated by frame-rate control
    int32_t DropFrames = 0;                    // video frames dropped by frame-rate control
    int64_t ReadSpan = 0;                      // the longest audio or video stretch read (microseconds, gaps closed)
    std::atomic<int32_t> TranscodeInitDone{0}; // 1 once the transcode set-up finished
    int32_t StoredReturnCode = 0;              // 1 after a failed packet write
    int32_t BenchmarkLastTime = 0;             // user CPU time (us, low 32 bits) of the last benchmark point

    // setup/records.cpp: the lists own their records, in creation order; a
    // slot may be null when a run ended between growing a list and filling
    // the slot.
    std::vector<std::unique_ptr<InputFile>> InputFiles;
    std::vector<std::unique_ptr<InputStream>> InputStreams;
    std::vector<std::unique_ptr<OutputFile>> OutputFiles;
    std::vector<std::unique_ptr<OutputStream>> OutputStreams;
    std::vector<std::unique_ptr<FilterGraph>> FilterGraphs;
    // setup/output_files.cpp: the regular files the outputs write, removed
    // when the run fails.
    std::vector<CreatedOutput> CreatedOutputs;
    // Set by complex graphs and input set-up: an output that needs streams
    // may be opened. Per run, so an earlier run's input cannot let a later
    // run open an output that needs streams it does not have.
    int InputStreamsPossible = 0;

    // options/option_model.cpp: library options collected until the next
    // file group closes (FinishGroup hands them to the group).
    DictionaryPtr PendingCodecOptions;
    DictionaryPtr PendingFormatOptions;
    DictionaryPtr PendingResampleOptions;
    DictionaryPtr PendingScalerOptions;
    DictionaryPtr PendingResamplerOptions;

    // Names given by this run's command line (av_malloc'd texts).
    MemoryPtr<char> VideoStatsFileName; // "-vstats" / "-vstats_file", null when unset
    MemoryPtr<char> SdpFileName;        // "-sdp_file", null when not given

    // setup/output_streams.cpp: two-pass log names already given to a stream.
    std::set<std::string> PassLogNames;

    // core/loop.cpp
    LoopStop StopReason = LoopStop::Running; // why the scheduling loop ended
    PacketPtr ReadPacket;                    // the packet every read goes into
    int64_t LastKeyCheck = 0;                // time of the last keyboard poll

    // core/mux.cpp: 1 once a packet failed to be written; later writes do
    // nothing and the loop stops. The first failure wins.
    int32_t MuxWriteFailed = 0;
    PacketPtr FilteredPacket; // bitstream filter output
    PacketPtr CopyPacket;     // stream copy output

    // core/encode.cpp
    std::vector<PacketPtr> EncodedPackets;   // what an encoder returned for one frame
    PacketPtr SubtitlePacket;                // encoded subtitle
    MemoryPtr<uint8_t> SubtitleOutputBuffer; // encoded-subtitle buffer

    // core/progress.cpp
    IOContextPtr ProgressOutput;  // "-progress" destination
    int64_t LastReportTime = -1;  // time of the last periodic status line, -1 before it
    int32_t QpHistogram[52] = {}; // how often each rounded quantiser 0..51 was seen (-qphist)
    FilePtr VstatsFile;           // the "-vstats" file, opened on the first statistics line
};

// The entry of a run on `run`: resets the record (ResetEngineRun with
// options), runs EngineMain, and whichever way the run ends (EngineExit, or
// an unexpected exception as code 1) ends it through EndEngineRun. Returns
// how it ended. RunEngine(handle, args, options) (engine.h) runs on a record
// of its own; tests pass one of theirs to look at it afterwards. Two runs
// never overlap. Without a handle: a run object of its own, with no stop,
// no sinks.
EngineRunResult RunEngine(EngineRunState &run, const std::vector<std::string> &args, const EngineRunOptions &options);
// The same on `run` for the caller's run object `handle`.
EngineRunResult RunEngine(EngineRunState &run, EngineRun &handle, const std::vector<std::string> &args,
                          const EngineRunOptions &options);

// Steps 2 onwards of a run: early scan, libraries, banner, files opened, transcode, final checks. Never returns: every run ends in
// ExitEngine.
[[noreturn]] void EngineMain(EngineRunState &run, int count, char **vector);

// Ends the run: throws EngineExit{code}, which only the run's entry
// catches. Callable from any stage; nothing after the call runs.
[[noreturn]] void ExitEngine(int code);

// The end of every run, run by the entry after EngineExit: the clean-up
// (EngineCleanup; a fatal end inside it replaces code), then the run's end
// is published in its handle's progress (total = current = 1, done) and
// its progress sink gets that last step. Returns the code the run ends with.
int EndEngineRun(EngineRunState &run, int code);

// Ends the previous run's record (releasing its records in the usual order,
// not the lists' destruction order) and starts a fresh one with options'
// switches, and with the starting settings unless options.keep_settings.
// The only reset of per-run state.
void ResetEngineRun(EngineRunState &run, const EngineRunOptions &options);

// The settings a run starts from when its caller does not keep the previous
// run's: EngineSettings' initial values. A test that drives runs it cannot
// give options to (a job's) may set others to make them behave a certain way,
// and puts the initial values back afterwards; nothing else sets them.
// Thread-safe; a run takes them when it starts.
void SetStartingSettings(const EngineSettings &settings);

// ---------------------------------------------------------------------------
// The run's stop, progress and failure (kept in its handle)
// ---------------------------------------------------------------------------

// The stop requests run's handle received so far (0 without a handle). Any thread.
inline int32_t StopRequests(const EngineRunState &run)
{
    return run.Handle ? run.Handle->Internals().stops.load(std::memory_order_relaxed) : 0;
}
// The signal of the last termination request, 0 for none. Any thread.
inline int32_t StopSignal(const EngineRunState &run)
{
    return run.Handle ? run.Handle->Internals().signal.load(std::memory_order_relaxed) : 0;
}
// True once a stop was requested; every loop that can run long asks it on
// each round. Any thread.
inline bool EngineStopRequested(const EngineRunState &run)
{
    return StopRequests(run) > 0;
}
// True when the run was stopped without a signal (a job's stop): its output
// is thrown away, so nothing is drained or finished. Any thread.
inline bool EngineCancelRequested(const EngineRunState &run)
{
    return EngineStopRequested(run) && StopSignal(run) == 0;
}
// Stores a new progress state of run (frames is kept from the one before);
// EngineRun::Progress reads it on any thread.
void PublishRunProgress(EngineRunState &run, EngineProgress progress);
// After a successful write of an audio or video packet: one more frame in
// run's progress, then its progress sink (on the run's thread; it may block).
void NoteFrameWritten(EngineRunState &run);
// Records run's failure unless one was recorded already (the first wins).
// detail: the words of the libraries or the engine, one line.
void RecordFailure(EngineRunState &run, EngineStage stage, int error, const std::string &file,
                   const std::string &detail);
// The same with the libraries' words for error (av_strerror).
void RecordFailure(EngineRunState &run, EngineStage stage, int error, const std::string &file);
// The same for the run of the calling thread (a stage routine that is not
// given its run); nothing outside a run.
void RecordFailure(EngineStage stage, int error, const std::string &file, const std::string &detail);
void RecordFailure(EngineStage stage, int error, const std::string &file);
// Logs a failure's line at `level` (printf-style, without newline) and
// records it as the calling thread's run's failure (when it is the first).
void LogFailure(EngineStage stage, int error, const std::string &file, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Frees everything the run holds, in the records' order, and prints the
// closing line ("Exiting normally, received signal %d." / "Conversion failed!").
void EngineCleanup(EngineRunState &run, int code);
// Next byte waiting on standard input (0..255) or -1, never blocking. A
// terminal is put into raw mode on first use and restored at the end of the
// run and at process exit.
int ReadKey(EngineRunState &run);
// Restores the terminal mode ReadKey changed (no-op when unchanged).
void RestoreTerminal();
// AVIOInterruptCB callback (opaque: the EngineRunState, or null for none):
// non-zero when blocking I/O should be abandoned (the run's stop requests
// exceed TranscodeInitDone).
// Never throws.
int InterruptCallback(void *opaque);
// The interrupt callback record to hand to every file run opens.
inline AVIOInterruptCB EngineInterrupt(EngineRunState &run)
{
    return AVIOInterruptCB{InterruptCallback, &run};
}
// With -benchmark_all: logs "bench: %8llu %s \n" with the user time since the
// last point (format may be null: only moves the point).
void UpdateBenchmark(EngineRunState &run, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends the run (fatal "Option %s not found.") when dict still holds an entry.
void CheckOptionsConsumed(const AVDictionary *dict);
// Marks every output stream DONE_ENCODING and `stream` also DONE_MUXING
// (after a failed packet write on it).
void CloseAllOutputStreams(EngineRunState &run, OutputStream *stream);
// Ends the run (fatal "Could not allocate WHAT.") after a failed allocation.
[[noreturn]] void OutOfMemory(const char *what);
// The packet of one stage, kept in the run record and allocated on first use
// (a failed allocation ends the run). The stage unreferences it after use.
AVPacket *StagePacket(PacketPtr &packet);
// User-mode CPU time of the process in microseconds.
int64_t GetUserTime();
// The end of a run that got through the transcode loop (started at user
// time startTime): benchmark line, error-rate test (69), then 255 after a
// termination request, else StoredReturnCode. Ends in ExitEngine.
[[noreturn]] void FinishEngineRun(EngineRunState &run, int64_t startTime);
// The error-rate test of the end of a run, in 32-bit float: true when
// errors > (decoded + errors) * rate. Equality passes.
bool ErrorRateExceeded(uint64_t decoded, uint64_t errors, float rate);
