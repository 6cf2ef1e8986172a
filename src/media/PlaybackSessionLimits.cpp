/*
 * Reads the two session caps from the settings and gives the fixed wording of each refusal.
 */
#include "media/PlaybackSessionLimits.h"

#include <algorithm>

#include "platform/UserDefaults.h"

namespace marquelle {

PlaybackSessionLimits PlaybackSessionLimits::load(const UserDefaults& defaults) {
  const auto read = [&](std::string_view key, std::size_t fallback) -> std::size_t {
    const std::optional<std::int64_t> value = defaults.integerValue(key);
    // The sign is checked before the cast, since a negative number would turn into a huge size_t:
    // 0 or -3 gives the fallback, 1000 becomes 256.
    if (!value || *value < 1) return fallback;
    return static_cast<std::size_t>(std::min<std::int64_t>(*value, static_cast<std::int64_t>(kMaximum)));
  };
  PlaybackSessionLimits limits;
  limits.perClient = read(kPerClientKey, kDefaultPerClient);
  limits.total = read(kTotalKey, kDefaultTotal);
  return limits;
}

// The two limit texts end in "Limit: ", open for a number to follow; the closed text is complete
// as it stands.
std::string_view fixedText(PlaybackSessionLimitErrorCode code) {
  switch (code) {
    case PlaybackSessionLimitErrorCode::perClient:
      return "Too many playback sessions for this client; stop one before starting another. Limit: ";
    case PlaybackSessionLimitErrorCode::total:
      return "The server is running as many playback sessions as it allows; try again later. Limit: ";
    case PlaybackSessionLimitErrorCode::closed:
      return "The server is stopping; no playback can start now";
  }
  return "";
}

}  // namespace marquelle
