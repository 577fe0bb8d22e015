// The transcoding engine: its records, the engine-wide lists and the
// routines of every stage, grouped by the source file that holds them.
//
// Conventions: routines return 0 or a positive value on success and a
// negative library error code (AVERROR) on failure; AVERROR(EAGAIN) and
// AVERROR_EOF are normal flow. Engine times are int64_t microseconds
// (AV_TIME_BASE_Q); AV_NOPTS_VALUE means "no value", INT64_MAX "no limit".
// A fatal condition ends the run through ExitEngine(), which never returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/libav.h"

// ===========================================================================
// core/lifecycle.cpp: entry, end of a run, signals, small services
// ===========================================================================

// Published end-of-run values, read by the job and the progress relay on
// other threads. ExitEngine stores the counters and EngineExitCode before it
// raises EngineDone (release); readers test EngineDone with acquire.
extern std::atomic<int32_t> ProgressTotal;   // 0 before progress, 30000 while running, 1 at the end
extern std::atomic<int32_t> ProgressCurrent; // position on the ProgressTotal scale
extern std::atomic<int32_t> EngineDone;      // 0 while a run is going, 1 once it ended
extern std::atomic<int32_t> EngineExitCode;  // exit code of the last run

// Thrown by ExitEngine after the clean-up; only RunEngine catches it.
struct EngineExit {
    int code;
};

// Runs one engine run over an argument vector (entry 0 is the program name)
// and returns its exit code. Catches EngineExit; the only entry point the
// front doors and the job use.
int RunEngine(const std::vector<std::string> &args);

// The engine's entry. Never returns: every run ends in ExitEngine.
[[noreturn]] void EngineMain(int count, char **vector);

// Runs the clean-up, publishes the run's end and unwinds to RunEngine.
[[noreturn]] void ExitEngine(int code);

// ===========================================================================
// pending.cpp: stages not built yet. Each stub ends the run with a fatal
// message and exit code 1. Remove a stub when its stage exists.
// ===========================================================================

// Command line (being built): early scan, banner, usage, table check.
void ScanEarlyOptions(int count, char **vector);
void ShowBanner(int count, char **vector);
void ShowUsage();
void CheckOptionTable();
// Pending option dictionaries of the command line: freed at the end of a run.
void ReleasePendingDictionaries();
// File setup and the transcode loop.
int ParseAndOpenFiles(int count, char **vector);
int Transcode();
// Records: free (end of run) and clear (start of run) the engine-wide lists.
void ReleaseEngineRecords();
void ResetEngineRecords();
// Global settings of the option table.
extern int do_benchmark;      // "-benchmark"
extern int do_benchmark_all;  // "-benchmark_all"
extern float max_error_rate;  // "-max_error_rate", 2/3 by default
extern int stdin_interaction; // "-stdin", 1 by default
