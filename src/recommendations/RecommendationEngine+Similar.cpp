/*
 * Ranks the library's films or shows by their likeness to one seed title. The seed's details are
 * read with single-title queries, the rest of its kind comes from the pool loaders with the seed
 * left out, and each candidate gets a weighted sum of terms that are at most 1. The best
 * kSimilarListSize are returned in falling order of score. Names are compared as lower-cased sets,
 * so repeats and differences in case do not count.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/Text.h"
#include "recommendations/Lowercase.h"
#include "recommendations/RecommendationEngine.h"
#include "store/SQLiteDataStore.h"

// Similar titles: a profile of the seed from its own rows, then every other title of its kind
// scored by keyword, genre and cast overlap, closeness of year and vote, and (when there are
// embeddings on both sides) the cosine of the text embeddings.

namespace marquelle {

namespace {

const std::string kCastRole = "cast";

// The part of a seed that scoring reads.
struct SeedProfile {
  std::vector<std::string> genres;
  std::vector<std::string> keywords;
  std::vector<std::string> cast;
  // Stays 0 for a film without a year and for every show, whose branch does not set it.
  std::int64_t year = 0;
  // When unset, each candidate gets the same vote term of 0.5.
  std::optional<double> voteAverage;
  std::optional<std::vector<double>> embedding;
};

std::vector<std::string> namesOf(const std::vector<KeywordEntry>& keywords) {
  std::vector<std::string> names;
  names.reserve(keywords.size());
  for (const auto& keyword : keywords) names.push_back(keyword.name);
  return names;
}

std::vector<std::string> namesOf(const std::vector<CastMemberDetail>& cast) {
  std::vector<std::string> names;
  names.reserve(cast.size());
  for (const auto& member : cast) names.push_back(member.name);
  return names;
}

std::set<std::string> loweredSet(const std::vector<std::string>& values) {
  std::set<std::string> lowered;
  for (const auto& value : values) lowered.insert(lowercasedKey(value));
  return lowered;
}

// Shared entries over the distinct entries of both sets: {a, b, c} and {b, c, d} share 2 of 4,
// which gives 0.5. Two empty sets give 0 and not 1, so titles that both lack a detail gain nothing
// from it.
double jaccard(const std::set<std::string>& left, const std::set<std::string>& right) {
  std::size_t shared = 0;
  for (const auto& value : left) shared += right.count(value);
  const std::size_t together = left.size() + right.size() - shared;
  if (together == 0) return 0;
  return static_cast<double>(shared) / static_cast<double>(together);
}

}  // namespace

double RecommendationEngine::jaccardSimilarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return jaccard(loweredSet(a), loweredSet(b));
}

// The dot product over the product of the two lengths: (1, 0) and (1, 1) give 1 / 1.414, about
// 0.707. Opposed vectors give a negative result, which lowers a score. Vectors that are missing,
// empty or of different sizes give 0.
double RecommendationEngine::cosineSimilarity(const std::optional<std::vector<double>>& a,
                                              const std::optional<std::vector<double>>& b) {
  if (!a || !b || a->empty() || b->empty() || a->size() != b->size()) return 0;
  double dot = 0;
  double squaresA = 0;
  double squaresB = 0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    dot += (*a)[i] * (*b)[i];
    squaresA += (*a)[i] * (*a)[i];
    squaresB += (*b)[i] * (*b)[i];
  }
  const double denominator = std::sqrt(squaresA) * std::sqrt(squaresB);
  // Written as a negation so that a NaN denominator ends here too, since every comparison with NaN
  // is false.
  if (!(denominator > 0)) return 0;
  // Stored vectors may hold NaNs or values whose squares overflow: such a cosine is no likeness,
  // which keeps every score a number and the ranking's order well defined.
  const double cosine = dot / denominator;
  return std::isfinite(cosine) ? cosine : 0;
}

// Any media type but films is treated as shows. A seed that is not in the store gives an empty
// list and a warning, before any other query runs.
std::vector<CandidateRecord> RecommendationEngine::computeSimilarTo(std::int64_t seedMediaId,
                                                                    RecommendationMediaType mediaType,
                                                                    SQLiteDataStore& dataStore) const {
  SeedProfile seed;
  std::vector<CandidateRecord> pool;
  if (mediaType == RECOMMENDATION_MEDIA_TYPE_MOVIES) {
    const auto movie = dataStore.read().getMovie(seedMediaId);
    if (!movie) {
      logger_.warning(fmt::format("Seed movie {} not found", seedMediaId));
      return {};
    }
    seed.genres = dataStore.read().getGenresForMovie(seedMediaId);
    seed.keywords = namesOf(dataStore.read().getKeywordsForMovie(seedMediaId));
    seed.cast = namesOf(dataStore.read().getCastMembersForMovie(seedMediaId, kCastRole));
    seed.embedding = dataStore.read().getEmbedding("movie", seedMediaId);
    seed.year = movie->year.value_or(0);
    seed.voteAverage = movie->voteAverage;
    // Leaving the seed out here keeps it from turning up among its own similar titles.
    pool = loadMovieCandidates(dataStore, seedMediaId, PoolDetail::forRanking);
  } else {
    const auto show = dataStore.read().getShow(seedMediaId);
    if (!show) {
      logger_.warning(fmt::format("Seed show {} not found", seedMediaId));
      return {};
    }
    seed.genres = dataStore.read().getGenresForShow(seedMediaId);
    seed.keywords = namesOf(dataStore.read().getKeywordsForShow(seedMediaId));
    seed.cast = namesOf(dataStore.read().getCastMembersForShow(seedMediaId, kCastRole));
    seed.embedding = dataStore.read().getEmbedding("show", seedMediaId);
    seed.voteAverage = show->voteAverage;
    pool = loadShowCandidates(dataStore, seedMediaId, PoolDetail::forRanking);
  }

  // Decided once for the whole list, so that all scores use the same weights and can be compared.
  // A candidate without an embedding then gets 0 for that term.
  const bool withEmbeddings =
      seed.embedding && std::any_of(pool.begin(), pool.end(), [](const auto& c) { return c.embedding.has_value(); });

  // The seed's side of every overlap, lower-cased once.
  const auto seedKeywords = loweredSet(seed.keywords);
  const auto seedGenres = loweredSet(seed.genres);
  const auto seedCast = loweredSet(seed.cast);

  std::vector<std::pair<double, std::size_t>> scored;  // (score, pool index)
  scored.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const CandidateRecord& candidate = pool[i];
    const double k = jaccard(seedKeywords, loweredSet(candidate.keywords));
    const double g = jaccard(seedGenres, loweredSet(candidate.genres));
    const double c = jaccard(seedCast, loweredSet(candidate.cast));
    // Falls by 0.01 a year and stops at 0: 1999 against 2009 gives 0.9. A year of 0 is used as it
    // stands, so two titles that both have it get 1.
    const double y =
        std::max(0.0, 1.0 - static_cast<double>(std::llabs(seed.year - candidate.year)) / 100.0);
    // Votes of 8.0 and 6.5 are 1.5 apart and give 0.85; if either is missing, the middle value 0.5
    // neither rewards nor sinks the candidate.
    const double r = (!seed.voteAverage || !candidate.voteAverage)
                         ? 0.5
                         : std::max(0.0, 1.0 - std::abs(*seed.voteAverage - *candidate.voteAverage) / 10.0);
    double score = 0;
    if (withEmbeddings) {
      const double e = cosineSimilarity(seed.embedding, candidate.embedding);
      // Both sets of weights add up to 1. Without embeddings their 0.25 is shared out, 0.15 to
      // keywords and 0.1 to genres. The brackets fix the order of the additions; another order can
      // change the last digits of a score and so the order of near ties.
      score = ((((0.3 * k + 0.25 * e) + 0.2 * g) + 0.1 * c) + 0.1 * y) + 0.05 * r;
    } else {
      score = (((0.44999999999999996 * k + 0.30000000000000004 * g) + 0.1 * c) + 0.1 * y) + 0.05 * r;
    }
    // Every term is finite by now; this keeps the sort well defined whatever a future term does.
    if (!std::isfinite(score)) score = 0;
    scored.emplace_back(score, i);
  }
  // Equal scores keep the order in which the loader returned the titles.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<CandidateRecord> result;
  const std::size_t count = std::min(scored.size(), kSimilarListSize);
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each index occurs once in the ranking, so its record can be moved out of the pool.
    CandidateRecord record = std::move(pool[scored[i].second]);
    record.similarityScore = scored[i].first;
    // Nothing after the ranking reads these.
    record.embedding.reset();
    record.cast.clear();
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace marquelle
