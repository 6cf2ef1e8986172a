/*
 * Selects the title of an open disc, then reads it, seeks in it and tells its time. Each libbluray
 * call is wrapped in a job that the worker thread runs while the caller waits, whereas lengths and
 * offsets are checked and converted on the calling thread first.
 */
#include <libbluray/bluray.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "media/BlurayDiscReader.h"

namespace marquelle {

bool BlurayDiscReader::selectTitle(std::uint32_t titleIndex) {
  return run([this, titleIndex] { return bd_select_title(bd_, titleIndex) != 0; });
}

std::string BlurayDiscReader::read(std::int64_t maxBytes) {
  // bd_read takes an int, so a larger request is cut to that range; zero or a negative one returns
  // empty without waking the worker.
  const int length = static_cast<int>(std::clamp<std::int64_t>(maxBytes, 0, std::numeric_limits<int>::max()));
  if (length == 0) return {};
  return run([this, length] {
    std::string buffer(static_cast<std::size_t>(length), '\0');
    const int got = bd_read(bd_, reinterpret_cast<unsigned char*>(buffer.data()), length);
    if (got < 0) {
      logger_.error(fmt::format("bd_read returned error: {}", got));
      return std::string();
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  });
}

std::int64_t BlurayDiscReader::seek(double secondsValue) {
  // A playback offset from a client: one that is not a number or lies beyond the disc clock's
  // 33 bits fails the seek instead of overflowing the tick count.
  constexpr double kMaxSeconds = static_cast<double>((std::uint64_t{1} << 33) - 1) / 90000.0;
  // NaN needs its own test because it compares false with everything; the limit is about 95443.7
  // s, or 26.5 hours.
  if (std::isnan(secondsValue) || secondsValue > kMaxSeconds) {
    logger_.warning(fmt::format("BDMV seek rejected: requested={}s is not a playable offset", secondsValue));
    return -1;
  }
  const double requested = std::max(0.0, secondsValue);
  const auto ticks = static_cast<std::uint64_t>(requested * 90000.0);
  return run([this, requested, ticks] {
    const std::int64_t position = bd_seek_time(bd_, ticks);
    // Asked within the same job as the seek, so no other caller's read can move the position in
    // between.
    const std::uint64_t reached = bd_tell_time(bd_);
    logger_.info(fmt::format(
        "BDMV seek diagnostics: requested={:.3f}s, ticks={}, seekPosition={}, tellTime={:.3f}s ({} ticks)", requested,
        ticks, position, static_cast<double>(reached) / 90000.0, reached));
    return position;
  });
}

std::uint64_t BlurayDiscReader::tellTime() {
  return run([this] { return static_cast<std::uint64_t>(bd_tell_time(bd_)); });
}

}  // namespace marquelle
