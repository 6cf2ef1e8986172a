#include "platform/FreedMemory.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace marquelle {
namespace {

// Steady time, and a thread of its own that sleeps until the alarm is due (started with the first
// alarm, so a process that never ends anything has none).
class SteadyAlarmClock final : public FreedMemory::Clock {
 public:
  ~SteadyAlarmClock() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  void setAlarm(TimePoint when, std::function<void()> ring) override {
    {
      std::lock_guard lock(mutex_);
      alarm_ = Alarm{when, std::move(ring)};
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_one();
  }

 private:
  struct Alarm {
    TimePoint when;
    std::function<void()> ring;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!alarm_) {
        changed_.wait(lock);
      } else if (now() < alarm_->when) {
        changed_.wait_until(lock, alarm_->when);
      } else {
        std::function<void()> ring = std::move(alarm_->ring);
        alarm_.reset();
        lock.unlock();
        ring();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Alarm> alarm_;  // guarded
  bool stopping_ = false;       // guarded
  std::thread thread_;          // started under mutex_
};

}  // namespace

FreedMemory& FreedMemory::shared() {
  // Never destroyed: work ending at exit may still tell it.
  static auto* instance = new FreedMemory(std::make_unique<SteadyAlarmClock>(), [] { malloc_trim(0); });
  return *instance;
}

FreedMemory::FreedMemory(std::unique_ptr<Clock> clock, std::function<void()> release)
    : release_(std::move(release)), clock_(std::move(clock)) {}

FreedMemory::~FreedMemory() { clock_.reset(); }

FreedMemory::Session& FreedMemory::Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->sessionEnded();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

FreedMemory::Session::~Session() {
  if (owner_ != nullptr) owner_->sessionEnded();
}

FreedMemory::Session FreedMemory::sessionBegan() {
  std::lock_guard lock(mutex_);
  sessions_ += 1;
  due_.reset();
  firstEnd_.reset();
  return Session(this);
}

void FreedMemory::sessionEnded() {
  {
    std::lock_guard lock(mutex_);
    if (sessions_ > 0) sessions_ -= 1;
  }
  ended();
}

void FreedMemory::ended() {
  std::lock_guard lock(mutex_);
  // The last session's end arms it.
  if (sessions_ > 0) return;
  const Clock::TimePoint now = clock_->now();
  if (!firstEnd_) firstEnd_ = now;
  due_ = std::min(now + kIdle, *firstEnd_ + kLongest);
  clock_->setAlarm(*due_, [this] { alarmRang(); });
}

void FreedMemory::alarmRang() {
  {
    std::lock_guard lock(mutex_);
    // Called off by a session, or moved later by an end since.
    if (!due_ || sessions_ > 0 || clock_->now() < *due_) return;
    due_.reset();
    firstEnd_.reset();
  }
  release_();
}

}  // namespace marquelle
