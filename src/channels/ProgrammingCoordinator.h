#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "channels/ChannelsManager.h"
#include "channels/ProgrammingScheduler.h"
#include "channels/ProgrammingStore.h"
#include "channels/RepeatingTimer.h"
#include "logging/AppLogger.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

// Keeps every channel's schedule 24 hours ahead of the clock: once at start (as soon as the
// programming store has read its file) and then every hour, it extends each listed channel's
// stored schedule and stores the result. A channel edited or deleted while a pass works on it
// keeps the editor's outcome: the pass stores its extension only when the listed channel is still
// the one it extended.
//
// Concurrency: one worker thread of its own runs every pass, one after another, so passes never
// overlap and the library queries never run on a network thread or the window's thread. The hourly
// timer (injected; by default a thread of its own) only queues a pass, and at most one pass waits
// in the queue: a firing while one is already waiting is dropped. `mutex_` guards the queue and
// the state flags. The destructor cancels the timer, drops queued passes, and joins the worker
// after the pass under way ends.
class ProgrammingCoordinator {
 public:
  using Clock = std::function<Timestamp()>;
  static constexpr double kUpdateInterval = 3600;

  struct PassResult {
    std::size_t updated = 0;
    std::size_t total = 0;
  };

  ProgrammingCoordinator(std::shared_ptr<ChannelsManager> channelsManager, std::shared_ptr<SQLiteDataStore> dataStore,
                         std::shared_ptr<ProgrammingStore> programmingStore,
                         std::unique_ptr<RepeatingTimer> timer = std::make_unique<ThreadRepeatingTimer>(),
                         Clock clock = timestampNow, ProgrammingScheduler::EngineSource engines = {});
  ~ProgrammingCoordinator();
  ProgrammingCoordinator(const ProgrammingCoordinator&) = delete;
  ProgrammingCoordinator& operator=(const ProgrammingCoordinator&) = delete;

  // Arms the hourly timer (replacing a running one) and queues the first update, which waits for
  // the programming store's first read.
  void start();
  // Disarms the timer; a queued first update still runs.
  void stop();
  bool isRunning() const;

  // One pass over all channels, on the calling thread, against one instant taken at its start.
  PassResult performScheduledUpdate();
  // Extends and stores one channel's schedule; returns false when the channel changed or went
  // meanwhile (nothing stored). Throws the scheduler's or the store's error.
  bool updateChannelProgramming(const Channel& channel, Timestamp currentTime);

  // Returns once no pass is queued or running (tests, orderly shutdown).
  void waitUntilIdle();

 private:
  void enqueue(std::function<void()> job, bool isHourlyPass);
  void workerLoop();

  const std::shared_ptr<ChannelsManager> channelsManager_;
  const std::shared_ptr<SQLiteDataStore> dataStore_;
  const std::shared_ptr<ProgrammingStore> programmingStore_;
  const std::unique_ptr<RepeatingTimer> timer_;
  const Clock clock_;
  const ProgrammingScheduler::EngineSource engines_;
  AppLogger logger_{"ProgrammingCoordinator"};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::function<void()>, bool>> queue_;  // guarded by mutex_; (job, is hourly pass)
  bool hourlyPassQueued_ = false;                              // guarded by mutex_
  bool busy_ = false;                                          // guarded by mutex_
  bool running_ = false;                                       // guarded by mutex_
  bool stopping_ = false;                                      // guarded by mutex_
  std::thread worker_;                                         // started by the first start()
};

}  // namespace marquelle
