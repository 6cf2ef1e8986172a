#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace marquelle {

// A timer that calls `tick` every `interval`, the first call one interval after arm(), until it is
// cancelled or armed again. Tests substitute a timer they fire by hand.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void arm(std::chrono::duration<double> interval, std::function<void()> tick) = 0;
  virtual void cancel() = 0;
};

// The real timer: one thread of its own that waits on the steady clock. `tick` runs on that
// thread, so it must only hand work on, never do it.
//
// Concurrency: mutex_ guards the generation and the wake-up; arm() and cancel() are safe from any
// thread (but not from inside `tick`, which would wait for itself). cancel() joins the thread.
class ThreadRepeatingTimer final : public RepeatingTimer {
 public:
  ThreadRepeatingTimer() = default;
  ~ThreadRepeatingTimer() override;
  void arm(std::chrono::duration<double> interval, std::function<void()> tick) override;
  void cancel() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace marquelle
