#pragma once

// Where a played stream's picture and sound change, as a client sees and hears them, for sources
// whose picture and tone change together at every whole second (SourceClip::blinks): light
// picture with the tone, then dark picture in silence. The offset of the sound against the picture
// is measured at those changes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace marquelle::testing {

// The blinking clips' tone is an eighth of full scale (a little less once spread over two
// channels); "sound" is anything above a third of that.
inline constexpr double kBlinkHeard = 0.125 / 3;
// A window that always holds a whole period of the 440 Hz tone, so its peak is the tone's level.
inline constexpr double kBlinkWindowSeconds = 0.0025;

// The first channel as a client plays it: every stretch of sound placed at its time, silence
// wherever nothing was placed.
struct HeardSound {
  int rate = 0;
  double start = 0;            // time of the first stretch
  std::vector<float> samples;  // from `start` on

  double end() const { return rate > 0 ? start + static_cast<double>(samples.size()) / rate : start; }

  // The loudest sample in [from, from + seconds).
  double peak(double from, double seconds) const {
    const auto first = static_cast<std::ptrdiff_t>(std::floor((from - start) * rate));
    const auto last = static_cast<std::ptrdiff_t>(std::ceil((from + seconds - start) * rate));
    const auto size = static_cast<std::ptrdiff_t>(samples.size());
    double loudest = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(first, 0); i < std::min(last, size); ++i) {
      loudest = std::max(loudest, static_cast<double>(std::abs(samples[static_cast<std::size_t>(i)])));
    }
    return loudest;
  }
};

// One stretch of interleaved 32-bit float sound at its time.
struct SoundStretch {
  double seconds = 0;
  const std::string* pcm = nullptr;
};

inline HeardSound hear(const std::vector<SoundStretch>& stretches, int rate, int channels) {
  HeardSound heard;
  heard.rate = rate;
  if (stretches.empty() || rate <= 0 || channels <= 0) return heard;
  heard.start = stretches.front().seconds;
  for (const SoundStretch& stretch : stretches) heard.start = std::min(heard.start, stretch.seconds);
  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(channels);
  for (const SoundStretch& stretch : stretches) {
    const std::size_t frames = stretch.pcm->size() / frameBytes;
    const auto at = static_cast<std::size_t>(std::llround((stretch.seconds - heard.start) * rate));
    if (heard.samples.size() < at + frames) heard.samples.resize(at + frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
      std::memcpy(&heard.samples[at + i], stretch.pcm->data() + i * frameBytes, sizeof(float));
    }
  }
  return heard;
}

// A change between light and dark, or between tone and silence: when, and which way.
struct Change {
  double seconds = 0;
  bool on = false;  // to light, or to sound
};

inline std::vector<Change> soundChanges(const HeardSound& heard) {
  std::vector<Change> changes;
  std::optional<bool> was;
  for (double t = heard.start; t + kBlinkWindowSeconds <= heard.end(); t += kBlinkWindowSeconds) {
    const bool loud = heard.peak(t, kBlinkWindowSeconds) >= kBlinkHeard;
    if (was && *was != loud) changes.push_back({t, loud});
    was = loud;
  }
  return changes;
}

// Pictures as (time, lightness 0...255), in the order shown.
struct SeenPicture {
  double seconds = 0;
  double light = 0;
};

inline std::vector<Change> pictureChanges(const std::vector<SeenPicture>& pictures) {
  std::vector<Change> changes;
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    const bool light = pictures[i].light > 128;
    if (light != (pictures[i - 1].light > 128)) changes.push_back({pictures[i].seconds, light});
  }
  return changes;
}

// How late the sound changes against the picture (negative: early), at each change of the picture
// that the sound also makes within half a second.
inline std::vector<double> soundOffsets(const std::vector<Change>& picture, const std::vector<Change>& sound) {
  std::vector<double> found;
  for (const Change& p : picture) {
    for (const Change& s : sound) {
      if (s.on == p.on && std::abs(s.seconds - p.seconds) < 0.5) found.push_back(s.seconds - p.seconds);
    }
  }
  return found;
}

inline std::string describeOffsets(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += fmt::format("{}{:+.3f}", text.empty() ? "" : " ", v);
  return text.empty() ? "none" : text;
}

// The windows of the 200 ms after `from` in which nothing sounds.
inline std::vector<double> silentWindowsAfter(const HeardSound& heard, double from) {
  std::vector<double> silent;
  for (double t = from; t + kBlinkWindowSeconds <= from + 0.2; t += kBlinkWindowSeconds) {
    if (heard.peak(t, kBlinkWindowSeconds) < kBlinkHeard) silent.push_back(t);
  }
  return silent;
}

}  // namespace marquelle::testing
