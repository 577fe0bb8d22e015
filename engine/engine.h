// The public face of the transcoding engine: what the front doors (the
// command line, the conversion job, the benchmarks and their tests) use.
// The engine's records, option model and stage routines live in the
// internal headers beside this one (run.h, options.h, cmdline.h,
// records.h, stages.h) and are not part of this face.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Published end-of-run values, read by the job and the progress relay on
// other threads. ExitEngine stores the counters and EngineExitCode before it
// raises EngineDone (release); readers test EngineDone with acquire.
extern std::atomic<int32_t> ProgressTotal;   // 0 before progress, 30000 while running, 1 at the end
extern std::atomic<int32_t> ProgressCurrent; // position on the ProgressTotal scale
extern std::atomic<int32_t> EngineDone;      // 0 while a run is going, 1 once it ended
extern std::atomic<int32_t> EngineExitCode;  // exit code of the last run

// Runs one engine run over an argument vector (entry 0 is the program name)
// and returns its exit code. Catches EngineExit; the only entry point the
// front doors and the job use.
int RunEngine(const std::vector<std::string> &args);

// Runs one engine run like RunEngine. An interactive run (the command-line
// front door) installs the signal handlers and may read standard input; a
// job run (interactive false) never touches standard input or the terminal:
// ReadKey returns -1 and StdinClosed makes answer reads see end of input.
int RunEngine(const std::vector<std::string> &args, bool interactive);

// Installs the engine's handlers for SIGINT, SIGTERM and SIGHUP (a request
// ends the run cleanly; more than three end the process with 123) and
// ignores SIGPIPE. Console close events have no counterpart on Linux.
void InstallSignalHandlers();
// Termination requests of the current run, as the handlers count them.
extern std::atomic<int32_t> ReceivedSignal;  // number of the last termination request, 0 for none
extern std::atomic<int32_t> SignalCount;     // termination requests of this run
