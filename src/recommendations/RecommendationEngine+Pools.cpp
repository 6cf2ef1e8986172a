/*
 * Builds candidate records for films or shows from the data store and narrows such a pool by
 * running time or mood. Both loaders read up to kMaxPoolSize titles, collect their ids, fetch
 * details in batches keyed by id and join them in the order the titles came, leaving out an
 * excluded one. The filters take a pool by value and return one, so they can be chained; the time
 * filter keeps the order, while the mood filter puts the best matches first. The round estimate
 * needs only the pool's size.
 */
#include <algorithm>
#include <cmath>

#include "platform/Text.h"
#include "recommendations/Lowercase.h"
#include "recommendations/MoodKeywords.h"
#include "recommendations/RecommendationEngine.h"
#include "store/SQLiteDataStore.h"

// Candidate pools: the whole film or show library with one batch query per kind of detail, and
// the filters that narrow a pool by the time the client has and by mood.

namespace marquelle {

namespace {

const std::string kCastRole = "cast";

// Moves the value out of the map, so each id may be asked for once; a second call would find the
// key with a moved-from value.
template <typename Map>
auto valueOr(Map& map, std::int64_t id, typename Map::mapped_type fallback) {
  const auto found = map.find(id);
  return found == map.end() ? fallback : std::move(found->second);
}

// A missing rating stays missing instead of becoming an empty text, so the count of a title's
// details in the splits does not include it.
template <typename Rating>
std::optional<std::string> ratingTextOf(const std::optional<Rating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

// Cut by grapheme, so a snippet does not end inside a combined character.
std::string snippetOf(const std::optional<std::string>& overview) {
  return overview ? text::graphemePrefix(*overview, RecommendationEngine::kOverviewSnippetLength) : std::string();
}

// Like valueOr it empties the entry it finds. The result is also nullopt for every title when the
// pool is loaded without the ranking details, as the map is then empty.
std::optional<std::vector<double>> embeddingOf(std::unordered_map<std::int64_t, std::vector<double>>& embeddings,
                                               std::int64_t id) {
  const auto found = embeddings.find(id);
  if (found == embeddings.end()) return std::nullopt;
  return std::move(found->second);
}

}  // namespace

// The excluded title is dropped at the join and not in the query, so a full load that contains it
// returns one title fewer than kMaxPoolSize. The order of the search result is kept, and later
// stable sorts use it to settle ties.
std::vector<CandidateRecord> RecommendationEngine::loadMovieCandidates(SQLiteDataStore& dataStore,
                                                                       std::optional<std::int64_t> excludingMediaId,
                                                                       PoolDetail detail) const {
  auto movies =
      dataStore.read().searchMovies(std::nullopt, std::nullopt, std::nullopt, static_cast<std::int64_t>(kMaxPoolSize));
  std::vector<std::int64_t> ids;
  ids.reserve(movies.size());
  for (const auto& movie : movies) {
    if (movie.id) ids.push_back(*movie.id);
  }
  // Titles without an id cannot be joined to their details, so a result made only of them counts
  // as empty too.
  if (ids.empty()) return {};

  // The store runs one statement at a time, so the batches run one after another; the first
  // failure ends the load.
  auto genres = dataStore.read().getGenresBatchForMovies(ids);
  auto keywords = dataStore.read().getKeywordsBatchForMovies(ids);
  std::map<std::int64_t, std::vector<std::string>> cast;
  std::unordered_map<std::int64_t, std::vector<double>> embeddings;
  // For other uses both maps stay empty, and the join gives each record an empty cast and no
  // embedding.
  if (detail == PoolDetail::forRanking) {
    cast = dataStore.read().getPeopleBatchForMovies(ids, kCastRole);
    embeddings = dataStore.read().getEmbeddingsBatch("movie", ids);
  }
  auto thumbnails = dataStore.read().getPrimaryThumbnailPathBatchForMovies(ids);

  std::vector<CandidateRecord> pool;
  pool.reserve(ids.size());
  for (auto& movie : movies) {
    if (!movie.id || (excludingMediaId && *movie.id == *excludingMediaId)) continue;
    const auto id = *movie.id;
    CandidateRecord record;
    record.mediaId = id;
    record.title = std::move(movie.title);
    // An unknown year becomes 0, which splitByYear leaves out of its median and the similarity
    // score takes as a plain number.
    record.year = movie.year.value_or(0);
    record.thumbnailPath = valueOr(thumbnails, id, {});
    record.genres = valueOr(genres, id, {});
    record.keywords = valueOr(keywords, id, {});
    record.cast = valueOr(cast, id, {});
    record.overviewSnippet = snippetOf(movie.overview);
    record.voteAverage = movie.voteAverage;
    record.runtimeMinutes = movie.runtimeMinutes;
    record.contentRating = ratingTextOf(movie.rating);
    record.embedding = embeddingOf(embeddings, id);
    pool.push_back(std::move(record));
  }
  return pool;
}

// Follows the film loader, except that no year is set here and the running time is an average over
// episodes from a batch of its own.
std::vector<CandidateRecord> RecommendationEngine::loadShowCandidates(SQLiteDataStore& dataStore,
                                                                      std::optional<std::int64_t> excludingMediaId,
                                                                      PoolDetail detail) const {
  auto shows =
      dataStore.read().searchShows(std::nullopt, std::nullopt, std::nullopt, static_cast<std::int64_t>(kMaxPoolSize));
  std::vector<std::int64_t> ids;
  ids.reserve(shows.size());
  for (const auto& show : shows) {
    if (show.id) ids.push_back(*show.id);
  }
  if (ids.empty()) return {};

  auto genres = dataStore.read().getGenresBatchForShows(ids);
  auto keywords = dataStore.read().getKeywordsBatchForShows(ids);
  std::map<std::int64_t, std::vector<std::string>> cast;
  std::unordered_map<std::int64_t, std::vector<double>> embeddings;
  if (detail == PoolDetail::forRanking) {
    cast = dataStore.read().getPeopleBatchForShows(ids, kCastRole);
    embeddings = dataStore.read().getEmbeddingsBatch("show", ids);
  }
  auto runtimes = dataStore.read().getAverageEpisodeRuntimeBatchForShows(ids);
  auto thumbnails = dataStore.read().getPrimaryThumbnailPathBatchForShows(ids);

  std::vector<CandidateRecord> pool;
  pool.reserve(ids.size());
  for (auto& show : shows) {
    if (!show.id || (excludingMediaId && *show.id == *excludingMediaId)) continue;
    const auto id = *show.id;
    CandidateRecord record;
    record.mediaId = id;
    record.title = std::move(show.title);
    record.thumbnailPath = valueOr(thumbnails, id, {});
    record.genres = valueOr(genres, id, {});
    record.keywords = valueOr(keywords, id, {});
    record.cast = valueOr(cast, id, {});
    record.overviewSnippet = snippetOf(show.overview);
    record.voteAverage = show.voteAverage;
    // A show without an average keeps no running time, and the time filter then lets it through.
    if (const auto runtime = runtimes.find(id); runtime != runtimes.end()) record.runtimeMinutes = runtime->second;
    record.contentRating = ratingTextOf(show.rating);
    record.embedding = embeddingOf(embeddings, id);
    pool.push_back(std::move(record));
  }
  return pool;
}

// The ranges meet without overlap: a film of 99 minutes is quick, 100 to 150 standard and 151
// epic, while for shows the same borders lie at 29, 30 to 60 and 61. A commitment not listed
// returns the pool unchanged.
std::vector<CandidateRecord> RecommendationEngine::filterByTimeCommitment(std::vector<CandidateRecord> pool,
                                                                          TimeCommitment timeCommitment,
                                                                          RecommendationMediaType mediaType) {
  const bool films = mediaType == RECOMMENDATION_MEDIA_TYPE_MOVIES;
  // [low, high] in minutes, both included.
  std::int64_t low = 0;
  std::int64_t high = 0;
  switch (timeCommitment) {
    case TIME_COMMITMENT_QUICK:
      // Open downwards, so a stored length of 0 also counts as quick.
      low = INT64_MIN;
      high = films ? 99 : 29;
      break;
    case TIME_COMMITMENT_STANDARD:
      low = films ? 100 : 30;
      high = films ? 150 : 60;
      break;
    case TIME_COMMITMENT_EPIC:
      low = films ? 151 : 61;
      high = INT64_MAX;
      break;
    default:
      return pool;
  }
  // A title of unknown length fits every commitment.
  std::erase_if(pool, [low, high](const CandidateRecord& candidate) {
    return candidate.runtimeMinutes && (*candidate.runtimeMinutes < low || *candidate.runtimeMinutes > high);
  });
  return pool;
}

// Works as a preference: a mood without keywords, or one that matches no title, returns the whole
// pool, so a pool with titles never comes back empty. Otherwise titles without a match are
// dropped.
std::vector<CandidateRecord> RecommendationEngine::filterByMood(std::vector<CandidateRecord> pool, MoodType mood) {
  const std::set<std::string>* keywords = moodKeywords(mood);
  if (!keywords) return pool;
  std::vector<std::pair<std::size_t, std::size_t>> matching;  // (matches, pool index)
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // A set, so keywords that differ only in case count as one match.
    std::set<std::string> lowered;
    for (const auto& keyword : pool[i].keywords) lowered.insert(lowercasedKey(keyword));
    std::size_t matches = 0;
    for (const auto& keyword : lowered) matches += keywords->count(keyword);
    if (matches > 0) matching.emplace_back(matches, i);
  }
  if (matching.empty()) return pool;
  // Stable, so titles with equally many matches keep their pool order: counts of 1, 3 and 1 at
  // indexes 0, 1 and 2 come out as 1, 0, 2.
  std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<CandidateRecord> kept;
  kept.reserve(matching.size());
  // Each index occurs once in the list and the old pool is not returned on this path, so its
  // records can be moved out.
  for (const auto& [matches, index] : matching) kept.push_back(std::move(pool[index]));
  return kept;
}

// Reckons that each round halves the pool until about ten titles are left: before the clamp, 80
// candidates give log2(8) = 3 rounds, and 100 give 3.32, rounded up to 4. The clamp keeps the
// estimate between 1 and kMaxRounds for pools above the final list's size.
std::int32_t RecommendationEngine::estimateTotalRounds(std::size_t candidateCount) {
  if (candidateCount <= kFinalListSize) return 0;
  const double rounds = std::ceil(std::log2(static_cast<double>(candidateCount) / 10.0));
  return static_cast<std::int32_t>(std::clamp(rounds, 1.0, static_cast<double>(kMaxRounds)));
}

}  // namespace marquelle
