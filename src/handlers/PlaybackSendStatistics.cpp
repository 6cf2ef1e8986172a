/*
 * Folds one successful send at a time into running totals and returns a log line for the first,
 * the slow and some periodic sends. The line is built before the fields change, so its average and
 * maximum add the current latency themselves.
 */
#include "handlers/PlaybackSendStatistics.h"

#include <algorithm>

#include <fmt/format.h>

namespace marquelle {

std::optional<std::string> PlaybackSendStatistics::record(double latencyMs, std::uint64_t sequenceNumber,
                                                          std::optional<std::uint64_t> producedCount,
                                                          std::string_view tail) {
  const std::uint64_t n = count_ + 1;
  // The first latency seeds the average; 20 ms then 40 ms gives 0.1 * 40 + 0.9 * 20 = 22.
  const double smoothed = n == 1 ? latencyMs : kSmoothingWeight * latencyMs + (1.0 - kSmoothingWeight) * smoothedMs_;
  const bool sampled = n == 1 || n % kLagSampleInterval == 0;
  std::uint64_t lag = 0;
  bool log = latencyMs >= kSlowSendThresholdMs;
  if (sampled) {
    // Items the session produced beyond this one; a counter not yet past it means no lag.
    if (producedCount && *producedCount >= sequenceNumber + 1) lag = *producedCount - sequenceNumber - 1;
    lagMax_ = std::max(lagMax_, lag);
    // Only sampled sends get here, so kLogInterval must stay a multiple of kLagSampleInterval (100
    // = 4 * 25).
    log = log || n == 1 || n % kLogInterval == 0;
  }
  std::optional<std::string> line;
  if (log) {
    line = fmt::format("{}{} count={} latencyMs={:.2f} avgMs={:.2f} ewmaMs={:.2f} maxMs={:.2f} {}={} {}Max={}",
                       metricsKey_, tail, n, latencyMs, (latencySumMs_ + latencyMs) / static_cast<double>(n),
                       smoothed, std::max(latencyMaxMs_, latencyMs), lagName_, lag, lagName_, lagMax_);
  }
  count_ = n;
  latencySumMs_ += latencyMs;
  latencyMaxMs_ = std::max(latencyMaxMs_, latencyMs);
  smoothedMs_ = smoothed;
  return line;
}

}  // namespace marquelle
