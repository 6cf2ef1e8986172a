#include "media/WorkLeftRunning.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace marquelle {

namespace {

constexpr auto kLook = std::chrono::milliseconds(10);

std::mutex& leftMutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& leftChanged() {
  static std::condition_variable changed;
  return changed;
}
std::size_t left = 0;  // guarded by leftMutex()

struct Run {
  bool done = false;  // guarded by leftMutex()
  bool left = false;  // guarded by leftMutex()
};

}  // namespace

bool runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting) {
  auto run = std::make_shared<Run>();
  std::thread([run, work = std::move(work)]() mutable {
    work();
    work = nullptr;  // what the work holds goes with it, before the waiter hears of the end
    std::lock_guard lock(leftMutex());
    run->done = true;
    if (run->left) --left;
    leftChanged().notify_all();
  }).detach();
  for (;;) {
    {
      std::unique_lock lock(leftMutex());
      if (leftChanged().wait_for(lock, kLook, [&] { return run->done; })) return true;
    }
    // Asked without the count's lock: the question may take locks of its own.
    if (!stopWaiting()) continue;
    std::unique_lock lock(leftMutex());
    if (run->done) return true;
    if (left < kMaxLeftRunning) {
      run->left = true;
      ++left;
      return false;
    }
    // At the bound: this work is not left running too.
    leftChanged().wait(lock, [&] { return run->done; });
    return true;
  }
}

std::size_t workLeftRunning() {
  std::lock_guard lock(leftMutex());
  return left;
}

void releasePipeline(gst::ElementPtr pipeline, const AppLogger& logger, std::chrono::milliseconds patience) {
  if (!pipeline) return;
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  const bool released = runOrLeave(
      [held = std::make_shared<gst::ElementPtr>(std::move(pipeline))] {
        gst_element_set_state(held->get(), GST_STATE_NULL);
        held->reset();
      },
      [&] { return std::chrono::steady_clock::now() >= giveUp; });
  if (!released) {
    logger.warning(fmt::format("The pipeline did not stop within {} ms (a read of its source does not return): it "
                               "is released once the read ends",
                               patience.count()));
  }
}

}  // namespace marquelle
