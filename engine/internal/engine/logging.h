// The engine's logging: log levels and callbacks, the early scan of the
// command line, the process-wide log state and the report file, grouped by
// the source file that holds them.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "engine/libav.h"

struct EngineRunState;
struct FileOptions;

// ===========================================================================
// logging/logging.cpp: log levels, the early scan, the log callbacks and the
// small global handlers (-loglevel, -max_alloc, -cpuflags, -timelimit)
// ===========================================================================

// The log of one run (kept in its EngineRunInternals, run.h): where its
// messages go and the first error line its own threads logged.
struct RunLog {
    // The caller's log_sink as the run started; null: the process log.
    std::function<void(int level, const std::string &line)> sink;
    // A callback the run installed for itself (-report, -d, the help); null: none.
    std::atomic<void (*)(void *, int, const char *, va_list)> replaced{nullptr};
    // The first fatal or error line logged by the run's own threads (the
    // run's thread and the engine's threads), without context prefix; the
    // run's reason only when no failure was recorded where it happened.
    std::mutex mutex;
    std::string first_error; // under mutex
    // Library threads of other owners (no run of their own, no route) that
    // are delivering a message to this run right now; the run waits for
    // them before it ends (under ActiveRunLock, logging.cpp).
    int borrowers = 0;
};

// The engine's log and report state for the whole process. The libraries
// keep one log callback, level and flag word per process, and the report
// file, once opened, serves every later run; so unlike a run's log (RunLog)
// this record outlives runs. The libraries log from their own threads
// (frame and slice threads, the filter graph's workers): the report fields
// are used only under ReportLock.
struct EngineLogState {
    // logging/logging.cpp: the callback in force outside runs (the process log).
    std::atomic<void (*)(void *, int, const char *, va_list)> HostLogCallback{av_log_default_callback};
    // A callback installed by engine code that ran outside any run (tests of
    // single handlers); the end of the next run, or a new host callback,
    // drops it.
    std::atomic<void (*)(void *, int, const char *, va_list)> OutsideRunCallback{nullptr};
    // logging/report.cpp
    std::mutex ReportLock;
    std::FILE *ReportFile = nullptr; // opened at most once and never closed: later runs keep writing to it
    int ReportLevel = AV_LOG_DEBUG;  // lines at this level or more severe are copied
    int LinePrefixState = 1;         // av_log_format_line's prefix state between report lines
    // info/banner.cpp
    bool ConfigMismatchWarned = false; // the library configuration mismatch was reported
};
extern EngineLogState EngineLog;

// The engine's own name, as shown by the banner, the usage line, the help
// and the report file (its "%p").
inline constexpr char EngineProgramName[] = "velmora-engine";

// The names accepted by "-loglevel"/"-v", in listing order.
struct LogLevelName {
    const char *name;
    int level; // AV_LOG_* value
};
inline constexpr LogLevelName LogLevelNames[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE},
};

// Settles the log level, the report file and the banner switch from the raw
// vector (argv[count] is null) before anything else is parsed. Ends the run
// on an invalid "-loglevel"/"-v" or report level.
void ScanEarlyOptions(EngineRunState &run, int count, char **vector);

// Handlers of the option table (target is unused: global rows). Each returns
// 0 or a negative AVERROR; the *OrExit behaviour is noted.
// "-loglevel"/"-v": "[repeat+]NAME|NUMBER" or "repeat"; ends the run (1) on
// an invalid level after listing the names.
int SetLogLevel(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// "-max_alloc": decimal byte count; ends the run (1) on anything else.
int SetMaxAlloc(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// "-cpuflags": applied on top of the current flags; a parse error is returned.
int SetCpuFlags(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// "-timelimit": warns that it is not supported; sets nothing.
int TimeLimitUnsupported(EngineRunState &run, FileOptions *target, const char *key, const char *arg);

// Logs "NAME: TEXT" at error level for a failed file operation; err is an
// AVERROR (library codes and negated errno values both work).
void PrintFileError(const char *file_name, int err);

// The libraries' log settings as a run found them: RunEngine saves them at
// the start and puts them back at the end, so a run's -loglevel, -report,
// -d or help output does not outlive it.
struct LogSettings {
    int level;
    int flags;
};
LogSettings SaveLogSettings();
void RestoreLogSettings(const LogSettings &saved);
// Installs callback for the rest of the current run (the one whose thread
// calls it); RestoreLogSettings puts back the caller's callback (see
// SetHostLogCallback in engine.h).
void SetEngineLogCallback(void (*callback)(void *, int, const char *, va_list));

// The routing of the libraries' one log callback. Every message goes to the
// log of the run whose thread logged it: a run's own thread and the engine's
// threads are marked (LogThreadOfRun); a library thread started by a run's
// codecs or filters carries no mark and goes to the active run (one engine
// run at a time per process, RunEngine's lock) unless its thread has a route
// of its own (ThreadLogRoute, engine.h); everything else goes to the process
// log (the host callback).
// Starts the routing of `log` as the process's active run; EndRunLog ends it,
// waits until no other thread is delivering to it, and hands back the first
// error line of the run's own threads (empty: none).
void BeginRunLog(RunLog &log);
std::string EndRunLog(RunLog &log);
// Marks the calling thread as working for `log` while it lives (the run's
// thread, an engine thread); puts the previous mark back at its end.
class LogThreadOfRun {
public:
    explicit LogThreadOfRun(RunLog *log);
    ~LogThreadOfRun();
    LogThreadOfRun(const LogThreadOfRun &) = delete;
    LogThreadOfRun &operator=(const LogThreadOfRun &) = delete;

private:
    RunLog *previous_;
};

// Log callbacks the engine installs.
// Writes every message to standard output, unfiltered and without prefix
// (help, version and build configuration output).
void StdoutLogCallback(void *avcl, int level, const char *fmt, va_list vl);
// The libraries' default output, plus a copy of each line into the report.
void ReportLogCallback(void *avcl, int level, const char *fmt, va_list vl);

// ===========================================================================
// logging/report.cpp: the report file ("-report", "VELMORA_REPORT")
// ===========================================================================

// Opens the report file once per process. settings: "key=value" pairs
// separated by ':' (keys "file", "level"), or null. 0, or a negative AVERROR
// after an error message; ends the run (1) on an invalid "level".
int OpenReportFile(const char *settings);
// Reads the report settings ("key=value" pairs separated by ':', keys
// "file" and "level"; null for none) into name_template and level, which
// keep their values for keys not given. An unknown key or a pair that does
// not parse is logged; ends the run (1) on an invalid "level".
void ParseReportSettings(const char *settings, std::string &name_template, int &level);
// Expands a report name template: "%p" the program name, "%t" the local
// time as YYYYMMDD-HHMMSS, "%%" '%'; '%' with any other character is dropped
// and a trailing '%' ends the name. The result is bounded by PATH_MAX:
// AVERROR(ENAMETOOLONG) when it would not fit (out is then incomplete).
int ExpandReportTemplate(std::string &out, const char *name_template, const struct tm &local_time);
// "-report": opens the report with default settings when the early scan did not.
int ReportStartOnly(EngineRunState &run, FileOptions *target, const char *key, const char *arg);
// Appends argument in the report's command-line quoting to out.
void QuoteReportArgument(std::string &out, const char *argument);
// Writes "Command line:\n" and the quoted vector to the open report (no-op
// without one).
void WriteReportCommandLine(int count, char **vector);
