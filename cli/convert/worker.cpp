#include "cli/convert/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cli/convert/log.h"
#include "cli/convert/single.h"
#include "job/files.h"

namespace convert {

namespace {

// Writes a whole control line (the batch reads lines).
void Control(const std::string &line)
{
    const std::string text = line + "\n";
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t put = write(kWorkerControlFd, at, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return; // the batch is gone; the death signal follows
        at += put;
        left -= static_cast<size_t>(put);
    }
}

// The tasks on standard input, field by field.
class TaskReader {
public:
    // The next NUL-terminated field; false at the end of the tasks or when a
    // stop signal interrupts the wait.
    bool field(std::string &value)
    {
        for (;;) {
            const size_t end = m_buffer.find('\0');
            if (end != std::string::npos) {
                value = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            if (StopSignal()) return false;
            char chunk[4096];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    std::string m_buffer;
};

// "beat" lines about every second until stopped; what follows the word
// changes whenever the running job moves.
class Heartbeat {
public:
    Heartbeat()
        : m_thread([this](const std::stop_token &stop) {
              std::unique_lock<std::mutex> hold(m_lock);
              while (!stop.stop_requested()) {
                  Control("beat " + std::to_string(m_seen.current) + ":" + std::to_string(m_seen.position_us) + ":" +
                          std::to_string(m_seen.frames) + ":" + std::to_string(m_steps));
                  m_wake.wait_for(hold, stop, std::chrono::seconds(1), [] { return false; });
              }
          })
    {
    }

    // A progress step of the job (on the job's thread).
    void note(const JobProgress &progress)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen = progress;
        m_steps++;
    }

private:
    std::mutex m_lock;
    JobProgress m_seen;                 // under m_lock
    uint64_t m_steps = 0;               // under m_lock: the jobs' progress steps so far
    std::condition_variable_any m_wake; // only a stop request wakes it early
    std::jthread m_thread;              // last: stopped and joined first
};

} // namespace

const char *OutcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Converted:
        return "converted";
    case Outcome::Skipped:
        return "skipped";
    case Outcome::Failed:
        return "failed";
    case Outcome::Stopped:
        return "stopped";
    }
    return "failed";
}

bool ReadOutcomeWord(const std::string &word, Outcome &outcome)
{
    for (Outcome o : {Outcome::Converted, Outcome::Skipped, Outcome::Failed, Outcome::Stopped})
        if (word == OutcomeWord(o)) {
            outcome = o;
            return true;
        }
    return false;
}

int RunWorker(const Options &options)
{
    // Nothing the conversions start may inherit the control channel.
    fcntl(kWorkerControlFd, F_SETFD, FD_CLOEXEC);
    bool stopped = false;
    {
        Heartbeat beat;
        TaskReader tasks;
        std::string input, folder, name;
        while (tasks.field(input) && tasks.field(folder) && tasks.field(name)) {
            Options task = options;
            task.folder = folder;
            const Outcome outcome =
                ConvertOne(task, input, name, [&beat](const JobProgress &progress) { beat.note(progress); });
            Control(std::string("done ") + OutcomeWord(outcome));
            if (outcome == Outcome::Stopped) break;
        }
        stopped = StopSignal() != 0;
    }
    // The batch made this folder for this worker alone, and removes it; a
    // batch that died (the worker then got SIGTERM) left it to the worker.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the heartbeat has stopped; this thread is the only one.
    if (const char *temporary = std::getenv("TMPDIR")) RemoveAbandonedFolder(temporary);
    return stopped ? 130 : 0;
}

} // namespace convert
