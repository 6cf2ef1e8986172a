/*
 * Keeps the table of live sessions, narrows a session's pool pick by pick, and builds the by-genre
 * list. A session from makeSession enters the table only through storeSession; from then on
 * applyPick keeps one side of the last split and nextRound prepares the following one, so the two
 * calls alternate. A session leaves the table by expiry, by removal, or by the pick that ends it.
 * Callers receive copies, so changing a returned session does not touch the stored one.
 */
#include "recommendations/RecommendationEngine.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/Random.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

RecommendationEngine::RecommendationEngine(Options options) : options_(std::move(options)) {
  // A configured 0 is raised to 1, so code reading the option can count on at least one title.
  options_.representativeTopK = std::max<std::size_t>(1, options_.representativeTopK);
}

RecommendationEngine::Clock::time_point RecommendationEngine::now() const {
  return options_.now ? options_.now() : Clock::now();
}

// Takes no lock: the new session is not in the table yet, so no other thread can reach it.
RecommendationSession RecommendationEngine::makeSession(RecommendationMediaType mediaType,
                                                        std::vector<CandidateRecord> pool,
                                                        std::string ownerClientID) const {
  RecommendationSession session;
  session.id = makeUuidString();
  session.mediaType = mediaType;
  session.candidatePool = std::move(pool);
  const auto seed = secureRandomBytes(sizeof session.rngState);
  std::memcpy(&session.rngState, seed.data(), sizeof session.rngState);
  session.createdAt = now();
  session.lastActivityAt = session.createdAt;
  session.ownerClientID = std::move(ownerClientID);
  return session;
}

void RecommendationEngine::dropExpired(Clock::time_point current) {
  // A session idle for exactly the timeout is dropped too. With 300 seconds, one last active at
  // second 100 survives a sweep at second 399 and goes at second 400.
  const auto cutoff = current - std::chrono::duration_cast<Clock::duration>(options_.sessionTimeout);
  std::erase_if(sessions_, [cutoff](const auto& entry) { return !(entry.second.lastActivityAt > cutoff); });
}

void RecommendationEngine::removeExpiredSessions() {
  std::lock_guard lock(mutex_);
  dropExpired(now());
}

// Expects mutex_ held. The pointer leads into the map and is valid only until that entry is
// erased, so it must not outlive the lock. An unknown id and another client's id give the same
// nullptr, and callers cannot tell them apart.
RecommendationSession* RecommendationEngine::findOwned(const std::string& id, const std::string& clientID) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end() || found->second.ownerClientID != clientID) return nullptr;
  return &found->second;
}

std::optional<RecommendationSession> RecommendationEngine::getSession(const std::string& id,
                                                                      const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const auto current = now();
  // The sweep comes before the look-up, so an expired session cannot be revived by the call that
  // asks for it.
  dropExpired(current);
  RecommendationSession* session = findOwned(id, clientID);
  if (!session) return std::nullopt;
  session->lastActivityAt = current;
  return *session;
}

void RecommendationEngine::storeSession(RecommendationSession session) {
  std::lock_guard lock(mutex_);
  dropExpired(now());
  const auto existing = sessions_.find(session.id);
  // Replacement is settled before the limits are checked: it adds no entry, so an owner at the
  // limit can still update a session.
  if (existing != sessions_.end()) {
    if (existing->second.ownerClientID != session.ownerClientID) {
      throw RecommendationEngineError(RecommendationEngineErrorCode::sessionLimitReached,
                                      "the session id is already in use");
    }
    existing->second = std::move(session);
    return;
  }
  // Both limits are tested before anything is inserted, so a refusal leaves the table without the
  // new session. With a per-client limit of 4, the fourth session is stored (3 owned before it)
  // and the fifth is refused.
  if (sessions_.size() >= options_.maxSessions) {
    throw RecommendationEngineError(RecommendationEngineErrorCode::sessionLimitReached,
                                    fmt::format("the server already has {} open sessions", sessions_.size()));
  }
  const auto owned = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return entry.second.ownerClientID == session.ownerClientID;
  });
  if (static_cast<std::size_t>(owned) >= options_.maxSessionsPerClient) {
    throw RecommendationEngineError(
        RecommendationEngineErrorCode::sessionLimitReached,
        fmt::format("this client already has {} open sessions; skip one or wait until it expires", owned));
  }
  // The key is copied out first, so it does not depend on when the session is moved from.
  std::string id = session.id;
  sessions_.emplace(std::move(id), std::move(session));
}

void RecommendationEngine::removeSession(const std::string& id, const std::string& clientID) {
  std::lock_guard lock(mutex_);
  if (findOwned(id, clientID)) sessions_.erase(id);
}

std::optional<RecommendationSession> RecommendationEngine::applyPick(const std::string& sessionId,
                                                                     const std::string& clientID,
                                                                     std::int64_t pickedMediaId) {
  std::lock_guard lock(mutex_);
  const auto current = now();
  dropExpired(current);
  RecommendationSession* stored = findOwned(sessionId, clientID);
  if (!stored) return std::nullopt;
  // The pick is worked out on a copy, which is also the result: the caller still gets the narrowed
  // pool when the stored entry is erased below.
  RecommendationSession session = *stored;

  if (session.lastSplit) {
    const std::set<std::int64_t>* kept = nullptr;
    if (session.lastSplit->sideA.contains(pickedMediaId)) {
      kept = &session.lastSplit->sideA;
    } else if (session.lastSplit->sideB.contains(pickedMediaId)) {
      kept = &session.lastSplit->sideB;
    }
    // A picked id on neither side, or a session without a split, leaves the pool as it is, but the
    // round is still counted.
    if (kept) {
      std::erase_if(session.candidatePool,
                    [kept](const CandidateRecord& candidate) { return !kept->contains(candidate.mediaId); });
    }
  }
  session.roundsCompleted += 1;
  session.lastActivityAt = current;
  // Cleared only after the narrowing, because `kept` points into the split. A second pick before
  // the next round then finds no split and removes nothing.
  session.lastSplit.reset();

  // The session lives on only if both conditions hold. A pool of 24 cut to 12 is written back; cut
  // next to 6, it ends. After the eighth round it ends whatever its size.
  if (session.candidatePool.size() > kFinalListSize && session.roundsCompleted < kMaxRounds) {
    *stored = session;
  } else {
    sessions_.erase(sessionId);
  }
  return session;
}

std::optional<RecommendationEngine::Round> RecommendationEngine::nextRound(const std::string& sessionId,
                                                                           const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const auto current = now();
  dropExpired(current);
  RecommendationSession* stored = findOwned(sessionId, clientID);
  if (!stored) return std::nullopt;
  if (stored->candidatePool.size() <= kFinalListSize || stored->roundsCompleted >= kMaxRounds) return std::nullopt;

  // The split is computed on a copy, so when no pair can be made the stored session, its generator
  // state included, stays unchanged.
  RecommendationSession session = *stored;
  auto pair = computeNextSplit(session);
  if (!pair) return std::nullopt;
  session.lastActivityAt = current;
  *stored = session;
  return Round{std::move(session), std::move(*pair)};
}

// Counts without a sweep, so sessions that have expired but not yet been dropped are included.
std::size_t RecommendationEngine::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

template <typename Rating>
std::optional<std::string> ratingTextOf(const std::optional<Rating>& rating) {
  if (!rating) return std::nullopt;
  return std::string(ratingText(*rating));
}

std::string overviewSnippet(const std::optional<std::string>& overview) {
  if (!overview) return {};
  return text::graphemePrefix(*overview, RecommendationEngine::kOverviewSnippetLength);
}

}  // namespace

// Any media type other than movies takes the show branch. Genres, keywords, cast and embedding
// stay unset in these records, and shows also get no year or running time.
std::vector<CandidateRecord> RecommendationEngine::loadGenrePool(RecommendationMediaType mediaType,
                                                                 const std::string& genreName,
                                                                 SQLiteDataStore& dataStore) const {
  std::vector<CandidateRecord> pool;
  if (mediaType == RECOMMENDATION_MEDIA_TYPE_MOVIES) {
    for (auto& hit : dataStore.read().getMoviesByGenre(genreName)) {
      CandidateRecord record;
      record.mediaId = hit.movie.id.value_or(0);
      record.title = std::move(hit.movie.title);
      record.year = hit.movie.year.value_or(0);
      record.thumbnailPath = hit.thumbnailPath.value_or("");
      record.overviewSnippet = overviewSnippet(hit.movie.overview);
      record.voteAverage = hit.movie.voteAverage;
      record.runtimeMinutes = hit.movie.runtimeMinutes;
      record.contentRating = ratingTextOf(hit.movie.rating);
      pool.push_back(std::move(record));
    }
  } else {
    for (auto& hit : dataStore.read().getShowsByGenre(genreName)) {
      CandidateRecord record;
      record.mediaId = hit.show.id.value_or(0);
      record.title = std::move(hit.show.title);
      record.thumbnailPath = hit.thumbnailPath.value_or("");
      record.overviewSnippet = overviewSnippet(hit.show.overview);
      record.voteAverage = hit.show.voteAverage;
      record.contentRating = ratingTextOf(hit.show.rating);
      pool.push_back(std::move(record));
    }
  }
  // Best vote first; titles without a vote after all others; ties keep the store's title order.
  std::stable_sort(pool.begin(), pool.end(), [](const CandidateRecord& a, const CandidateRecord& b) {
    // With one vote missing, the title that has a vote goes first; with both missing neither goes
    // first, which keeps the ordering consistent as the sort requires. Votes of 7.1, none, 8.4
    // come out as 8.4, 7.1, none.
    if (!a.voteAverage || !b.voteAverage) return a.voteAverage.has_value() && !b.voteAverage.has_value();
    return *a.voteAverage > *b.voteAverage;
  });
  // Cut only after sorting, so the best-voted titles remain rather than the first ones by title.
  if (pool.size() > kGenreListSize) pool.resize(kGenreListSize);
  return pool;
}

}  // namespace marquelle
