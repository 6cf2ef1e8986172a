/*
 * Measures media time against wall time over one span and reports a Shortfall when the ratio is
 * too low. A usable frame may set first_ and burstEnd_, each once; the span runs from the later
 * mark to the current frame. The marks are not reset, so a session still behind is reported again
 * at its next frame.
 */
#include "media/RealtimeProgressMonitor.h"

#include <fmt/format.h>

#include <cmath>

namespace marquelle {

MediaClock steadyMediaClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string RealtimeProgressMonitor::Shortfall::describe(std::string_view kind) const {
  return fmt::format("{} advanced {:.1f}s in {:.1f}s, {}% realtime", kind, advancedSeconds, elapsedSeconds,
                     static_cast<long long>(std::round(ratio * 100)));
}

RealtimeProgressMonitor::RealtimeProgressMonitor(double burstSeconds, MediaClock clock, double judgedAfterSeconds,
                                                 double minimumRatio)
    : burstSeconds_(std::isfinite(burstSeconds) && burstSeconds > 0 ? burstSeconds : 0),
      clock_(clock ? std::move(clock) : steadyMediaClock()),
      judgedAfterSeconds_(judgedAfterSeconds),
      minimumRatio_(minimumRatio) {}

std::optional<RealtimeProgressMonitor::Shortfall> RealtimeProgressMonitor::frameDelivered(
    double mediaSeconds, std::uint64_t framesDelivered) {
  // NaN fails this comparison too, so it leaves before it can become a mark.
  if (!(mediaSeconds >= 0)) return std::nullopt;
  const auto now = clock_();
  if (!first_) first_ = Mark{now, mediaSeconds};
  // A burst that ends late restarts the span, and the wait for judgedAfterSeconds_ with it. With
  // burstSeconds_ 0 the first frame sets both marks.
  if (!burstEnd_ && mediaSeconds - first_->media >= burstSeconds_) burstEnd_ = Mark{now, mediaSeconds};

  const Mark& from = burstEnd_ ? *burstEnd_ : *first_;
  const double elapsed = std::chrono::duration<double>(now - from.wall).count();
  const double advanced = mediaSeconds - from.media;
  // Too early to tell, or too few frames for a rate.
  if (!(elapsed >= judgedAfterSeconds_) || framesDelivered < 100) return std::nullopt;
  const double ratio = advanced / elapsed;
  if (!(ratio < minimumRatio_)) return std::nullopt;
  return Shortfall{advanced, elapsed, ratio};
}

}  // namespace marquelle
