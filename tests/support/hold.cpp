/*
 * Stops a run at a known frame count while a test looks at it or ends it. FrameGate works between
 * threads: the run stays inside Step while the test sits in WaitHeld and then calls Release, and
 * both meet in fields guarded by m_mutex. HoldFolder works between processes: Variable makes the
 * environment entry, and from then on the held.PID files are the shared state, listed by Held and
 * deleted by Release.
 */
#include "support/hold.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace support {

// `stopped` is called with m_mutex held, so it must not call this gate. A gate at 10 that sees 4,
// 9 and 12 holds at 12, and framesAtHold() then gives 12.
void FrameGate::Step(int64_t frames, const std::function<bool()> &stopped)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_steps++;
    m_lastFrames = frames;
    // m_held is never reset, so a gate holds once at most; later steps are only counted.
    if (m_released || m_held || frames < m_at) return;
    m_held = true;
    m_heldFrames = frames;
    m_changed.notify_all();
    // The stop comes from the run's own flag, which no one signals to this
    // gate: it is looked at every few milliseconds.
    while (!m_released && !(stopped && stopped())) m_changed.wait_for(lock, std::chrono::milliseconds(2));
}

bool FrameGate::WaitHeld(const std::function<bool()> &ended, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_held) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (ended) {
            // Unlocked so that `ended` can use this gate's getters; the run can arrive meanwhile,
            // hence the second look at m_held.
            lock.unlock();
            const bool over = ended();
            lock.lock();
            if (over && !m_held) return false;
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
}

void FrameGate::Release()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

bool FrameGate::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

int64_t FrameGate::framesAtHold() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldFrames;
}

int64_t FrameGate::lastFrames() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastFrames;
}

int FrameGate::steps() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps;
}

std::string HoldFolder::Variable(const std::vector<int64_t> &counts) const
{
    std::string list;
    for (const int64_t count : counts) list += (list.empty() ? "" : ",") + std::to_string(count);
    return "VELMORA_TEST_HOLD=" + list + ":" + path();
}

std::vector<int> HoldFolder::Held() const
{
    std::vector<int> pids;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(path(), error)) {
        const std::string name = entry.path().filename().string();
        // held.4711 gives 4711, while held.4711.part is passed over.
        if (name.rfind("held.", 0) != 0 || name.find(".part") != std::string::npos) continue;
        pids.push_back(std::stoi(name.substr(5)));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<int> HoldFolder::WaitHeld(size_t processes, int64_t at, const std::function<bool()> &ended,
                                      std::chrono::seconds limit) const
{
    // Woken by each file a held program puts into the folder; a program's
    // end makes none there, so `ended` is looked at again every 20 ms too.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Added before the first look at the folder, so a file that arrives between a look and the
    // poll still wakes it.
    if (watch >= 0) inotify_add_watch(watch, path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<int> atCount;
    while (std::chrono::steady_clock::now() < deadline) {
        atCount = HeldAt(at);
        if (atCount.size() >= processes) break;
        // An early end or a timeout thus returns an empty list, not some of the processes.
        atCount.clear();
        if (ended && ended()) break;
        // If inotify could not start, the descriptor is -1, which poll skips, and this is a plain
        // 20 ms sleep.
        pollfd event{watch, POLLIN, 0};
        if (poll(&event, 1, 20) > 0) {
            char events[4096];
            while (read(watch, events, sizeof(events)) > 0) {}
        }
    }
    if (watch >= 0) close(watch);
    return atCount;
}

std::vector<int> HoldFolder::HeldAt(int64_t at) const
{
    std::vector<int> pids;
    for (const int pid : Held())
        if (ReadWholeFile(path() + "/held." + std::to_string(pid)) == std::to_string(at) + "\n") pids.push_back(pid);
    return pids;
}

void HoldFolder::Release(int pid) const
{
    std::error_code ignored;
    fs::remove(path() + "/held." + std::to_string(pid), ignored);
}

void HoldFolder::ReleaseAll() const
{
    // Works on one listing: a process that holds after it was taken stays held.
    for (const int pid : Held()) Release(pid);
}

} // namespace support
