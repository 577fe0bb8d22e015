// Collects what the media libraries log while a capture exists: whole
// formatted messages at `max_level` or more severe, in order, each with its
// level. The capture is installed as the host's log callback
// (SetHostLogCallback), so an engine run that installs a callback of its own
// hands the capture back at its end; the destructor puts the libraries'
// default back.
//
// An observer, if given, sees every collected message on the thread that
// logged it, after it is stored and outside the capture's lock (it may log
// or stop a job itself): tests use it to act at a given moment of a run.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "engine/engine.h"

namespace support {

class LogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };
    using Observer = std::function<void(int level, const char *text)>;

    explicit LogCapture(int max_level = AV_LOG_INFO, Observer observer = {})
    {
        std::lock_guard<std::mutex> guard(Lock());
        State() = Collected{};
        State().max_level = max_level;
        State().observer = std::move(observer);
        SetHostLogCallback(Collect);
    }
    ~LogCapture()
    {
        SetHostLogCallback(nullptr);
        // What was collected stays readable until the next capture.
        std::lock_guard<std::mutex> guard(Lock());
        State().observer = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything collected so far.
    static std::string &Text() { return State().text; }
    // A copy of the text, safe while other threads log.
    static std::string Snapshot()
    {
        std::lock_guard<std::mutex> guard(Lock());
        return State().text;
    }
    static std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> guard(Lock());
        return State().lines;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Lock());
        State().text.clear();
        State().lines.clear();
    }
    static bool Contains(const std::string &part) { return Text().find(part) != std::string::npos; }
    static int Count(const std::string &part)
    {
        int n = 0;
        for (size_t p = Text().find(part); p != std::string::npos; p = Text().find(part, p + 1)) n++;
        return n;
    }

private:
    struct Collected {
        int max_level = AV_LOG_INFO;
        Observer observer;
        std::string text;
        std::vector<Line> lines;
    };
    static Collected &State()
    {
        static Collected state;
        return state;
    }
    static std::mutex &Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static void Collect(void *, int level, const char *format, va_list arguments)
    {
        char line[2048];
        std::vsnprintf(line, sizeof line, format, arguments);
        Observer observer;
        {
            std::lock_guard<std::mutex> guard(Lock());
            if (level > State().max_level) return;
            State().text += line;
            State().lines.push_back(Line{level, line});
            observer = State().observer;
        }
        if (observer) observer(level, line);
    }
};

} // namespace support
