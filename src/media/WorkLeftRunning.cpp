#include "media/WorkLeftRunning.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging/LogText.h"

namespace marquelle {

std::string_view fixedText(UnansweredFileErrorCode code) {
  switch (code) {
    case UnansweredFileErrorCode::stillWaiting: return "The file does not answer: ";
  }
  return "";
}

namespace {

constexpr auto kLook = std::chrono::milliseconds(10);

// One work on a thread of its own.
struct Run {
  GstElement* changing = nullptr;  // identity only: the element whose state the work changes
  std::string file;                // the file it reads; empty when the caller named none
  std::chrono::steady_clock::time_point leftAt;
  bool done = false;
  bool left = false;
  std::vector<gst::ElementPtr> releaseAfter;  // releases handed to this work's thread
};

struct Places {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;       // threads of works, waited for or not
  std::size_t waitedFor = 0;  // of those, the works whose caller still waits
  std::vector<std::shared_ptr<Run>> left;  // works left running, until they end
  std::deque<gst::ElementPtr> releases;    // releases that found no place, for the next thread to end
};

// Never destroyed: a thread left running may end after the process's statics have gone.
Places& places() {
  static Places* const shared = new Places;
  return *shared;
}

const AppLogger& placesLogger() {
  static const AppLogger* const shared = new AppLogger("WorkLeftRunning");
  return *shared;
}

thread_local std::string currentFile;
thread_local WorkOutcome lastOutcome = WorkOutcome::done;

std::string placesTextLocked(const Places& shared) {
  return fmt::format("all {} places for work on a thread of its own are held, {} by works left waiting in an open "
                     "or read that has not returned",
                     kMaxOwnThreadWorks, shared.held - shared.waitedFor);
}

void releaseNow(gst::ElementPtr& pipeline) {
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  pipeline.reset();
}

// On the work's thread once the work has returned: its caller hears of the end at once; then the
// thread does the releases handed to it, keeping its place until none is left.
void finish(const std::shared_ptr<Run>& run) {
  Places& shared = places();
  std::unique_lock lock(shared.mutex);
  run->done = true;
  if (run->left) {
    std::erase(shared.left, run);
  } else {
    --shared.waitedFor;
  }
  shared.changed.notify_all();
  for (;;) {
    std::vector<gst::ElementPtr> releases = std::exchange(run->releaseAfter, {});
    if (releases.empty() && !shared.releases.empty()) {
      releases.push_back(std::move(shared.releases.front()));
      shared.releases.pop_front();
    }
    if (releases.empty()) break;
    lock.unlock();
    for (gst::ElementPtr& pipeline : releases) releaseNow(pipeline);
    lock.lock();
  }
  --shared.held;
  shared.changed.notify_all();
}

// Begins `work` in a free place. Requires the places' mutex and a free place.
std::shared_ptr<Run> beginLocked(Places& shared, std::function<void()> work, GstElement* changing) {
  auto run = std::make_shared<Run>();
  run->changing = changing;
  run->file = currentFile;
  ++shared.held;
  ++shared.waitedFor;
  std::thread([run, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work holds goes with it, before the waiter hears of the end
    finish(run);
  }).detach();
  return run;
}

WorkOutcome waitFor(const std::shared_ptr<Run>& run, const std::function<bool()>& stopWaiting) {
  Places& shared = places();
  for (;;) {
    {
      std::unique_lock lock(shared.mutex);
      if (shared.changed.wait_for(lock, kLook, [&] { return run->done; })) return WorkOutcome::done;
    }
    // Asked without the places' lock: the question may take locks of its own.
    if (!stopWaiting()) continue;
    std::lock_guard lock(shared.mutex);
    if (run->done) return WorkOutcome::done;
    run->left = true;
    run->leftAt = std::chrono::steady_clock::now();
    --shared.waitedFor;
    shared.left.push_back(run);
    return WorkOutcome::left;
  }
}

// Waits for a free place for as long as `stopWaiting` lets it; false when none came. Requires
// `lock` on the places' mutex (released while `stopWaiting` is asked).
bool awaitPlace(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stopWaiting) {
  Places& shared = places();
  const auto free = [&] { return shared.held < kMaxOwnThreadWorks; };
  while (!free()) {
    if (shared.changed.wait_for(lock, kLook, free)) return true;
    lock.unlock();
    const bool stop = stopWaiting();
    lock.lock();
    if (stop && !free()) return false;
  }
  return true;
}

}  // namespace

WorkOutcome runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting) {
  return runOrLeave(std::move(work), stopWaiting, nullptr);
}

WorkOutcome runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting, GstElement* changing) {
  Places& shared = places();
  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(shared.mutex);
    if (!awaitPlace(lock, stopWaiting)) {
      const std::string held = placesTextLocked(shared);
      lock.unlock();
      placesLogger().warning(fmt::format("A work{} was not begun: {}; its caller is answered as its wait ends",
                                         currentFile.empty() ? "" : " on " + logClientText(currentFile), held));
      return lastOutcome = WorkOutcome::notBegun;
    }
    run = beginLocked(shared, std::move(work), changing);
  }
  return lastOutcome = waitFor(run, stopWaiting);
}

WorkOutcome lastWorkOutcome() { return lastOutcome; }

std::size_t workLeftRunning() {
  Places& shared = places();
  std::lock_guard lock(shared.mutex);
  return shared.held - shared.waitedFor;
}

WorkOnFile::WorkOnFile(std::string path) : previous_(std::exchange(currentFile, std::move(path))) {}

WorkOnFile::~WorkOnFile() { currentFile = std::move(previous_); }

void refuseIfLeftHanging(const std::string& path) {
  Places& shared = places();
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard lock(shared.mutex);
    for (const auto& run : shared.left) {
      if (run->file == path && (!since || run->leftAt < *since)) since = run->leftAt;
    }
  }
  if (!since) return;
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *since).count();
  throw UnansweredFileError(UnansweredFileErrorCode::stillWaiting,
                            fmt::format("an earlier work on it has waited in its open or read, {:.0f} s since it was "
                                        "left to end on its own",
                                        seconds));
}

void releasePipeline(gst::ElementPtr pipeline, const AppLogger& logger, std::chrono::milliseconds patience) {
  if (!pipeline) return;
  Places& shared = places();
  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(shared.mutex);
    const auto changing =
        std::ranges::find_if(shared.left, [&](const auto& left) { return left->changing == pipeline.get(); });
    if (changing != shared.left.end()) {
      (*changing)->releaseAfter.push_back(std::move(pipeline));
      lock.unlock();
      logger.warning("The pipeline's change of state has not returned (a read of its source does not return): it is "
                     "released once the change ends");
      return;
    }
    if (shared.held >= kMaxOwnThreadWorks) {
      // A thread that holds a place takes it over as it ends.
      shared.releases.push_back(std::move(pipeline));
      const std::string held = placesTextLocked(shared);
      lock.unlock();
      logger.warning(fmt::format("The pipeline is released once a place frees: {}", held));
      return;
    }
    run = beginLocked(shared, [held = std::make_shared<gst::ElementPtr>(std::move(pipeline))] { releaseNow(*held); },
                      nullptr);
  }
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  if (waitFor(run, [&] { return std::chrono::steady_clock::now() >= giveUp; }) == WorkOutcome::left) {
    logger.warning(fmt::format("The pipeline did not stop within {} ms (a read of its source does not return): it "
                               "is released once the read ends",
                               patience.count()));
  }
}

}  // namespace marquelle
