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
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/libav.h"
#include "engine/records.h"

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

// ---------------------------------------------------------------------------
// The run record
// ---------------------------------------------------------------------------

// Everything that lives for one engine run. ResetEngineRun, and nothing
// else, ends the previous run's record and starts a fresh one at the start
// of every run, so no counter, list, dictionary, packet or file of one run
// is ever seen by the next. The clean-up (EngineCleanup) frees what a run
// holds in the records' order; the record's destructor frees whatever is
// still left. The stages use the fields under the short names below.
struct EngineRunState {
    EngineRunState() = default;
    EngineRunState(const EngineRunState &) = delete;
    EngineRunState &operator=(const EngineRunState &) = delete;
    ~EngineRunState() = default;

    // core/lifecycle.cpp
    void (*RegisteredCleanup)(int code) = nullptr; // what ExitEngine runs first: EngineCleanup once the run started
    int32_t QuietMode = 0;                         // leading "-d": log discarded, no keyboard commands
    uint64_t FramesDecoded = 0;                    // frames decoded successfully in this run
    uint64_t DecodeErrors = 0;                     // failed decoder calls in this run
    int32_t DupFrames = 0;                         // video frames duplicated by frame-rate control
    int32_t DropFrames = 0;                        // video frames dropped by frame-rate control
    std::atomic<int32_t> ReceivedSignal{0};        // number of the last termination request, 0 for none
    std::atomic<int32_t> SignalCount{0};           // termination requests of this run
    std::atomic<int32_t> TranscodeInitDone{0};     // 1 once the transcode set-up finished
    int32_t StoredReturnCode = 0;                  // 1 after a failed packet write
    int32_t BenchmarkLastTime = 0;                 // user CPU time (us, low 32 bits) of the last benchmark point

    // setup/records.cpp: the lists own their records, in creation order; a
    // slot may be null when a run ended between growing a list and filling
    // the slot.
    std::vector<std::unique_ptr<InputFile>> InputFiles;
    std::vector<std::unique_ptr<InputStream>> InputStreams;
    std::vector<std::unique_ptr<OutputFile>> OutputFiles;
    std::vector<std::unique_ptr<OutputStream>> OutputStreams;
    std::vector<std::unique_ptr<FilterGraph>> FilterGraphs;
    // Set by complex graphs and input set-up: an output that needs streams
    // may be opened. Per run, so an earlier run's input cannot let a later
    // run open an output that needs streams it does not have.
    int InputStreamsPossible = 0;

    // cmdline/options_model.cpp: library options collected until the next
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
    PacketPtr ReadPacket;     // the packet every read goes into
    int64_t LastKeyCheck = 0; // time of the last keyboard poll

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

// The record of the current (or last) run.
extern EngineRunState CurrentRun;

// The short names of the run record's fields.
inline auto &RegisteredCleanup = CurrentRun.RegisteredCleanup;
inline int32_t &QuietMode = CurrentRun.QuietMode;
inline uint64_t &FramesDecoded = CurrentRun.FramesDecoded;
inline uint64_t &DecodeErrors = CurrentRun.DecodeErrors;
inline int32_t &DupFrames = CurrentRun.DupFrames;
inline int32_t &DropFrames = CurrentRun.DropFrames;
inline std::atomic<int32_t> &TranscodeInitDone = CurrentRun.TranscodeInitDone;
inline int32_t &StoredReturnCode = CurrentRun.StoredReturnCode;
inline int32_t &BenchmarkLastTime = CurrentRun.BenchmarkLastTime;
inline std::vector<std::unique_ptr<InputFile>> &InputFiles = CurrentRun.InputFiles;
inline std::vector<std::unique_ptr<InputStream>> &InputStreams = CurrentRun.InputStreams;
inline std::vector<std::unique_ptr<OutputFile>> &OutputFiles = CurrentRun.OutputFiles;
inline std::vector<std::unique_ptr<OutputStream>> &OutputStreams = CurrentRun.OutputStreams;
inline std::vector<std::unique_ptr<FilterGraph>> &FilterGraphs = CurrentRun.FilterGraphs;
inline int &InputStreamsPossible = CurrentRun.InputStreamsPossible;
inline DictionaryPtr &PendingCodecOptions = CurrentRun.PendingCodecOptions;
inline DictionaryPtr &PendingFormatOptions = CurrentRun.PendingFormatOptions;
inline DictionaryPtr &PendingResampleOptions = CurrentRun.PendingResampleOptions;
inline DictionaryPtr &PendingScalerOptions = CurrentRun.PendingScalerOptions;
inline DictionaryPtr &PendingResamplerOptions = CurrentRun.PendingResamplerOptions;
inline MemoryPtr<char> &VideoStatsFileName = CurrentRun.VideoStatsFileName;
inline MemoryPtr<char> &SdpFileName = CurrentRun.SdpFileName;
inline int32_t &MuxWriteFailed = CurrentRun.MuxWriteFailed;
inline IOContextPtr &ProgressOutput = CurrentRun.ProgressOutput;
inline int64_t &LastReportTime = CurrentRun.LastReportTime;
inline int32_t (&QpHistogram)[52] = CurrentRun.QpHistogram;
inline FilePtr &VstatsFile = CurrentRun.VstatsFile;

// Ends the previous run's record (releasing its records in the usual order,
// not the lists' destruction order) and starts a fresh one. The only reset
// of per-run state; the run's cancel flag is the job's and the settings
// outlive runs: neither is touched.
void ResetEngineRun();

// ---------------------------------------------------------------------------
// Process-wide values
// ---------------------------------------------------------------------------

// Published end-of-run values, read by the job and the progress relay on
// other threads (through ReadEngineProgress). ExitEngine stores the counters
// and EngineExitCode before it raises EngineDone (release); readers test
// EngineDone with acquire.
extern std::atomic<int32_t> ProgressTotal;   // 0 before progress, 30000 while running, 1 at the end
extern std::atomic<int32_t> ProgressCurrent; // position on the ProgressTotal scale
extern std::atomic<int32_t> EngineDone;      // 0 while a run is going, 1 once it ended
extern std::atomic<int32_t> EngineExitCode;  // exit code of the last run
// Termination requests of the current run, as the handlers count them.
extern std::atomic<int32_t> &ReceivedSignal; // number of the last termination request, 0 for none
extern std::atomic<int32_t> &SignalCount;    // termination requests of this run
// 1 at the end of EngineCleanup; kept across runs.
extern std::atomic<int32_t> CleanupFinished;
// 1 during a job run: nothing may read standard input (answers see end of
// input, ReadKey returns -1). Set by RunEngine for the whole run.
extern std::atomic<int32_t> StdinClosed;

// True when the current run's cancel flag is raised (false without one).
bool EngineCancelRequested();
// True once a termination request or the cancel flag asks the run to stop;
// every loop that can run long asks it on each round.
inline bool EngineStopRequested()
{
    return SignalCount.load(std::memory_order_relaxed) > 0 || EngineCancelRequested();
}
// The current run's EngineRunOptions::pipelined.
bool EnginePipelined();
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
inline AVIOInterruptCB EngineInterrupt()
{
    return AVIOInterruptCB{InterruptCallback, nullptr};
}
// With -benchmark_all: logs "bench: %8llu %s \n" with the user time since the
// last point (format may be null: only moves the point).
void UpdateBenchmark(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the run (fatal "Option %s not found.") when dict still holds an entry.
void CheckOptionsConsumed(const AVDictionary *dict);
// Marks every output stream DONE_ENCODING and `stream` also DONE_MUXING
// (after a failed packet write on it).
void CloseAllOutputStreams(OutputStream *stream);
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
[[noreturn]] void FinishEngineRun(int64_t startTime);
// The error-rate test of the end of a run, in 32-bit float: true when
// errors > (decoded + errors) * rate. Equality passes.
bool ErrorRateExceeded(uint64_t decoded, uint64_t errors, float rate);
