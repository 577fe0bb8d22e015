#include "cli/convert/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "cli/convert/status.h"
#include "common/errortext.h"
#include "engine/engine.h"
#include "texts/words.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace convert {

namespace {

int LogFile = -1;
bool LogToStandardError = false;
std::FILE *MessageStream = nullptr;
std::mutex LogLock;
int PrintPrefix = 1; // the libraries' line-continuation state, under LogLock

void WriteAll(int fd, const char *text, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, text, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text += put;
        size -= static_cast<size_t>(put);
    }
}

void LogCallback(void *context, int level, const char *format, va_list arguments)
{
    if (level > av_log_get_level()) return;
    char line[4096];
    std::lock_guard<std::mutex> hold(LogLock);
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &PrintPrefix);
    va_end(copy);
    const size_t size = std::strlen(line);
    if (LogFile >= 0) WriteAll(LogFile, line, size);
    if (LogToStandardError) WriteAll(fileno(Messages()), line, size);
}

} // namespace

bool RouteLog(bool toStandardError, const std::string &file, std::string &error)
{
    if (!file.empty()) {
        LogFile = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (LogFile < 0) {
            error = Words(texts::ConvertMessage::CannotOpenLog, {file, SystemErrorText(errno)});
            return false;
        }
    }
    // The original standard error, for the program's own messages.
    const int original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE *messages = original >= 0 ? fdopen(original, "w") : nullptr;
    if (!messages) {
        error = Words(texts::ConvertMessage::CannotKeepErrors, {SystemErrorText(errno)});
        return false;
    }
    setvbuf(messages, nullptr, _IONBF, 0);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer's report is never a log line.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the sanitizer's API takes the descriptor as a pointer.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(original)));
#endif
    const int sink = toStandardError ? original : LogFile >= 0 ? LogFile : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) dup2(sink, STDERR_FILENO);
    MessageStream = messages;
    LogToStandardError = toStandardError;
    // The engine puts this callback back after a run that installs its own
    // (a report asked for through VELMORA_REPORT).
    SetHostLogCallback(LogCallback);
    return true;
}

std::FILE *Messages()
{
    return MessageStream ? MessageStream : stderr;
}

} // namespace convert
