/*
 * Runs a discovery under a watchdog thread that ends it once its pipeline stops making progress.
 * watch() hands the watchdog the top of that pipeline and a progress counter; the watchdog's loop
 * judges the count, records the end and its reason, and posts an error on the bus. The static
 * run() looks only at the ended flag to decide how long its caller waits. These threads meet under
 * mutex_.
 */
#include "media/DiscoveryWatch.h"

#include <optional>

#include <fmt/format.h>

#include "media/WorkLeftRunning.h"

namespace marquelle {

DiscoveryWatch::DiscoveryWatch(ProgressLimits limits, const AppLogger& logger)
    : limits_(std::move(limits)), logger_(logger) {
  // Started in the body, when the other members, which the loop uses at once, are already built.
  watchdog_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

DiscoveryWatch::~DiscoveryWatch() { finish(); }

bool DiscoveryWatch::run(const std::shared_ptr<DiscoveryWatch>& watch, std::function<void()> discover) {
  // Long enough for a discovery whose reads still return to end on the watch's error.
  constexpr auto kGrace = std::chrono::milliseconds(500);
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  return runOrLeave([watch, discover = std::move(discover)] { discover(); },
                    [&] {
                      if (!watch->ended()) return false;
                      const auto now = std::chrono::steady_clock::now();
                      if (!endedAt) endedAt = now;
                      // The grace counts from the first look that found the watch ended: seen at
                      // 10.0 s, the caller is let go at the first look from 10.5 s on.
                      return now - *endedAt >= kGrace;
                    }) == WorkOutcome::done;
}

GstClockTime DiscoveryWatch::discovererTimeout() const {
  // A ceiling of 60 s and a stall limit of 10 s give 70 s.
  const auto backstop = limits_.ceiling + limits_.stall;
  return static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(backstop).count());
}

void DiscoveryWatch::watch(GstElement* source) {
  // The discoverer's pipeline holds the source's decoding bin, which holds the source.
  gst::ElementPtr top = gst::retain(source);
  while (top) {
    gst::ElementPtr parent(GST_ELEMENT(gst_element_get_parent(top.get())));
    if (!parent) break;
    top = std::move(parent);
  }
  if (!top) return;
  auto progress = std::make_unique<PipelineProgress>(top.get());
  std::lock_guard lock(mutex_);
  progress_ = std::move(progress);
  pipeline_ = std::move(top);
}

void DiscoveryWatch::finish() {
  // Joined before the lock is taken, since the loop needs mutex_ to come round and see the stop. A
  // second call, such as the destructor's, finds nothing to join.
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  std::lock_guard lock(mutex_);
  progress_.reset();
  pipeline_.reset();
}

bool DiscoveryWatch::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string DiscoveryWatch::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void DiscoveryWatch::run(std::stop_token stop) {
  // Until the source is set up nothing counts; a discoverer that never gets that far hangs too.
  // Read under the lock, which the loop holds whenever it looks.
  std::unique_lock lock(mutex_);
  ProgressWait wait(limits_, [this] { return progress_ ? progress_->count() : 0; });
  while (!stop.stop_requested()) {
    if (wait.look() != ProgressWait::Verdict::going) {
      ended_ = true;
      reason_ = wait.reason();
      logger_.warning(fmt::format("Ending the discovery after {:.1f} s: {}", wait.elapsedSeconds(), reason_));
      if (pipeline_) {
        gst::BusPtr bus(gst_element_get_bus(pipeline_.get()));
        GError* error = g_error_new(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "Discovery ended: %s", reason_.c_str());
        if (bus) gst_bus_post(bus.get(), gst_message_new_error(GST_OBJECT(pipeline_.get()), error, nullptr));
        g_error_free(error);
      }
      return;
    }
    // Gives up the lock while it sleeps, which is when watch() and ended() get in; a stop request
    // wakes it early.
    wake_.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
  }
}

}  // namespace marquelle
