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

#include "engine/engine.h"
#include "engine/libav.h"

// ===========================================================================
// core/lifecycle.cpp: entry, end of a run, signals, small services
// ===========================================================================

// Thrown by ExitEngine after the clean-up; only RunEngine catches it.
struct EngineExit {
    int code;
};

// The engine's entry. Never returns: every run ends in ExitEngine.
[[noreturn]] void EngineMain(int count, char **vector);

// Runs the clean-up, publishes the run's end and unwinds to RunEngine.
[[noreturn]] void ExitEngine(int code);

// Per-run state, cleared by ResetEngineRun at the start of every run.
extern int32_t QuietMode;                    // leading "-d": log discarded, no keyboard commands
extern uint64_t FramesDecoded;               // frames decoded successfully in this run
extern uint64_t DecodeErrors;                // failed decoder calls in this run
extern int32_t DupFrames;                    // video frames duplicated by frame-rate control
extern int32_t DropFrames;                   // video frames dropped by frame-rate control
extern AVIOContext *ProgressOutput;          // "-progress" destination; closed by the clean-up
extern uint8_t *SubtitleOutputBuffer;        // encoded-subtitle buffer (av_malloc), freed by the clean-up
extern std::atomic<int32_t> TranscodeInitDone; // 1 once the transcode set-up finished
extern int32_t StoredReturnCode;             // 1 after a failed packet write
extern int32_t BenchmarkLastTime;            // user CPU time (us, low 32 bits) of the last benchmark point
// 1 at the end of EngineCleanup; kept across runs.
extern std::atomic<int32_t> CleanupFinished;
// 1 during a job run: nothing may read standard input (answers see end of
// input, ReadKey returns -1). Set by RunEngine for the whole run.
extern std::atomic<int32_t> StdinClosed;
// What ExitEngine runs first: EngineCleanup once a run has started.
extern void (*RegisteredCleanup)(int code);

// Clears the per-run state and the engine-wide lists; frees nothing. The
// run's cancel flag is the job's: never cleared here.
void ResetEngineRun();
// True when the current run's cancel flag is raised (false without one).
bool EngineCancelRequested();
// Stores a new progress state: the ProgressTotal/ProgressCurrent/EngineDone
// counters and the snapshot ReadEngineProgress copies, under one lock.
void PublishEngineProgress(const EngineProgress &progress);
// Frees everything the run holds, in the records' order, and prints the
// closing line ("Exiting normally, received signal %d." / "Conversion failed!").
void EngineCleanup(int code);
// Signal handler for SIGINT, SIGTERM and SIGHUP: touches atomics only; more
// than three requests end the process at once with 123.
void OnSignal(int signal);
// Next byte waiting on standard input (0..255) or -1, never blocking. A
// terminal is put into raw mode on first use and restored at the end of the
// run and at process exit.
int ReadKey();
// Restores the terminal mode ReadKey changed (no-op when unchanged).
void RestoreTerminal();
// AVIOInterruptCB callback (opaque unused): non-zero when blocking I/O
// should be abandoned (termination requests, counting a raised cancel flag
// as one, exceed TranscodeInitDone). Never throws.
int InterruptCallback(void *opaque);
// The interrupt callback record to hand to every file the engine opens.
inline AVIOInterruptCB EngineInterrupt() { return AVIOInterruptCB{InterruptCallback, nullptr}; }
// With -benchmark_all: logs "bench: %8llu %s \n" with the user time since the
// last point (format may be null: only moves the point).
void UpdateBenchmark(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the run (fatal "Option %s not found.") when dict still holds an entry.
void CheckOptionsConsumed(const AVDictionary *dict);
// Marks every output stream DONE_ENCODING and `stream` also DONE_MUXING
// (after a failed packet write on it).
struct OutputStream;
void CloseAllOutputStreams(OutputStream *stream);
// User-mode CPU time of the process in microseconds.
int64_t GetUserTime();
// The end of a run that got through the transcode loop (started at user
// time startTime): benchmark line, error-rate test (69), then 255 after a
// termination request, else StoredReturnCode. Ends in ExitEngine.
[[noreturn]] void FinishEngineRun(int64_t startTime);
// The error-rate test of the end of a run, in 32-bit float: true when
// errors > (decoded + errors) * rate. Equality passes.
bool ErrorRateExceeded(uint64_t decoded, uint64_t errors, float rate);
