/*
 * Collects the recorded runs in one mutex-guarded list, which a gtest listener empties at the
 * start and end of a test, printing them only if that test failed. The listener registers itself
 * on the first recorded run, so a program whose tests record nothing never gets one.
 */
#include "support/run_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace support {

namespace {

// The longest stretch of one log that is printed: its end, where a failure
// shows.
constexpr size_t kShownBytes = 64 * 1024;

struct Recorded {
    std::string title, log;
};

class RunLogs : public testing::EmptyTestEventListener {
public:
    void add(Recorded run)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_runs.push_back(std::move(run));
    }

private:
    void OnTestStart(const testing::TestInfo &) override { take(); }
    void OnTestEnd(const testing::TestInfo &info) override
    {
        // Taken before the result is looked at, so that a passing test's runs are dropped too and
        // do not show up under a later failure.
        const std::vector<Recorded> runs = take();
        if (!info.result()->Failed()) return;
        for (const Recorded &run : runs) {
            std::string shown = run.log;
            // A log of 70000 bytes loses its first 4464 and keeps the last 65536, after the
            // "[...]" mark.
            if (shown.size() > kShownBytes) shown = "[...]" + shown.substr(shown.size() - kShownBytes);
            if (!shown.empty() && shown.back() != '\n') shown += '\n';
            std::printf("---- log of %s\n%s---- end of the log\n", run.title.c_str(), shown.c_str());
        }
        std::fflush(stdout);
    }

    std::vector<Recorded> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Leaves the list empty and hands over the old one, so printing happens without the lock.
        return std::exchange(m_runs, {});
    }

    std::mutex m_mutex;
    std::vector<Recorded> m_runs;
};

RunLogs &Logs()
{
    // Appended once, on first use; gtest owns and deletes it.
    static RunLogs *const logs = [] {
        auto *created = new RunLogs;
        testing::UnitTest::GetInstance()->listeners().Append(created);
        return created;
    }();
    return *logs;
}

} // namespace

void RecordRunLog(const std::string &title, const std::string &log)
{
    Logs().add({title, log});
}

std::string CommandLineText(const std::string &program, const std::vector<std::string> &args)
{
    std::string text = program;
    for (const std::string &arg : args) {
        // An empty argument is quoted as well, as '' in the title; otherwise it would vanish among
        // the spaces.
        const bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$") == std::string::npos;
        text += plain ? " " + arg : " '" + arg + "'";
    }
    return text;
}

} // namespace support
