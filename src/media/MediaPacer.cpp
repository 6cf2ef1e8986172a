/*
 * Decides how long a pull loop should sleep before each item. The first valid item sets the time
 * origin, items inside the burst pass at once, and the first one past it moves the origin so that
 * later waits follow real time.
 */
#include "media/MediaPacer.h"

#include <cmath>

namespace marquelle {
namespace {
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}
}  // namespace

MediaPacer::MediaPacer(double burstSeconds, MediaClock clock)
    : burstSeconds_(std::isfinite(burstSeconds) && burstSeconds > 0 ? burstSeconds : 0),
      clock_(clock ? std::move(clock) : steadyMediaClock()),
      burstCompleted_(burstSeconds_ == 0) {}

MediaPacer::Decision MediaPacer::pace(double pts, std::optional<TimePoint> sharedAnchor) {
  Decision decision;
  // Written as a negation so that NaN is turned away too, before it can become the origin.
  if (!(pts >= 0)) return decision;
  const TimePoint now = clock_();
  if (!start_) {
    firstPTS_ = pts;
    start_ = now;
    firstWall_ = now;
    decision.event = Event::started;
  }
  const double relative = pts - firstPTS_;
  decision.relativeSeconds = relative;
  if (!burstCompleted_) {
    if (relative < burstSeconds_) {
      itemsInBurst_ += 1;
      return decision;
    }
    burstCompleted_ = true;
    // Makes this item due at the anchor: with relative 5, the origin lies 5 seconds before it, and
    // an item at 5.04 is due 40 ms after it.
    start_ = sharedAnchor.value_or(now) - seconds(relative);
    decision.event = Event::burstEnded;
  }
  const double wait = std::chrono::duration<double>(*start_ + seconds(relative) - now).count();
  decision.waitSeconds = wait > 0.001 ? wait : 0;
  return decision;
}

}  // namespace marquelle
