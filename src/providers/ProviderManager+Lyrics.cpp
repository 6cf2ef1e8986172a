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
  try {
    auto result = client->searchExact(title, artistName, albumName, durationSeconds);
    if (!result) result = client->searchFallback(title, artistName);
    if (!result) {
      logger_.debug(fmt::format("[LYRICS] No lyrics found for '{}' by '{}'", loggedTitle, loggedArtist));
      return std::nullopt;
    }
    metadataCache_->set(key, *result);
    logger_.info(fmt::format("[LYRICS] Cached lyrics for '{}' by '{}' (synced: {})", loggedTitle, loggedArtist,
                             result->syncedLyrics.has_value()));
    return result;
  } catch (const std::exception& error) {
    logger_.warning(
        fmt::format("[LYRICS] Lyrics search failed for '{}' by '{}': {}", loggedTitle, loggedArtist, error.what()));
    throw;
  }
}

}  // namespace marquelle
