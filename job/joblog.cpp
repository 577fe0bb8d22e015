#include "job/joblog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"

namespace {

std::mutex LogLock;
int LogFd = -1;      // under LogLock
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

void ToFile(void *context, int level, const char *format, va_list arguments)
{
    if (level > av_log_get_level()) return;
    char line[4096];
    std::lock_guard<std::mutex> hold(LogLock);
    if (LogFd < 0) return;
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &PrintPrefix);
    va_end(copy);
    WriteAll(LogFd, line, std::strlen(line));
}

} // namespace

void RouteJobLog(int fd)
{
    {
        std::lock_guard<std::mutex> hold(LogLock);
        LogFd = fd;
        PrintPrefix = 1;
    }
    // The engine puts this callback back after a run that installs its own
    // (a report asked for through VELMORA_REPORT).
    SetHostLogCallback(fd >= 0 ? ToFile : nullptr);
}
