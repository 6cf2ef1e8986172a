/*
 * Runs a callback at a fixed period on its own thread until cancelled, with the mutex released
 * during each tick so that cancel can set its flag meanwhile.
 */
#include "channels/RepeatingTimer.h"

namespace marquelle {

ThreadRepeatingTimer::~ThreadRepeatingTimer() { cancel(); }

void ThreadRepeatingTimer::arm(std::chrono::duration<double> interval, std::function<void()> tick) {
  cancel();
  {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
  }
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  thread_ = std::thread([this, period, tick = std::move(tick)] {
    auto due = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(mutex_);
    while (true) {
      if (wake_.wait_until(lock, due, [this] { return cancelled_; })) {
        return;
      }
      lock.unlock();
      tick();
      lock.lock();
      // Counted from the previous due time, so a slow tick causes no drift: with a period of 3600
      // s, ticks fall due at 3600 and 7200 after arming.
      due += period;
    }
  });
}

// Joining waits for a tick under way, so a tick must not call this itself.
void ThreadRepeatingTimer::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace marquelle
