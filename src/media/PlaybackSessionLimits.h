#pragma once

#include <cstddef>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

class UserDefaults;

// How many playback sessions (every kind together) may run at once: per client and in total.
// Each 1080p session holds a pipeline of a few hundred MiB and a dozen threads, so both are
// bounded. A plain value: copy it freely.
struct PlaybackSessionLimits {
  static constexpr std::size_t kDefaultPerClient = 4;
  static constexpr std::size_t kDefaultTotal = 16;
  static constexpr std::size_t kMaximum = 256;  // what a stored setting is clamped to
  static constexpr std::string_view kPerClientKey = "com.ostrel.Marquelle.maxPlaybackSessionsPerClient";
  static constexpr std::string_view kTotalKey = "com.ostrel.Marquelle.maxPlaybackSessions";

  std::size_t perClient = kDefaultPerClient;
  std::size_t total = kDefaultTotal;

  // From the settings; absent or unusable values (below 1) give the defaults, values above
  // kMaximum are clamped to it.
  static PlaybackSessionLimits load(const UserDefaults& defaults);
  bool operator==(const PlaybackSessionLimits&) const = default;
};

// `closed`: the server is stopping and starts no more sessions.
enum class PlaybackSessionLimitErrorCode { perClient, total, closed };
std::string_view fixedText(PlaybackSessionLimitErrorCode code);
using PlaybackSessionLimitError = Error<PlaybackSessionLimitErrorCode>;

}  // namespace marquelle
