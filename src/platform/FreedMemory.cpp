#include "platform/FreedMemory.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace marquelle {

FreedMemory& FreedMemory::shared() {
  // Never destroyed: its thread waits for the life of the process.
  static auto* instance = new FreedMemory();
  return *instance;
}

void FreedMemory::releaseNow() { malloc_trim(0); }

void FreedMemory::releaseSoon() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!first_) first_ = now;
  last_ = now;
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  changed_.notify_one();
}

void FreedMemory::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return first_.has_value(); });
    const auto due = std::min(last_ + kQuiet, *first_ + kLongest);
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    first_.reset();
    lock.unlock();
    releaseNow();
    lock.lock();
  }
}

}  // namespace marquelle
