// The public face of the transcoding engine: what the front doors (the
// command line, the conversion job, the benchmarks and their tests) use.
// The engine's records, option model and stage routines live in the
// internal headers (internal/engine/: run.h, options.h, logging.h, info.h,
// records.h, stages.h) and are not part of this face.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Options of one engine run.
struct EngineRunOptions {
    // The command-line front door: signal handlers, standard input, the
    // terminal. A job run (false) never touches standard input or the
    // terminal: no keyboard commands, and questions read end of input.
    bool interactive = false;
    // A job's cancel flag, read by InterruptCallback and every engine loop
    // for the whole run; never written by the engine. A raised flag ends the
    // run like a termination request (exit code 255 once transcoding runs).
    const std::atomic<bool> *cancel = nullptr;
    // Video encoders run on threads of their own beside the scheduling
    // loop. false: every encoder on the run's thread (the reference the
    // tests compare the threaded path with).
    bool pipelined = true;
    // The settings that global options write ("-y", "-copyts", "-stats"...)
    // start at their defaults in every run. true: start from those the
    // previous run of the process ended with instead.
    bool keep_settings = false;
};

// How one engine run ended.
struct EngineRunResult {
    // The exit code: 0 success, 1 any error that ended the run, 69 too many
    // decoding errors, 255 ended by a stop request.
    int code = 1;
    // The first message of the run logged at fatal or error level (by the
    // engine or by the libraries, on any thread), without its context prefix
    // and trailing newline, for example "No space left on device" in
    // "av_interleaved_write_frame(): No space left on device". Empty when
    // there was none. Kept on success too, where it did not end the run.
    std::string reason;
    // A termination request or the cancel flag ended the run (code not 0).
    bool stopped = false;
};

// Runs one engine run over an argument vector (entry 0 is the program name)
// and returns how it ended. Catches EngineExit; the only entry point the
// front doors and the job use. Two runs never overlap. What the run logs
// goes to the callback set by SetHostLogCallback (or one the run installs)
// exactly as without the reason's capture.
EngineRunResult RunEngine(const std::vector<std::string> &args, const EngineRunOptions &options);
// A run with default options (not interactive, no cancel flag).
EngineRunResult RunEngine(const std::vector<std::string> &args);
// A run without a cancel flag; interactive as given.
EngineRunResult RunEngine(const std::vector<std::string> &args, bool interactive);

// A consistent copy of the running engine's progress, safe to take from any
// thread at any time.
struct EngineProgress {
    int32_t total = 0;       // ProgressTotal scale (30000 while running, 1 at the end, 0 before)
    int32_t current = 0;     // position on that scale
    int64_t position_us = 0; // media time written so far (microseconds), 0 when unknown
    int64_t duration_us = 0; // input duration (microseconds), 0 when unknown
    bool done = false;       // EngineDone
};
EngineProgress ReadEngineProgress();

// Sets the libraries' log callback that is in force outside engine runs (null:
// the libraries' default). Set it here, not with av_log_set_callback: a run
// routes the libraries' log through its reason capture to this callback. A run that installs a callback of its own
// (-report, -d, the help) puts this one back at its end; every run also puts
// back the log level and flags it found.
void SetHostLogCallback(void (*callback)(void *avcl, int level, const char *fmt, va_list vl));

// Installs the engine's handlers for SIGINT, SIGTERM and SIGHUP (a request
// ends the run cleanly; more than three end the process with 123) and
// ignores SIGPIPE. A closed terminal arrives as SIGHUP.
void InstallSignalHandlers();
