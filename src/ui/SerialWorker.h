#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace marquelle::ui {

// One background thread that runs posted work in order, so a view model's blocking calls (SQLite
// queries, channel saves that write files) stay off the GUI thread.
//
// dropPending() forgets work not yet started. On destruction the thread finishes the work in hand;
// work still queued runs too when `finishQueuedOnExit` is set (saves and deletes that must land)
// and is dropped otherwise (loads nobody waits for any more).
// Concurrency: one mutex guards the queue; post() and dropPending() are safe from any thread.
class SerialWorker {
 public:
  explicit SerialWorker(bool finishQueuedOnExit) : finishQueuedOnExit_(finishQueuedOnExit) {
    thread_ = std::thread([this] { run(); });
  }
  ~SerialWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (!finishQueuedOnExit_) queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
  }

  void dropPending() {
    std::lock_guard lock(mutex_);
    queue_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  const bool finishQueuedOnExit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace marquelle::ui
