// Log levels, the early scan of the command line, the log callbacks and the
// small global handlers that only touch the libraries' settings.
#include "engine/logging.h"
#include "common/errortext.h"
#include "engine/options.h"
#include "engine/run.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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

// Collects error text piece by piece until one full, non-blank line exists, because a library may
// build a single line from several log calls. "Cannot open " followed by "x.mp4\n" is kept as
// "Cannot open x.mp4". Text beyond 1023 bytes of one message is cut off.
void CaptureError(const char *fmt, va_list vl)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, vl);
    EngineLogState::RunErrorCapture &capture = EngineLog.ErrorCapture;
    // Log calls may come from several threads, so the flag, the partial text and the kept line are
    // read and changed under one lock.
    std::lock_guard<std::mutex> lock(capture.mutex);
    // Once a first line is kept, later errors leave it alone; outside a run nothing is collected.
    if (!capture.active || !capture.first.empty()) return;
    capture.partial += text;
    // A blank line trims to an empty string, so the loop goes on to the next newline: "\n\nbad
    // header\n" ends with "bad header" as the first error.
    for (size_t newline; capture.first.empty() && (newline = capture.partial.find('\n')) != std::string::npos;) {
        capture.first = TrimmedLine(capture.partial.substr(0, newline));
        capture.partial.erase(0, newline + 1);
    }
}

// The one callback the libraries call while the engine routes the log: it
// keeps a run's first error and passes every message on unchanged.
void DispatchLog(void *avcl, int level, const char *fmt, va_list vl)
{
    if (level > AV_LOG_QUIET && level <= AV_LOG_ERROR && fmt) {
        va_list copy;
        // Formatting uses up a va_list, so the capture works on a copy and the callback below
        // still gets an unread one.
        va_copy(copy, vl);
        CaptureError(fmt, copy);
        va_end(copy);
    }
    EngineLog.ActiveLogCallback.load(std::memory_order_acquire)(avcl, level, fmt, vl);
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

void SetHostLogCallback(LogCallback callback)
{
    EngineLog.HostLogCallback = callback ? callback : av_log_default_callback;
    // The target is stored before DispatchLog is installed, because DispatchLog calls whatever it
    // finds there without a check for null.
    EngineLog.ActiveLogCallback.store(EngineLog.HostLogCallback, std::memory_order_release);
    av_log_set_callback(DispatchLog);
}

void SetEngineLogCallback(LogCallback callback)
{
    // Tells RestoreLogSettings that the host's callback has to be put back.
    EngineLog.RunReplacedCallback = true;
    EngineLog.ActiveLogCallback.store(callback, std::memory_order_release);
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
    // Only a callback replaced through SetEngineLogCallback is undone. DispatchLog stays installed
    // with the library; just its target changes back to the host's.
    if (EngineLog.RunReplacedCallback) {
        EngineLog.ActiveLogCallback.store(EngineLog.HostLogCallback, std::memory_order_release);
    }
    EngineLog.RunReplacedCallback = false;
}

void BeginRunErrorCapture()
{
    {
        EngineLogState::RunErrorCapture &capture = EngineLog.ErrorCapture;
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.active = true;
        capture.partial.clear();
        capture.first.clear();
    }
    // Errors are captured inside DispatchLog, so it must be the library's callback even if no
    // callback was set before.
    av_log_set_callback(DispatchLog);
}

std::string EndRunErrorCapture()
{
    EngineLogState::RunErrorCapture &capture = EngineLog.ErrorCapture;
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.active = false;
    // A last message without its newline still counts.
    if (capture.first.empty()) capture.first = TrimmedLine(capture.partial);
    capture.partial.clear();
    // Moves the line out while the lock is still held. The result is empty if the run logged no
    // error text; the next BeginRunErrorCapture clears what remains.
    return std::move(capture.first);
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
