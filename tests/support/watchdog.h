// A time limit for work that could hang (an engine run, a job): when the
// limit passes before the watchdog goes, it calls `expire` once (which
// should stop the work, e.g. raise a cancel flag) and the test fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<void()> expire);
    ~Watchdog(); // fails the current test when the limit had passed
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    bool expired() const { return expired_; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> expired_{false};
    std::thread thread_;
};

} // namespace support
