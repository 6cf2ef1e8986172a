#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace marquelle {

// The clock a session paces and judges by; tests give a hand-moved one.
using MediaClock = std::function<std::chrono::steady_clock::time_point()>;
MediaClock steadyMediaClock();

// Judges whether a session delivers media as fast as it plays. A session starts with a burst
// (its first `burstSeconds` of media go out as fast as they are made, so the client has a
// buffer), then is paced to real time. The burst is taken out of the judgement: media time
// delivered since the burst ended is set against wall time since it ended. A burst that never
// ends (a session too slow to make that much media) is judged from the first frame instead.
// A session that falls below `minimumRatio` once `judgedAfterSeconds` have passed is behind.
//
// Not thread-safe: one pull loop owns it.
class RealtimeProgressMonitor {
 public:
  struct Shortfall {
    double advancedSeconds = 0;  // media time delivered in the judged span
    double elapsedSeconds = 0;   // wall time of the judged span
    double ratio = 0;
    // "video advanced 7.0s in 12.0s, 58% realtime"-style description, for the stop message.
    std::string describe(std::string_view kind) const;
  };

  explicit RealtimeProgressMonitor(double burstSeconds, MediaClock clock = steadyMediaClock(),
                                   double judgedAfterSeconds = 12.0, double minimumRatio = 0.7);

  // Records one delivered frame at `mediaSeconds` (relative to the first delivered frame); returns
  // the shortfall when the session is behind. NaN and negative times are ignored.
  std::optional<Shortfall> frameDelivered(double mediaSeconds, std::uint64_t framesDelivered);

  bool burstCompleted() const { return burstEnd_.has_value(); }

 private:
  struct Mark {
    std::chrono::steady_clock::time_point wall;
    double media = 0;
  };
  const double burstSeconds_;
  const MediaClock clock_;
  const double judgedAfterSeconds_;
  const double minimumRatio_;
  std::optional<Mark> first_;
  std::optional<Mark> burstEnd_;
};

}  // namespace marquelle
