// The time limit of work under test.
#include "support/watchdog.h"

#include <gtest/gtest.h>

namespace support {

Watchdog::Watchdog(std::chrono::seconds limit, std::function<void()> expire)
    : thread_([this, limit, expire = std::move(expire)] {
          std::unique_lock<std::mutex> lock(mutex_);
          // Returns true when the destructor set done_, even before this wait began, and false
          // once the limit passed.
          if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
          expired_ = true;
          // Released so that a slow expire does not hold the mutex the destructor needs.
          lock.unlock();
          if (expire) expire();
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    // Joining first lets a running expire finish and settles expired_.
    thread_.join();
    if (expired_) ADD_FAILURE() << "the work under test ran past its time limit";
}

} // namespace support
