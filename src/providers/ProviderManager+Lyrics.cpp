#include <stdexcept>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "platform/Text.h"
#include "providers/LRCLibProvider.h"
#include "providers/ProviderManager.h"

namespace marquelle {

std::string ProviderManager::lyricsCacheKey(const std::string& title, const std::string& artistName,
                                            const std::optional<std::string>& albumName) {
  return fmt::format("lyrics-{}-{}-{}", text::toLower(artistName), text::toLower(title),
                     albumName ? text::toLower(*albumName) : std::string());
}

std::optional<LyricsResult> ProviderManager::searchLyricsHybrid(const std::string& title,
                                                                const std::string& artistName,
                                                                const std::optional<std::string>& albumName,
                                                                std::optional<double> durationSeconds) {
  // What is sent to LRCLib is bounded: a longer text is no song's, and is refused unsent.
  const auto refuseOverlong = [](const std::string& value, std::string_view what) {
    if (value.size() > kMaxLyricsFieldBytes) {
      throw std::invalid_argument(fmt::format("The {} is too long to look up lyrics for (at most {} bytes)", what,
                                              kMaxLyricsFieldBytes));
    }
  };
  refuseOverlong(title, "song title");
  refuseOverlong(artistName, "artist name");
  if (albumName) refuseOverlong(*albumName, "album title");

  // Title and artist come from clients or from file tags: escaped and bounded in log lines.
  const std::string loggedTitle = logClientText(title);
  const std::string loggedArtist = logClientText(artistName);
  const std::string key = lyricsCacheKey(title, artistName, albumName);

  if (auto cached = metadataCache_->get<LyricsResult>(key)) {
    logger_.debug(fmt::format("[LYRICS] Cache hit for lyrics search: '{}' by '{}'", loggedTitle, loggedArtist));
    return cached;
  }
  if (providers(ProviderType::lrclib).empty()) {
    logger_.debug("[LYRICS] No LRCLib provider configured");
    return std::nullopt;
  }

  const auto client = makeLRCLibProvider();
  pace(ProviderType::lrclib);  // one wait covers both requests
  std::optional<LyricsResult> result;
  try {
    result = client->searchExact(title, artistName, albumName, durationSeconds);
    if (!result) result = client->searchFallback(title, artistName);
  } catch (const std::exception& error) {
    logger_.warning(
        fmt::format("[LYRICS] Lyrics search failed for '{}' by '{}': {}", loggedTitle, loggedArtist, error.what()));
    throw;
  }
  if (!result) {
    logger_.debug(fmt::format("[LYRICS] No lyrics found for '{}' by '{}'", loggedTitle, loggedArtist));
    return std::nullopt;
  }
  // As with films and shows: lyrics the service gave are returned even when they cannot be kept
  // (the next look-up then asks the service again).
  try {
    metadataCache_->set(key, *result);
  } catch (const std::exception& error) {
    logger_.warning(
        fmt::format("[LYRICS] Could not cache lyrics for '{}' by '{}': {}", loggedTitle, loggedArtist, error.what()));
    return result;
  }
  logger_.info(fmt::format("[LYRICS] Cached lyrics for '{}' by '{}' (synced: {})", loggedTitle, loggedArtist,
                           result->syncedLyrics.has_value()));
  return result;
}

}  // namespace marquelle
