/*
 * Extends the channels' schedules on a repeating timer. The timer and start only queue jobs; one
 * worker thread runs them in order with the mutex released. A pass takes the channel list once,
 * builds each longer schedule and saves it only if the channel is unchanged since. One mutex
 * guards the queue and flags, and one condition variable signals both new jobs and idleness.
 */
#include "channels/ProgrammingCoordinator.h"

#include <fmt/format.h>

namespace marquelle {

namespace {

// Needs a non-empty schedule, since front and back are undefined on an empty one; both callers
// check. A span of 5400 seconds prints as 1.5 hours.
std::string spanText(const std::vector<ProgramItem>& schedule) {
  const Timestamp first = schedule.front().startTime;
  const Timestamp last = schedule.back().endTime;
  return fmt::format("{} to {} ({:.1f} hours)", logDateText(first), logDateText(last), (last - first).count() / 3600);
}

}  // namespace

ProgrammingCoordinator::ProgrammingCoordinator(std::shared_ptr<ChannelsManager> channelsManager,
                                               std::shared_ptr<SQLiteDataStore> dataStore,
                                               std::shared_ptr<ProgrammingStore> programmingStore,
                                               std::unique_ptr<RepeatingTimer> timer, Clock clock,
                                               ProgrammingScheduler::EngineSource engines)
    : channelsManager_(std::move(channelsManager)),
      dataStore_(std::move(dataStore)),
      programmingStore_(std::move(programmingStore)),
      timer_(std::move(timer)),
      clock_(std::move(clock)),
      engines_(std::move(engines)) {}

// Jobs still queued are dropped, but a running one is waited for. The lock is released before the
// join because the worker needs it to see stopping_ and return; joining while holding it would
// deadlock.
ProgrammingCoordinator::~ProgrammingCoordinator() {
  timer_->cancel();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

// Stopping first lets a repeated call re-arm the timer. The worker outlives stop, so it is created
// only once.
void ProgrammingCoordinator::start() {
  stop();
  logger_.info(fmt::format("Starting programming coordinator with {}-hour update interval",
                           static_cast<long long>(kUpdateInterval / 3600)));
  timer_->arm(std::chrono::duration<double>(kUpdateInterval), [this] {
    enqueue([this] { performScheduledUpdate(); }, true);
  });
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { workerLoop(); });
    }
  }
  // The wait for the load happens on the worker, so start returns at once. Being first in the
  // queue, it also holds back a timer pass that falls due meanwhile. It is not marked as hourly,
  // so such a pass can still be queued.
  enqueue(
      [this] {
        logger_.info("Waiting for programming store to complete initial load...");
        programmingStore_->waitForInitialLoad();
        logger_.info("Initial load complete, performing first update");
        performScheduledUpdate();
      },
      false);
}

// Only ends the timer: jobs already queued or running are carried out.
void ProgrammingCoordinator::stop() {
  timer_->cancel();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  logger_.info("Stopped programming coordinator");
}

bool ProgrammingCoordinator::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void ProgrammingCoordinator::enqueue(std::function<void()> job, bool isHourlyPass) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    if (isHourlyPass) {
      if (hourlyPassQueued_) {
        return;  // one waiting pass covers this firing too
      }
      hourlyPassQueued_ = true;
    }
    queue_.emplace_back(std::move(job), isHourlyPass);
  }
  // waitUntilIdle waits on the same variable, so waking a single thread could pick that one and
  // leave the worker asleep.
  changed_.notify_all();
}

void ProgrammingCoordinator::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    auto [job, isHourlyPass] = std::move(queue_.front());
    queue_.pop_front();
    if (isHourlyPass) {
      // Cleared when the pass begins, not when it ends, so a firing during a long pass queues one
      // more.
      hourlyPassQueued_ = false;
    }
    // Set under the same lock as the pop; otherwise waitUntilIdle could find the queue empty and
    // take the job for finished before it had run.
    busy_ = true;
    lock.unlock();
    // An exception leaving the thread function would end the process, so a failed job is logged
    // and the loop goes on.
    try {
      job();
    } catch (const std::exception& e) {
      logger_.error(fmt::format("Programming update failed: {}", e.what()));
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

// Must not be called from inside a job: busy_ stays true until that job returns, so the wait would
// not end. Destruction also releases it.
void ProgrammingCoordinator::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

ProgrammingCoordinator::PassResult ProgrammingCoordinator::performScheduledUpdate() {
  logger_.info("Starting scheduled programming update");
  const auto channels = channelsManager_->channels();
  // One instant serves the whole pass, so all channels are extended from the same moment however
  // long the earlier ones take.
  const Timestamp now = clock_();
  PassResult result;
  result.total = channels.size();
  for (const auto& channel : channels) {
    // A channel that throws is logged and left out of the updated count; the others still get
    // their turn.
    try {
      if (updateChannelProgramming(channel, now)) {
        ++result.updated;
      }
    } catch (const std::exception& e) {
      logger_.error(fmt::format("Failed to update programming for channel {}: {}", channel.name, e.what()));
    }
  }
  logger_.info(fmt::format("Completed scheduled update for {} of {} channels", result.updated, result.total));
  return result;
}

bool ProgrammingCoordinator::updateChannelProgramming(const Channel& channel, Timestamp currentTime) {
  if (!dataStore_) {
    throw std::runtime_error("Library data not available");
  }
  ProgrammingScheduler scheduler(*dataStore_, engines_);
  const auto existing = programmingStore_->getSchedule(channel.id);
  logger_.info(fmt::format("📅 Updating channel '{}': existing schedule has {} programs", channel.name,
                           existing.size()));
  if (!existing.empty()) {
    logger_.info("   Existing: " + spanText(existing));
  }
  auto updated = scheduler.extendSchedule(channel, existing, currentTime);
  logger_.info(fmt::format("   Updated schedule has {} programs", updated.size()));
  if (!updated.empty()) {
    logger_.info("   Updated: " + spanText(updated));
  }
  // No lock is held while the schedule is built, so the channel may be edited meanwhile. The copy
  // the work began with goes along for comparison, and a mismatch discards the new schedule.
  if (!channelsManager_->saveScheduleIfUnchanged(channel, std::move(updated))) {
    logger_.info(fmt::format("Channel '{}' changed or was deleted during the update; its newer state is kept",
                             channel.name));
    return false;
  }
  logger_.info("Updated programming for channel: " + channel.name);
  return true;
}

}  // namespace marquelle
