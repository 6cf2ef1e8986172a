/*
 * Turns a channel's criteria into a flat list of playable items by querying the library store and
 * narrowing the rows in memory. filterMedia runs the film pass, then the episode pass, and takes
 * the blacklist out of the joined list. Both passes search with the genre argument, fetch genres
 * and cast for the found ids in one batch, and load files only for rows that pass. An empty
 * criterion admits everything, and titles, genres and cast names are compared in lower case.
 */
#include "channels/ChannelMediaFilter.h"

#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/Text.h"

namespace marquelle {

namespace {

constexpr std::int64_t kSearchLimit = 10000;
constexpr double kMaximumDuration = 86400;

// Entries that differ only in case collapse: "Drama" and "drama" become one. Lookups must pass
// lower-cased text too, as sharesOne and the title tests do.
std::unordered_set<std::string> lowerCased(const std::vector<std::string>& values) {
  std::unordered_set<std::string> result;
  for (const auto& value : values) {
    result.insert(text::toLower(value));
  }
  return result;
}

// True when one of `names` (lower-cased) is in `wanted`.
bool sharesOne(const std::map<std::int64_t, std::vector<std::string>>& names, std::int64_t id,
               const std::unordered_set<std::string>& wanted) {
  // An id absent from the batch has no names to match, so it fails the criterion. Callers must ask
  // only when `wanted` is not empty; otherwise the batch was not fetched and each id would fail
  // here.
  auto found = names.find(id);
  if (found == names.end()) {
    return false;
  }
  for (const auto& name : found->second) {
    if (wanted.contains(text::toLower(name))) {
      return true;
    }
  }
  return false;
}

// With an empty list even a missing rating passes; once one rating is listed, an unrated film or
// show is refused.
template <typename Rating>
bool ratingAdmitted(const std::optional<Rating>& rating, const std::vector<Rating>& admitted) {
  if (admitted.empty()) {
    return true;
  }
  return rating && std::find(admitted.begin(), admitted.end(), *rating) != admitted.end();
}

// An empty genre list reaches the searches as no argument at all, not as an empty list.
std::optional<std::vector<std::string>> genreArgument(const Channel& channel) {
  if (channel.genres.empty()) {
    return std::nullopt;
  }
  return channel.genres;
}

// Files of a film or episode that pass: 0 < duration < one day. Overlong files are reported.
template <typename MakeItem>
void appendFiles(const std::vector<MediaFile>& files, std::string_view noun, const AppLogger& logger,
                 std::vector<ChannelMediaItem>& out, MakeItem makeItem) {
  for (const auto& file : files) {
    // Besides missing, zero and negative durations, the negated test catches NaN, for which `> 0`
    // is false. These files are dropped without a log line.
    if (!file.durationSeconds || !(*file.durationSeconds > 0)) {
      continue;
    }
    const double duration = *file.durationSeconds;
    // The bound is exclusive: 86399.5 passes, while 86400 and infinity are skipped with a warning.
    if (duration >= kMaximumDuration) {
      logger.warning(fmt::format("Skipping {} file with excessive duration ({}s): {}", noun, durationText(duration),
                                 file.path));
      continue;
    }
    // Files without a duration never get this far, so `makeItem` may dereference it unchecked.
    out.push_back(makeItem(file));
  }
}

}  // namespace

std::string durationText(double seconds) {
  std::string result = fmt::format("{}", seconds);
  // fmt writes 90000.0 as "90000", which gets its ".0" here. "86400.5" already has a point and
  // "1e+16" an exponent, so both stay as they are. The finite test keeps "inf" and "nan" from
  // gaining a suffix.
  if (std::isfinite(seconds) && result.find_first_of(".eE") == std::string::npos) {
    result += ".0";
  }
  return result;
}

std::vector<ChannelMediaItem> ChannelMediaFilter::filterMedia(const Channel& channel) {
  logger_.info(fmt::format("🔍 Filtering media for channel '{}': includeMovies={}, includeShows={}", channel.name,
                           channel.includeMovies, channel.includeShows));
  std::vector<ChannelMediaItem> result;
  if (channel.includeMovies) {
    auto movies = filterMovies(channel);
    logger_.info(fmt::format("   Found {} movies", movies.size()));
    result.insert(result.end(), movies.begin(), movies.end());
  }
  if (channel.includeShows) {
    auto episodes = filterEpisodes(channel);
    logger_.info(fmt::format("   Found {} episodes", episodes.size()));
    result.insert(result.end(), episodes.begin(), episodes.end());
  }
  const std::unordered_set<ChannelMediaId> blacklist(channel.blacklistIds.begin(), channel.blacklistIds.end());
  // One blacklist entry takes out every file of a film or episode, since all items made from it
  // carry the same id.
  const auto removed = std::erase_if(result, [&](const ChannelMediaItem& item) { return blacklist.contains(item.id); });
  if (removed > 0) {
    logger_.info(fmt::format("   Blacklist removed {} items", removed));
  }
  // These totals count items, not titles: a film with two usable files adds two.
  std::size_t movies = 0;
  std::size_t episodes = 0;
  for (const auto& item : result) {
    (item.id.type == ChannelMediaId::MediaType::movie ? movies : episodes) += 1;
  }
  logger_.info(fmt::format("   Final result: {} movies, {} episodes ({} total)", movies, episodes, result.size()));
  return result;
}

std::vector<ChannelMediaItem> ChannelMediaFilter::filterMovies(const Channel& channel) {
  const auto films = dataStore_.read().searchMovies(std::nullopt, std::nullopt, genreArgument(channel), kSearchLimit);
  std::vector<std::int64_t> ids;
  for (const auto& film : films) {
    // Rows without an id cannot be part of the batch queries; the loop below warns about them.
    if (film.id) {
      ids.push_back(*film.id);
    }
  }
  // Each batch is fetched only for a criterion in use. The empty map is never consulted, because
  // the loop tests `genres` and `actors` for emptiness first.
  const auto genresById = channel.genres.empty() ? std::map<std::int64_t, std::vector<std::string>>{}
                                                 : dataStore_.read().getGenresBatchForMovies(ids);
  const auto castById = channel.actors.empty() ? std::map<std::int64_t, std::vector<std::string>>{}
                                               : dataStore_.read().getPeopleBatchForMovies(ids, "cast");
  const auto titles = lowerCased(channel.movieTitles);
  const auto genres = lowerCased(channel.genres);
  const auto actors = lowerCased(channel.actors);

  std::vector<ChannelMediaItem> items;
  for (const auto& film : films) {
    if (!film.id || *film.id < 1) {
      logger_.warning("Skipping movie with invalid ID: " + film.title);
      continue;
    }
    const std::int64_t id = *film.id;
    // Whole titles are compared: a wanted "heat" admits "HEAT" but not "Heat 2".
    if (!titles.empty() && !titles.contains(text::toLower(film.title))) {
      continue;
    }
    // Genres are tested here as well as passed to the search, so this case-insensitive match has
    // the final say.
    if (!genres.empty() && !sharesOne(genresById, id, genres)) {
      continue;
    }
    if (!actors.empty() && !sharesOne(castById, id, actors)) {
      continue;
    }
    if (!ratingAdmitted(film.rating, channel.movieRatings)) {
      continue;
    }
    // This is a store query per film, so it comes last and rejected films cost none.
    appendFiles(dataStore_.read().getFilesForMovie(id), "movie", logger_, items, [&](const MediaFile& file) {
      ChannelMediaItem item;
      item.id = ChannelMediaId{ChannelMediaId::MediaType::movie, id};
      item.title = film.title;
      item.filePath = file.path;
      item.durationSeconds = *file.durationSeconds;
      return item;
    });
  }
  return items;
}

std::vector<ChannelMediaItem> ChannelMediaFilter::filterEpisodes(const Channel& channel) {
  const auto shows = dataStore_.read().searchShows(std::nullopt, std::nullopt, genreArgument(channel), kSearchLimit);
  std::vector<std::int64_t> ids;
  for (const auto& show : shows) {
    if (show.id) {
      ids.push_back(*show.id);
    }
  }
  const auto genresById = channel.genres.empty() ? std::map<std::int64_t, std::vector<std::string>>{}
                                                 : dataStore_.read().getGenresBatchForShows(ids);
  const auto castById = channel.actors.empty() ? std::map<std::int64_t, std::vector<std::string>>{}
                                               : dataStore_.read().getPeopleBatchForShows(ids, "cast");
  const auto titles = lowerCased(channel.showTitles);
  const auto genres = lowerCased(channel.genres);
  const auto actors = lowerCased(channel.actors);

  std::vector<ChannelMediaItem> items;
  for (const auto& show : shows) {
    if (!show.id || *show.id < 1) {
      logger_.warning("Skipping show with invalid ID: " + show.title);
      continue;
    }
    const std::int64_t showId = *show.id;
    // The criteria concern the show alone, so one verdict serves all its episodes.
    const bool showPasses = (titles.empty() || titles.contains(text::toLower(show.title))) &&
                            (genres.empty() || sharesOne(genresById, showId, genres)) &&
                            (actors.empty() || sharesOne(castById, showId, actors)) &&
                            ratingAdmitted(show.rating, channel.tvRatings);
    for (const auto& episode : dataStore_.read().getEpisodesForShow(showId)) {
      if (!episode.id || *episode.id < 1) {
        logger_.warning("Skipping episode with invalid ID in show: " + show.title);
        continue;
      }
      // Tested after the id, so an episode with an invalid id is warned about even when its show
      // fails the criteria.
      if (!showPasses) {
        continue;
      }
      const std::int64_t episodeId = *episode.id;
      // The numbers are not padded: season 1, episode 2 of "Foo" gives "Foo - S1E2". Several files
      // of one episode share this title and differ in path.
      const std::string title = fmt::format("{} - S{}E{}", show.title, episode.seasonNumber, episode.episodeNumber);
      appendFiles(dataStore_.read().getFilesForEpisode(episodeId), "episode", logger_, items,
                  [&](const MediaFile& file) {
                    ChannelMediaItem item;
                    item.id = ChannelMediaId{ChannelMediaId::MediaType::episode, episodeId};
                    item.title = title;
                    item.filePath = file.path;
                    item.durationSeconds = *file.durationSeconds;
                    item.showId = showId;
                    return item;
                  });
    }
  }
  return items;
}

}  // namespace marquelle
