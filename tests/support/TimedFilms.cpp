/*
 * Builds test films from ffmpeg's generated pictures and sound, and reads the time marks back out
 * of decoded data. The three film functions differ only in the luma and sound expressions they
 * hand to makeFilm, which adds the codecs and runs ffmpeg. The onset finders and secondOfLevel are
 * the reading side, so their thresholds must fit the levels and amplitudes written into those
 * expressions.
 */
#include "support/TimedFilms.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "support/MediaFixtures.h"
#include "support/SourceClips.h"

namespace marquelle::testing {
namespace {

// Second 2 is level 16 + 6 * 2 = 28. Second 18 gives 124 and second 19 gives 130, which
// flashOnsets already takes for bright.
constexpr int kLevelStep = 6;
constexpr int kFirstLevel = 16;

std::vector<std::string> codecArguments(const TimedFilmKind& kind) {
  const std::string& e = kind.extension;
  if (e == "mp4" || e == "ts") {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  }
  if (e == "mkv") {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a",
            kind.audioCodec.empty() ? "flac" : kind.audioCodec};
  }
  if (e == "avi") return {"-c:v", "mpeg4", "-g", "30", "-q:v", "4", "-c:a", "libmp3lame"};
  if (e == "mp3") return {"-c:a", "libmp3lame"};
  if (e == "flac") return {"-c:a", "flac"};
  throw SourceClipUnavailable("no timed film of kind " + e);
}

std::filesystem::path makeFilm(std::string name, const TimedFilmKind& kind, int seconds,
                               const std::string& pictures, const std::string& sound) {
  if (!programAvailable("ffmpeg")) throw SourceClipUnavailable("ffmpeg is not installed");
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
  if (kind.hasVideo) {
    arguments.insert(arguments.end(),
                     {"-f", "lavfi", "-i", fmt::format("color=c=black:s=160x120:r=30:d={},{}", seconds, pictures)});
  }
  // The single quotes keep ffmpeg from reading the commas inside the expression as filter
  // separators.
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", fmt::format("aevalsrc='{}':s=44100:c=stereo:d={}", sound, seconds)});
  const std::vector<std::string> codecs = codecArguments(kind);
  arguments.insert(arguments.end(), codecs.begin(), codecs.end());
  arguments.emplace_back(kProgramOutput);
  // Keeps films with different sound codecs under different names; codecArguments heeds audioCodec
  // for "mkv" alone.
  if (!kind.audioCodec.empty()) name += "-" + kind.audioCodec;
  return programFixture(fmt::format("{}-{}s.{}", name, seconds, kind.extension), arguments, std::chrono::seconds(120));
}

}  // namespace

int timedFilmLevel(int second) { return kFirstLevel + kLevelStep * second; }
double timedFilmToneHz(int second) { return 300.0 + 25.0 * second; }

// Accepts levels within about 2 of the exact one (0.35 * 6 = 2.1): 30 gives 2.33 and so second 2,
// while 31 gives 2.5 and so -1.
int secondOfLevel(double level) {
  const double second = (level - kFirstLevel) / kLevelStep;
  const double nearest = std::round(second);
  return nearest >= 0 && std::abs(second - nearest) < 0.35 ? static_cast<int>(nearest) : -1;
}

std::filesystem::path clockFilm(const TimedFilmKind& kind, int seconds) {
  // Levels stay in video range; a tone's phase restarts with its second, which is inaudible here.
  return makeFilm("clock", kind, seconds,
                  fmt::format("geq=lum='{}+{}*floor(T)':cb=128:cr=128", kFirstLevel, kLevelStep),
                  "0.5*sin(2*PI*(300+25*floor(t))*t)");
}

// gte(T,1) leaves second 0 dark and silent, so the first mark comes at 1 s.
std::filesystem::path flashFilm(const TimedFilmKind& kind, int seconds) {
  return makeFilm("flash", kind, seconds, "geq=lum='if(gte(T,1)*lt(mod(T,1),0.1),235,16)':cb=128:cr=128",
                  "if(gte(t,1)*lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)");
}

// The tones' amplitude of 0.05 stays below the 0.2 that beepOnsets looks for, so only the beeps
// count.
std::filesystem::path avFilm(const TimedFilmKind& kind, int seconds) {
  return makeFilm("av", kind, seconds,
                  fmt::format("geq=lum='if(gte(T,1)*lt(mod(T,1),0.1),235,{}+{}*floor(T))':cb=128:cr=128", kFirstLevel,
                              kLevelStep),
                  "if(gte(t,1)*lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0.05*sin(2*PI*(300+25*floor(t))*t))");
}

std::vector<double> flashOnsets(const std::vector<Picture>& pictures) {
  std::vector<double> onsets;
  bool bright = true;  // a film that opens bright has no onset there
  for (const Picture& picture : pictures) {
    const bool now = picture.level > 128;
    if (now && !bright) onsets.push_back(picture.seconds);
    bright = now;
  }
  return onsets;
}

// Looks at the first channel alone and drops an incomplete last frame.
std::vector<double> beepOnsets(std::string_view pcm, int channels, int rate,
                               const std::function<double(std::size_t)>& secondsOf) {
  std::vector<double> onsets;
  if (channels <= 0 || rate <= 0) return onsets;
  const std::size_t frames = pcm.size() / (sizeof(float) * static_cast<std::size_t>(channels));
  // 50 ms, 2205 samples at 44.1 kHz. A beep's wave dips below 0.2 around each zero crossing, but
  // for a few samples only, so one beep yields one onset.
  const std::size_t quietNeeded = static_cast<std::size_t>(rate) / 20;
  std::size_t quiet = quietNeeded;  // sound at the very start counts as an onset
  for (std::size_t i = 0; i < frames; ++i) {
    float sample = 0;
    // Copied out because the bytes of a string_view need not be aligned for a float.
    std::memcpy(&sample, pcm.data() + i * channels * sizeof(float), sizeof(float));
    if (std::abs(sample) > 0.2F) {
      if (quiet >= quietNeeded) onsets.push_back(secondsOf(i));
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return onsets;
}

}  // namespace marquelle::testing
