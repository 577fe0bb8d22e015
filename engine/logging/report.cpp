// The report file: a copy of the log, opened by "-report" or by the
// VELMORA_REPORT variable, that stays open for the rest of the process.
#include "common/errortext.h"
#include "engine/logging.h"
#include "engine/stages.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr char ReportDefaultTemplate[] = "%p-%t.log";

// The bytes the command-line dump writes unquoted: + , - . / 0-9 : @ A-Z _ a-z.
bool report_plain_byte(unsigned char c)
{
    return (c >= 0x2B && c <= 0x3A) || (c >= 0x40 && c <= 0x5A) || c == '_' || (c >= 'a' && c <= 'z');
}

// Accepts a whole decimal number in the range of int. On failure the caller's level is left
// unchanged.
bool report_parse_level(const char *text, int &level)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    // Cleared because strtol signals overflow only through errno.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno || *end || value < INT_MIN || value > INT_MAX) return false;
    level = int(value);
    return true;
}

} // namespace

void ReportLogCallback(void *avcl, int level, const char *fmt, va_list vl)
{
    va_list copy;
    // The default callback uses up its argument list, and the report line below needs the same
    // arguments again.
    va_copy(copy, vl);
    av_log_default_callback(avcl, level, fmt, copy);
    va_end(copy);

    char line[1024];
    // Guards the file, the level and the prefix state, and keeps lines from different threads
    // apart. Code that already holds this lock must not log while this callback is active, since
    // the mutex is not recursive.
    std::lock_guard<std::mutex> lock(EngineLog.ReportLock);
    // Formatted even when the line is not written, because the call also updates the prefix state,
    // which decides whether the next message starts a new line.
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &EngineLog.LinePrefixState);
    if (EngineLog.ReportFile && level <= EngineLog.ReportLevel) {
        std::fputs(line, EngineLog.ReportFile);
        // Flushed after each message, so that the report is complete up to the last line if the
        // process dies.
        std::fflush(EngineLog.ReportFile);
    }
}

// Appends a plain argument as it is and puts double quotes around others. Inside the quotes,
// characters that a shell would still interpret get a backslash: a b$c becomes "a b\$c".
void QuoteReportArgument(std::string &out, const char *argument)
{
    // Read as unsigned bytes, so that a byte such as 0xC3 prints as \xc3. A negative char would be
    // widened to \xffffffc3 and would not fit the small buffer.
    const auto *p = reinterpret_cast<const unsigned char *>(argument);
    bool plain = true;
    for (const unsigned char *q = p; *q; q++) plain = plain && report_plain_byte(*q);
    if (plain) {
        out += argument;
        return;
    }
    out += '"';
    for (; *p; p++) {
        const unsigned char c = *p;
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c > 0x7E) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void WriteReportCommandLine(int count, char **vector)
{
    std::lock_guard<std::mutex> lock(EngineLog.ReportLock);
    // Without a report there is nothing to write, so ScanEarlyOptions can call this in either
    // case.
    if (!EngineLog.ReportFile) return;
    std::string text = "Command line:\n";
    // Stops at the count or at a null entry, whichever comes first.
    for (int i = 0; i < count && vector[i]; i++) {
        QuoteReportArgument(text, vector[i]);
        text += i == count - 1 ? '\n' : ' ';
    }
    std::fputs(text.c_str(), EngineLog.ReportFile);
    std::fflush(EngineLog.ReportFile);
}

// Replaces %p with the program name, %t with the date and time in t, and %% with a percent sign.
// For 5 March 2024, 07:08:09, "%t.log" gives "20240305-070809.log". An unknown letter is dropped
// together with its percent sign.
int ExpandReportTemplate(std::string &out, const char *name_template, const struct tm &t)
{
    out.clear();
    for (const char *p = name_template; *p; p++) {
        if (*p != '%') {
            out += *p;
        } else {
            p++;
            // A percent sign at the very end has no letter after it and is dropped; going on would
            // step past the terminator.
            if (!*p) break;
            if (*p == 'p') {
                out += EngineProgramName;
            } else if (*p == 't') {
                char stamp[64];
                // Widened: a year near INT_MAX must not overflow the addition.
                std::snprintf(stamp, sizeof stamp, "%04lld%02lld%02d-%02d%02d%02d", t.tm_year + 1900LL, t.tm_mon + 1LL,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
                out += stamp;
            } else if (*p == '%') {
                out += '%';
            }
        }
        // A name the system could not open anyway is refused before it grows
        // without bound.
        if (out.size() >= PATH_MAX) return AVERROR(ENAMETOOLONG);
    }
    return 0;
}

// Reads "key=value" pairs separated by ":", for example "file=run.log:level=48". Values that are
// not named keep what the caller passed in, and null or empty settings change nothing.
void ParseReportSettings(const char *settings, std::string &name_template, int &level)
{
    const char *env = settings;
    int parsed = 0;
    while (env && *env) {
        char *key = nullptr;
        char *value = nullptr;
        const int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &value);
        if (ret < 0) {
            // A failure on the first pair stays silent, so a variable set to a plain "1" simply
            // asks for a report with the defaults. After a good pair the failure is logged.
            if (parsed) {
                char text[AV_ERROR_MAX_STRING_SIZE];
                av_strerror(ret, text, sizeof text);
                av_log(nullptr, AV_LOG_ERROR, "Failed to parse VELMORA_REPORT environment variable: %s\n", text);
            }
            break;
        }
        // The parser stops on the ":" between pairs, which has to be skipped before the next key.
        if (*env) env++;
        parsed++;
        // Copied into strings first, so that both library buffers can be freed before a branch
        // that may exit.
        const std::string k = key, v = value;
        av_free(key);
        av_free(value);
        if (k == "file") {
            name_template = v;
        } else if (k == "level") {
            if (!report_parse_level(v.c_str(), level)) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                ExitEngine(1);
            }
        } else {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in VELMORA_REPORT\n", k.c_str());
        }
    }
}

int OpenReportFile(const char *settings)
{
    {
        // Held only for this check. The steps below log messages, and with the report callback
        // active each message takes the same lock.
        std::lock_guard<std::mutex> lock(EngineLog.ReportLock);
        if (EngineLog.ReportFile) {
            // Opened by an earlier run: this run writes to it as well.
            SetEngineLogCallback(ReportLogCallback);
            return 0;
        }
    }

    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);

    std::string name_template = ReportDefaultTemplate;
    // Starts from the current level, so settings without "level" leave it as it is.
    int level = EngineLog.ReportLevel;
    ParseReportSettings(settings, name_template, level);
    {
        std::lock_guard<std::mutex> lock(EngineLog.ReportLock);
        EngineLog.ReportLevel = level;
    }

    std::string name;
    int ret = 0;
    try {
        ret = ExpandReportTemplate(name, name_template.c_str(), local);
    } catch (const std::bad_alloc &) {
        ret = AVERROR(ENOMEM);
    }
    if (ret == AVERROR(ENOMEM)) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        return ret;
    }
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Report file name too long\n");
        return ret;
    }

    // "e": the report must not leak into programs the engine might start.
    std::FILE *file = std::fopen(name.c_str(), "we");
    if (!file) {
        // Saved at once, because later calls may overwrite errno before the code is returned.
        const int err = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", name.c_str(), SystemErrorText(err).c_str());
        return AVERROR(err);
    }
    {
        std::lock_guard<std::mutex> lock(EngineLog.ReportLock);
        EngineLog.ReportFile = file;
    }
    // Installed only after the file is stored, so that the start message below can reach the
    // report, provided its level allows it.
    SetEngineLogCallback(ReportLogCallback);
    av_log(nullptr, AV_LOG_INFO,
           "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
           "Report written to \"%s\"\n",
           EngineProgramName, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, name.c_str());
    return 0;
}

int ReportStartOnly(EngineRunState &, FileOptions *, const char *, const char *)
{
    // Null settings mean the default name and the current level. If the early scan has already
    // opened the report, this only installs the callback again.
    return OpenReportFile(nullptr);
}
