// Log levels, the early scan of the command line, the log callbacks and the
// small global handlers that only touch the libraries' settings.
#include "engine/logging.h"
#include "common/errortext.h"
#include "engine/options.h"
#include "engine/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

namespace {

using LogCallback = void (*)(void *, int, const char *, va_list);

// Strips blanks, tabs and line ends from both ends and keeps those inside. Text made only of such
// characters gives an empty string, which the capture code reads as "no error line yet".
std::string TrimmedLine(const std::string &text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// What one thread's log needs: its marks and the pieces of the line it is
// logging (a message may come in pieces, the line is whole at its newline).
struct ThreadLog {
    RunLog *run = nullptr;                // the run this thread works for (LogThreadOfRun)
    const ThreadLogRoute *route = nullptr; // its own route (ThreadLogRoute)
    std::string line;                      // the formatted pieces of the line going to a sink
    int line_level = AV_LOG_TRACE;         // the most severe level among them
    int print_prefix = 1;                  // av_log_format_line2's state for that line
    std::string error;                     // the pieces of an error line of a run's own thread
};
thread_local ThreadLog Thread;

// The logs of the engine runs going on, earliest first: an unmarked library
// thread's line goes to the earliest (RunLog::borrowers counts those
// delivering). Runs overlap only when they share an overlap key, that is
// when they are the segments of one job, which log to one place.
std::mutex ActiveRunLock;
std::condition_variable ActiveRunIdle;
std::vector<RunLog *> ActiveRuns; // under ActiveRunLock

// Keeps the first error line of a run's own thread.
void CaptureError(RunLog &run, const char *fmt, va_list vl)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, vl);
    std::string &partial = Thread.error;
    partial += text;
    for (size_t newline; (newline = partial.find('\n')) != std::string::npos;) {
        std::string line = TrimmedLine(partial.substr(0, newline));
        partial.erase(0, newline + 1);
        if (line.empty()) continue;
        std::lock_guard<std::mutex> lock(run.mutex);
        if (run.first_error.empty()) run.first_error = std::move(line);
    }
}

// Hands each whole line of the thread's pieces to sink ("\r" ends a line too:
// the status line is rewritten in place on a terminal).
void DeliverLine(const std::function<void(int, const std::string &)> &sink, void *avcl, int level, const char *fmt,
                 va_list vl)
{
    if (level > av_log_get_level()) return;
    char text[4096];
    av_log_format_line2(avcl, level, fmt, vl, text, sizeof text, &Thread.print_prefix);
    ThreadLog &thread = Thread;
    thread.line += text;
    thread.line_level = std::min(thread.line_level, level);
    for (size_t end; (end = thread.line.find_first_of("\r\n")) != std::string::npos;) {
        std::string whole = thread.line.substr(0, end);
        thread.line.erase(0, end + 1);
        const int wholeLevel = thread.line_level;
        if (thread.line.empty()) thread.line_level = AV_LOG_TRACE;
        if (!whole.empty()) sink(wholeLevel, whole);
    }
}

// The host's callback, or one installed outside any run.
LogCallback ProcessCallback()
{
    const LogCallback outside = EngineLog.OutsideRunCallback.load(std::memory_order_acquire);
    return outside ? outside : EngineLog.HostLogCallback.load(std::memory_order_acquire);
}

// A message for run: the callback it installed, else its sink, else the process log.
void ToRun(RunLog &run, void *avcl, int level, const char *fmt, va_list vl)
{
    if (const LogCallback replaced = run.replaced.load(std::memory_order_acquire)) {
        replaced(avcl, level, fmt, vl);
    } else if (run.sink) {
        DeliverLine(run.sink, avcl, level, fmt, vl);
    } else {
        ProcessCallback()(avcl, level, fmt, vl);
    }
}

// The one callback the libraries call while the engine routes the log.
void DispatchLog(void *avcl, int level, const char *fmt, va_list vl)
{
    if (!fmt) return;
    ThreadLog &thread = Thread;
    if (thread.run) {
        if (level > AV_LOG_QUIET && level <= AV_LOG_ERROR) {
            va_list copy;
            va_copy(copy, vl);
            CaptureError(*thread.run, fmt, copy);
            va_end(copy);
        }
        ToRun(*thread.run, avcl, level, fmt, vl);
        return;
    }
    if (thread.route) {
        if (thread.route->sink()) {
            DeliverLine(thread.route->sink(), avcl, level, fmt, vl);
        } else {
            ProcessCallback()(avcl, level, fmt, vl);
        }
        return;
    }
    // A thread nobody marked: a library's worker thread, of the active run
    // when there is one.
    RunLog *run = nullptr;
    {
        std::lock_guard<std::mutex> lock(ActiveRunLock);
        run = ActiveRuns.empty() ? nullptr : ActiveRuns.front();
        if (run) run->borrowers++;
    }
    if (!run) {
        ProcessCallback()(avcl, level, fmt, vl);
        return;
    }
    ToRun(*run, avcl, level, fmt, vl);
    {
        std::lock_guard<std::mutex> lock(ActiveRunLock);
        run->borrowers--;
    }
    ActiveRunIdle.notify_all();
}

// A whole-text decimal integer (leading blanks and a sign allowed, like
// strtol), or false.
bool logging_parse_int(const char *text, long long &value)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    // strtoll reports overflow only through errno, so a value left by an earlier call has to be
    // cleared first.
    errno = 0;
    value = std::strtoll(text, &end, 10);
    // Requires at least one digit and nothing after the number: "12" passes, while "12x" and "-"
    // fail.
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

EngineLogState EngineLog;

ThreadLogRoute::ThreadLogRoute(std::function<void(int level, const std::string &line)> sink)
    : sink_(std::move(sink)), previous_(Thread.route)
{
    Thread.route = this;
}

ThreadLogRoute::~ThreadLogRoute()
{
    Thread.route = previous_;
}

const ThreadLogRoute *ThreadLogRoute::Current()
{
    return Thread.route;
}

LogThreadOfRun::LogThreadOfRun(RunLog *log) : previous_(Thread.run)
{
    Thread.run = log;
}

LogThreadOfRun::~LogThreadOfRun()
{
    Thread.run = previous_;
}

void SetHostLogCallback(LogCallback callback)
{
    EngineLog.HostLogCallback.store(callback ? callback : av_log_default_callback, std::memory_order_release);
    EngineLog.OutsideRunCallback.store(nullptr, std::memory_order_release);
    av_log_set_callback(DispatchLog);
}

void SetEngineLogCallback(LogCallback callback)
{
    if (Thread.run) {
        Thread.run->replaced.store(callback, std::memory_order_release);
    } else {
        EngineLog.OutsideRunCallback.store(callback, std::memory_order_release);
    }
    av_log_set_callback(DispatchLog);
}

LogSettings SaveLogSettings()
{
    return LogSettings{av_log_get_level(), av_log_get_flags()};
}

void RestoreLogSettings(const LogSettings &saved)
{
    av_log_set_level(saved.level);
    av_log_set_flags(saved.flags);
    EngineLog.OutsideRunCallback.store(nullptr, std::memory_order_release);
}

void BeginRunLog(RunLog &log)
{
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.first_error.clear();
    }
    log.replaced.store(nullptr, std::memory_order_relaxed);
    Thread.error.clear();
    {
        std::lock_guard<std::mutex> lock(ActiveRunLock);
        ActiveRuns.push_back(&log);
    }
    av_log_set_callback(DispatchLog);
}

std::string EndRunLog(RunLog &log)
{
    {
        std::unique_lock<std::mutex> lock(ActiveRunLock);
        ActiveRuns.erase(std::remove(ActiveRuns.begin(), ActiveRuns.end(), &log), ActiveRuns.end());
        ActiveRunIdle.wait(lock, [&log] { return log.borrowers == 0; });
    }
    // A last line without its newline still counts, and still reaches the sink.
    ThreadLog &thread = Thread;
    if (log.sink && !thread.line.empty()) {
        const std::string last = std::move(thread.line);
        thread.line.clear();
        log.sink(thread.line_level, last);
    }
    thread.line_level = AV_LOG_TRACE;
    thread.print_prefix = 1;
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.first_error.empty()) log.first_error = TrimmedLine(thread.error);
    thread.error.clear();
    return log.first_error;
}

int SetLogLevel(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    const char *rest = arg ? arg : "";
    int flags = av_log_get_flags();
    // The flag is written on each call: a value without "repeat" turns the skipping of repeated
    // messages on again.
    const bool repeat = std::strstr(rest, "repeat") != nullptr;
    if (repeat)
        flags &= ~AV_LOG_SKIP_REPEATED;
    else
        flags |= AV_LOG_SKIP_REPEATED;
    av_log_set_flags(flags);

    // Removes the leading word and one "+", so "repeat+info" continues as "info".
    if (std::strncmp(rest, "repeat", 6) == 0) {
        rest += 6;
        if (*rest == '+') rest++;
    }
    // A bare "repeat" changes only the flag and keeps the current level.
    if (repeat && !*rest) return 0;

    for (const LogLevelName &l : LogLevelNames) {
        if (std::strcmp(l.name, rest) == 0) {
            av_log_set_level(l.level);
            return 0;
        }
    }

    long long level = 0;
    // strtoll accepts more than an int can hold, so the range is checked before the cast.
    if (logging_parse_int(rest, level) && level >= INT32_MIN && level <= INT32_MAX) {
        av_log_set_level(int(level));
        return 0;
    }

    av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg ? arg : "");
    for (const LogLevelName &l : LogLevelNames) av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", l.name);
    ExitEngine(1);
}

void ScanEarlyOptions(EngineRunState &run, int count, char **vector)
{
    // The level is applied before the report is opened, so messages logged while opening it
    // already follow that level. "v" is looked up only if "loglevel" is absent, and index 0 means
    // not found.
    int idx = LocateOption(count, vector, "loglevel");
    if (!idx) idx = LocateOption(count, vector, "v");
    if (idx && idx + 1 < count && vector[idx + 1]) SetLogLevel(run, nullptr, "loglevel", vector[idx + 1]);

    idx = LocateOption(count, vector, "report");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in our programs changes the environment.
    const char *env = std::getenv("VELMORA_REPORT");
    // Either the option or the variable opens the report. With the option alone env is null, and
    // the report then uses its default settings.
    if (idx || env) OpenReportFile(env);
    WriteReportCommandLine(count, vector);

    if (LocateOption(count, vector, "hide_banner")) run.Settings.BannerHidden = 1;
}

int SetMaxAlloc(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    long long size = 0;
    // av_max_alloc takes a size_t: a negative count is no size.
    if (!logging_parse_int(arg, size) || size < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg ? arg : "");
        ExitEngine(1);
    }
    av_max_alloc(size_t(size));
    return 0;
}

int SetCpuFlags(EngineRunState &, FileOptions *, const char *, const char *arg)
{
    // Starts from the flags in force, so that an argument such as "+sse2" or "-sse2" changes just
    // that one flag.
    unsigned flags = unsigned(av_get_cpu_flags());
    const int ret = av_parse_cpu_caps(&flags, arg ? arg : "");
    if (ret < 0) return ret;
    av_force_cpu_flags(int(flags));
    return 0;
}

int TimeLimitUnsupported(EngineRunState &, FileOptions *, const char *key, const char *)
{
    av_log(nullptr, AV_LOG_WARNING, "-%s not implemented on this OS\n", key);
    return 0;
}

void PrintFileError(const char *file_name, int err)
{
    char text[128];
    // av_strerror returns a negative value when it has no text for the code; the message then
    // comes from the system error number behind it.
    if (av_strerror(err, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "%s", SystemErrorText(AVUNERROR(err)).c_str());
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", file_name, text);
}

void StdoutLogCallback(void *, int, const char *fmt, va_list vl)
{
    std::vfprintf(stdout, fmt, vl);
}
