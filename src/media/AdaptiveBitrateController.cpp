/*
 * Adapts a video bitrate to the buffer levels and throughput a client reports. A report passes
 * through the cooldown test, the choice of a band, the throughput cap, the limits, smoothing or
 * rounding, and a test for a minimum change. The current bitrate, the running average and the time
 * of the last change carry over from one report to the next. They are changed without a lock here,
 * so reports must be processed one at a time.
 */
#include "media/AdaptiveBitrateController.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace marquelle {
namespace {

std::int64_t truncate(double value) { return static_cast<std::int64_t>(std::trunc(value)); }
std::int64_t kbps(std::int64_t bps) { return bps / 1000; }

}  // namespace

// Tiers go by pixel count, not by height: 1920x1080 is exactly 2,073,600 and gets 10 Mbps, while
// 1920x800 has 1,536,000 and gets 6 Mbps. A negative side counts as 0 and lands in the lowest
// tier. Only the maximum is set; the other settings keep their defaults.
AdaptiveBitrateController::Config AdaptiveBitrateController::Config::forOutputSize(std::int64_t width,
                                                                                   std::int64_t height) {
  Config result;
  const std::int64_t pixels = std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
  if (pixels >= 8'294'400) {
    result.maxBitrateBps = 20'000'000;
  } else if (pixels >= 2'073'600) {
    result.maxBitrateBps = 10'000'000;
  } else if (pixels >= 921'600) {
    result.maxBitrateBps = 6'000'000;
  } else {
    result.maxBitrateBps = 3'000'000;
  }
  return result;
}

AdaptiveBitrateController::AdaptiveBitrateController() : AdaptiveBitrateController(Config{}) {}

// The average starts at the start bitrate, so the first decrease is smoothed from there and not
// from zero.
AdaptiveBitrateController::AdaptiveBitrateController(Config configuration)
    : config(configuration),
      currentBitrateBps(configuration.startBitrateBps),
      ewmaBitrateBps(static_cast<double>(configuration.startBitrateBps)) {}

// Returns the new bitrate when it changes, and nullopt when the current one stays in force.
std::optional<std::int64_t> AdaptiveBitrateController::processReport(double videoBufferSeconds,
                                                                     double audioBufferSeconds,
                                                                     std::int64_t throughputBps, Clock::time_point now) {
  const std::uint64_t n = ++reportCount;
  const std::int64_t c = currentBitrateBps;
  const std::int64_t t = throughputBps;
  // Buffers come from the client: a value that is not a number counts as an empty buffer.
  const double video = std::isnan(videoBufferSeconds) ? 0.0 : videoBufferSeconds;
  const double audio = std::isnan(audioBufferSeconds) ? 0.0 : audioBufferSeconds;
  // The fuller buffer decides. NaN had to be replaced first: it fails every "less than" test below
  // and would end up in the high band.
  const double b = std::max(video, audio);

  // The cooldown runs from the last applied change, not from the last report. A critically low
  // buffer bypasses it so that a decrease need not wait.
  if (lastAdjustmentTime &&
      std::chrono::duration<double>(now - *lastAdjustmentTime).count() < config.cooldownSeconds &&
      b >= config.bufferCritical) {
    logger.debug(fmt::format("[ABR] #{} COOLDOWN: buffer={:.2f}s, current={}kbps — skipping", n, b, kbps(c)));
    return std::nullopt;
  }

  enum class Band { emergency, low, healthyIncrease, high };
  Band band;
  std::int64_t x = 0;
  if (b < config.bufferCritical) {
    band = Band::emergency;
    x = truncate(static_cast<double>(c) * config.emergencyDecreaseFactor);
    logger.warning(fmt::format("[ABR] #{} EMERGENCY: buffer={:.2f}s, halving {}kbps → {}kbps", n, b, kbps(c), kbps(x)));
  } else if (b < config.bufferLow) {
    band = Band::low;
    x = truncate(static_cast<double>(c) * config.gentleDecreaseFactor);
    logger.info(fmt::format("[ABR] #{} LOW: buffer={:.2f}s, reducing {}kbps → {}kbps", n, b, kbps(c), kbps(x)));
  } else if (b < config.bufferHigh) {
    const std::int64_t ceiling = truncate(static_cast<double>(t) * config.throughputCeilingFraction);
    // An increase needs a known throughput, headroom over the current rate, and a current rate
    // below the ceiling. With a headroom factor of 1.5, for example, 4000 kbps needs more than
    // 6000 kbps of throughput.
    if (t >= 1 && truncate(static_cast<double>(c) * config.throughputHeadroomFactor) < t && c < ceiling) {
      band = Band::healthyIncrease;
      x = c + truncate(static_cast<double>(c) * config.additiveIncreaseFraction);
      logger.info(fmt::format("[ABR] #{} HEALTHY-INCREASE: buffer={:.2f}s, throughput={}kbps, {}kbps → {}kbps", n, b,
                              kbps(t), kbps(c), kbps(x)));
    } else {
      logger.debug(fmt::format("[ABR] #{} HEALTHY-HOLD: buffer={:.2f}s, current={}kbps, throughput={}kbps", n, b,
                               kbps(c), kbps(t)));
      return std::nullopt;
    }
  } else {
    band = Band::high;
    x = c + truncate(static_cast<double>(c) * config.additiveIncreaseFraction);
    logger.info(fmt::format("[ABR] #{} HIGH: buffer={:.2f}s, {}kbps → {}kbps (skip throughput ceiling)", n, b, kbps(c),
                            kbps(x)));
  }

  // The cap limits an increase but cannot turn it into a decrease, since the healthy band required
  // c to be below this same ceiling. With a fraction of 0.8, a throughput of 5,250,000 caps
  // 4,400,000 at 4,200,000.
  if (band != Band::high && t >= 1 && x > c) {
    const std::int64_t ceiling = truncate(static_cast<double>(t) * config.throughputCeilingFraction);
    if (x > ceiling) {
      logger.info(fmt::format("[ABR] #{} CEILING: capping {}kbps to {}kbps (80% of throughput {}kbps)", n, kbps(x),
                              kbps(ceiling), kbps(t)));
      x = ceiling;
    }
  }
  // The minimum is applied last, so it wins if the configured limits ever cross.
  auto clamp = [&](std::int64_t value) { return std::max(config.minBitrateBps, std::min(value, config.maxBitrateBps)); };
  x = clamp(x);

  // At least 1, as the step is a divisor below.
  const std::int64_t step = std::max<std::int64_t>(config.quantizationBps, 1);
  std::int64_t r = 0;
  if (band == Band::emergency || band == Band::low) {
    // Decreases are smoothed: with an alpha of 0.5, an average of 4,000,000 and a target of
    // 2,000,000 give 3,000,000. The average moves even if the change is suppressed below, so
    // repeated low reports add up.
    ewmaBitrateBps = config.ewmaAlpha * static_cast<double>(x) + (1.0 - config.ewmaAlpha) * ewmaBitrateBps;
    // Clamped again because rounding down to a step can fall below the minimum.
    r = clamp(truncate(ewmaBitrateBps) / step * step);
  } else {
    r = clamp(x / step * step);
    // An increase is taken unsmoothed and resets the average, so that a later decrease starts from
    // this rate and not from an older one.
    ewmaBitrateBps = static_cast<double>(r);
  }

  const double divisor = c > 1 ? static_cast<double>(c) : 1.0;
  const double fraction = std::abs(static_cast<double>(r - c)) / divisor;
  // Indexed by the value of Band, so the order must match the enumerators.
  static constexpr std::string_view kBandNames[] = {"EMERGENCY", "LOW", "HEALTHY-INCREASE", "HIGH"};
  if (fraction >= config.minimumChangeFraction) {
    currentBitrateBps = r;
    lastAdjustmentTime = now;
    logger.info(fmt::format("[ABR] #{} CHANGED: {}kbps → {}kbps ({}, buffer={:.2f}s, throughput={}kbps)", n, kbps(c),
                            kbps(r), kBandNames[static_cast<int>(band)], b, kbps(t)));
    return r;
  }
  // A suppressed change leaves the bitrate and the time of the last change alone, so it starts no
  // cooldown.
  logger.debug(fmt::format("[ABR] #{} SUPPRESSED: {}kbps → {}kbps is only {:.1f}%, need {:.0f}%", n, kbps(c), kbps(r),
                           fraction * 100.0, config.minimumChangeFraction * 100.0));
  return std::nullopt;
}

}  // namespace marquelle
