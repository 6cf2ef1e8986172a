#pragma once

#include <gst/gst.h>

#include <optional>

namespace marquelle {

// A key-unit seek starts decoding at the key frame at or before the position it is given. An offset
// asked for at a key frame's instant often lies a little before that frame's own time (times
// rounded to the millisecond, a first frame moved by the encoder's delay, an index one frame late),
// and qtdemux pulls a position just past a key frame back to the start of the audio frame before
// it: an offset exactly at a key frame then decoded a whole group of pictures from the key frame
// before, to show a picture of the wrong group. A key frame that begins within this tolerance after
// the offset is taken as the offset's own.
inline constexpr double kKeyFrameSnapSeconds = 0.05;

// The position (nanoseconds) a key-unit seek to `seconds` asks for: the offset (negative ones as 0)
// with the tolerance added. None for an offset that is not a finite number or does not fit.
inline std::optional<gint64> keyFrameSeekPosition(double seconds) {
  if (!(seconds == seconds) || seconds > 9.0e9 || seconds < -9.0e9) return std::nullopt;
  const double clamped = seconds > 0 ? seconds : 0.0;
  return static_cast<gint64>((clamped + kKeyFrameSnapSeconds) * 1e9);
}

// The position (nanoseconds) of an offset for a seek that lands on the instant itself: the offset,
// negative ones as 0. None for an offset that is not a finite number or does not fit.
inline std::optional<gint64> exactSeekPosition(double seconds) {
  if (!(seconds == seconds) || seconds > 9.0e9 || seconds < -9.0e9) return std::nullopt;
  return static_cast<gint64>((seconds > 0 ? seconds : 0.0) * 1e9);
}

}  // namespace marquelle
