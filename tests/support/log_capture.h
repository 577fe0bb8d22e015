// Collects what the media libraries log while a capture exists: whole
// formatted messages at `max_level` or more severe, in order. The capture is
// installed as the host's log callback (SetHostLogCallback), so an engine
// run that installs a callback of its own hands the capture back at its
// end; the destructor puts the libraries' default back.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"

namespace support {

class LogCapture {
public:
    explicit LogCapture(int max_level = AV_LOG_INFO)
    {
        std::lock_guard<std::mutex> guard(Lock());
        Text().clear();
        MaxLevel() = max_level;
        SetHostLogCallback(Collect);
    }
    ~LogCapture() { SetHostLogCallback(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything collected so far.
    static std::string &Text()
    {
        static std::string text;
        return text;
    }
    static bool Contains(const std::string &part) { return Text().find(part) != std::string::npos; }
    static int Count(const std::string &part)
    {
        int n = 0;
        for (size_t p = Text().find(part); p != std::string::npos; p = Text().find(part, p + 1)) n++;
        return n;
    }

private:
    static int &MaxLevel()
    {
        static int level = AV_LOG_INFO;
        return level;
    }
    static std::mutex &Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static void Collect(void *, int level, const char *format, va_list arguments)
    {
        if (level > MaxLevel()) return;
        char line[2048];
        std::vsnprintf(line, sizeof line, format, arguments);
        std::lock_guard<std::mutex> guard(Lock());
        Text() += line;
    }
};

} // namespace support
