#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "logging/AppLogger.h"

namespace marquelle {

// The per-session bitrate decision from client status reports: multiplicative cuts when the
// client's buffer runs low, a fixed-fraction rise when it is healthy and the measured throughput
// leaves room, a throughput ceiling, smoothing of decreases, 100 kbps steps, a cooldown after
// every change and a minimum relative change.
//
// A plain value with no lock: its owner (the playback handlers) processes one session's reports
// one at a time and keeps the mutated value. Its fields are public for that reason.
struct AdaptiveBitrateController {
  using Clock = std::chrono::steady_clock;

  struct Config {
    double bufferCritical = 0.5;
    double bufferLow = 1.5;
    double bufferHigh = 5.0;
    std::int64_t minBitrateBps = 500'000;
    std::int64_t maxBitrateBps = 10'000'000;
    std::int64_t startBitrateBps = 2'000'000;
    double emergencyDecreaseFactor = 0.5;
    double gentleDecreaseFactor = 0.85;
    double additiveIncreaseFraction = 0.15;
    double throughputCeilingFraction = 0.8;
    double throughputHeadroomFactor = 0.9;
    double cooldownSeconds = 4.0;
    double ewmaAlpha = 0.3;
    double minimumChangeFraction = 0.05;
    std::int64_t quantizationBps = 100'000;

    // The configuration the playback handlers use, by the session's output size in pixels.
    static Config forOutputSize(std::int64_t width, std::int64_t height);
  };

  AdaptiveBitrateController();
  explicit AdaptiveBitrateController(Config configuration);

  // One status report; the new bitrate (bit/s) when a change is to be applied. A throughput
  // below 1 means none was measured.
  std::optional<std::int64_t> processReport(double videoBufferSeconds, double audioBufferSeconds,
                                            std::int64_t throughputBps, Clock::time_point now = Clock::now());

  Config config;
  std::int64_t currentBitrateBps;
  double ewmaBitrateBps;
  std::optional<Clock::time_point> lastAdjustmentTime;
  std::uint64_t reportCount = 0;
  AppLogger logger{"ABR"};
};

}  // namespace marquelle
