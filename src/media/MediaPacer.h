#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "media/RealtimeProgressMonitor.h"

namespace marquelle {

// Paces one stream of media (a pull loop's video frames or audio samples) to real time, after a
// start-up burst. The first `burstSeconds` of media go out unpaced, so the client has a buffer;
// from then on media at `pts` is due at the anchor's wall time plus its distance from the burst's
// end. The anchor is the wall time of the session's first video frame when the caller has one
// (audio and video then keep the same lead), else the time the burst ended: a stream stays
// `burstSeconds` ahead of real time since its first frame.
//
// A part every session kind with pull loops uses. Not thread-safe: one pull loop owns it.
class MediaPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit MediaPacer(double burstSeconds, MediaClock clock = steadyMediaClock());

  // What happened on this call, for the loop's log lines.
  enum class Event { none, started, burstEnded };
  struct Decision {
    double waitSeconds = 0;  // sleep this long before delivering (0 when due or in the burst)
    Event event = Event::none;
    double relativeSeconds = 0;  // media time from the first item
  };

  // The decision for media at `pts` (seconds; negative times are never paced).
  Decision pace(double pts, std::optional<TimePoint> sharedAnchor = std::nullopt);

  bool started() const { return start_.has_value(); }
  double firstPTS() const { return firstPTS_; }
  // Wall time media at firstPTS() is due (moved back when the burst ends); empty before the first.
  std::optional<TimePoint> startTime() const { return start_; }
  TimePoint firstWallTime() const { return firstWall_; }
  bool burstCompleted() const { return burstCompleted_; }
  std::uint64_t itemsInBurst() const { return itemsInBurst_; }
  double burstSeconds() const { return burstSeconds_; }

 private:
  const double burstSeconds_;
  const MediaClock clock_;
  std::optional<TimePoint> start_;
  TimePoint firstWall_{};
  double firstPTS_ = 0;
  bool burstCompleted_;
  std::uint64_t itemsInBurst_ = 0;
};

}  // namespace marquelle
