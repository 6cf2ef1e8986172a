#include <map>

#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace {

const std::string kCastRole = "cast";

std::vector<std::string> namesOf(const std::vector<CastMemberDetail>& castMembers) {
  std::vector<std::string> names;
  names.reserve(castMembers.size());
  for (const auto& member : castMembers) names.push_back(member.name);
  return names;
}

}  // namespace

std::vector<std::string> MovieDetailResult::castNames() const { return namesOf(castMembers); }
std::vector<std::string> ShowDetailResult::castNames() const { return namesOf(castMembers); }

// The detail views are made of other store operations, each reporting (and logging) its own
// failure; nothing is added here.

std::optional<MovieDetailResult> StoreReader::getMovieDetail(std::int64_t id) {
  auto movie = getMovie(id);
  if (!movie) return std::nullopt;
  MovieDetailResult detail;
  detail.movie = std::move(*movie);
  detail.genres = getGenresForMovie(id);
  detail.castMembers = getCastMembersForMovie(id, kCastRole);
  auto files = getFilesForMovie(id);
  if (!files.empty()) detail.filePath = std::move(files.front().path);
  return detail;
}

std::optional<ShowDetailResult> StoreReader::getShowDetail(std::int64_t id) {
  auto show = getShow(id);
  if (!show) return std::nullopt;
  ShowDetailResult detail;
  detail.show = std::move(*show);
  detail.genres = getGenresForShow(id);
  detail.castMembers = getCastMembersForShow(id, kCastRole);

  // Grouped by the season's number as a number (season 10 after season 2), each season keeping
  // the episodes in the order they came.
  std::map<std::int64_t, std::vector<Episode>> seasons;
  for (auto& episode : getEpisodesForShow(id)) {
    const auto season = episode.seasonNumber;
    seasons[season].push_back(std::move(episode));
  }
  for (auto& [number, episodes] : seasons) detail.seasons.push_back(SeasonGroup{number, std::move(episodes)});
  return detail;
}

std::optional<EpisodeDetailResult> StoreReader::getEpisodeDetail(std::int64_t id) {
  auto episode = getEpisode(id);
  if (!episode) return std::nullopt;
  EpisodeDetailResult detail;
  detail.episode = std::move(*episode);
  auto files = getFilesForEpisode(id);
  if (!files.empty()) detail.filePath = std::move(files.front().path);
  return detail;
}

}  // namespace marquelle
