#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// The send statistics one consumer of a playback push loop keeps (audio and video each have their
// own record): how long each send to the client took and how far the session has produced beyond
// what was just sent. Only logged; nothing decides on them.
//
// Concurrency: a plain value owned by one consumer coroutine.
class PlaybackSendStatistics {
 public:
  static constexpr std::uint64_t kLagSampleInterval = 25;   // the lag is measured on item 1 and every 25th
  static constexpr double kSlowSendThresholdMs = 75.0;      // sends this slow are always logged
  static constexpr std::uint64_t kLogInterval = 100;        // every 100th item is logged
  static constexpr double kSmoothingWeight = 0.1;           // weight of the newest latency

  // `metricsKey` is the log key ("stream_event=video_frame_send_metrics "), `lagName` the name
  // of the lag fields ("lagFrames" or "lagPackets").
  PlaybackSendStatistics(std::string_view metricsKey, std::string_view lagName)
      : metricsKey_(metricsKey), lagName_(lagName) {}

  // Whether the next successful send (number count() + 1) measures the lag.
  bool nextSendSamplesLag() const {
    const std::uint64_t n = count_ + 1;
    return n == 1 || n % kLagSampleInterval == 0;
  }

  // Records one successful send of the item with `sequenceNumber` that took `latencyMs`.
  // `producedCount` is the session's counter of produced items, read for sampled sends only.
  // Returns the statistics line to log (after the key's tail, which `tail` gives), or none.
  std::optional<std::string> record(double latencyMs, std::uint64_t sequenceNumber,
                                    std::optional<std::uint64_t> producedCount, std::string_view tail);

  std::uint64_t count() const { return count_; }
  double latencySumMs() const { return latencySumMs_; }
  double latencyMaxMs() const { return latencyMaxMs_; }
  double smoothedMs() const { return smoothedMs_; }
  std::uint64_t lagMax() const { return lagMax_; }

 private:
  std::string metricsKey_;
  std::string lagName_;
  std::uint64_t count_ = 0;
  double latencySumMs_ = 0;
  double latencyMaxMs_ = 0;
  double smoothedMs_ = 0;
  std::uint64_t lagMax_ = 0;
};

}  // namespace marquelle
