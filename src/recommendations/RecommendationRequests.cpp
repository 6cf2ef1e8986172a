/*
 * Answers the protocol's recommendation requests by calling the engine and turning its records
 * into response messages. A by-feel request loads and filters a pool, then either answers with a
 * final list or stores a session and shows its first pair; by-genre and similar-title requests are
 * final at once and store nothing. Each later pick narrows the stored session and brings the next
 * pair or the final list, while a skip returns the remaining pool and removes the session.
 * Refusals travel as error text inside the normal response.
 */
#include "recommendations/RecommendationRequests.h"

#include <limits>

#include <fmt/format.h>

#include "platform/ClientText.h"
#include "platform/Random.h"
#include "platform/Text.h"
#include "protocol/WirePaths.h"
#include "recommendations/RecommendationEngine.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace {

template <typename Response>
void addCandidates(Response& response, const std::vector<CandidateRecord>& pool) {
  response.mutable_candidates()->Reserve(static_cast<int>(pool.size()));
  for (const auto& record : pool) *response.add_candidates() = RecommendationRequests::makeRecommendationCandidate(record);
}

template <typename Response>
void setPair(Response& response, const CandidatePair& pair) {
  *response.mutable_pair_a() = RecommendationRequests::makeRecommendationCandidate(pair.a);
  *response.mutable_pair_b() = RecommendationRequests::makeRecommendationCandidate(pair.b);
}

RecommendationSessionResponse refused(std::string_view text) {
  RecommendationSessionResponse response;
  response.set_error_message(std::string(text));
  return response;
}

RecommendationSessionResponse finalList(const std::string& sessionID, const std::vector<CandidateRecord>& pool) {
  RecommendationSessionResponse response;
  response.set_session_id(sessionID);
  addCandidates(response, pool);
  response.set_is_final(true);
  return response;
}

// The length of the server's own session ids (upper-case UUIDs).
constexpr std::size_t kSessionIDLength = 36;

// Only an id of the server's own form can name a session: any other is not looked up.
bool isServerSessionID(const std::string& id) {
  // An id that parses as a UUID but is spelled differently from its canonical form is refused as
  // well, since the table is keyed by exact text.
  const std::optional<std::string> canonical = canonicalUuid(id);
  return canonical && *canonical == id;
}

// What an answer repeats of a session id: no more than the server's own form is long, cut
// between whole UTF-8 characters.
std::string echoedSessionID(std::string_view id) {
  if (id.size() <= kSessionIDLength) return std::string(id);
  // The cut moves back while the byte just after it is a UTF-8 continuation byte. If a three-byte
  // character fills bytes 35 to 37, the cut at 36 falls inside it and moves to 35, leaving the
  // whole character out.
  std::size_t end = kSessionIDLength;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return std::string(id.substr(0, end));
}

// Malformed, unknown, expired and foreign ids all get this same wording, so the answer does not
// reveal that another client's session exists.
std::string sessionNotFound(std::string_view id) {
  return fmt::format("{}{}", RecommendationRequests::kSessionNotFound, answerClientText(id, kSessionIDLength));
}

}  // namespace

// The store may be null, in which case answerSession refuses the request; the engine is used
// without a check and must be present. Picks and skips need only the engine.
RecommendationRequests::RecommendationRequests(std::shared_ptr<RecommendationEngine> engine,
                                               std::shared_ptr<SQLiteDataStore> dataStore)
    : engine_(std::move(engine)), dataStore_(std::move(dataStore)) {}

RecommendationCandidate RecommendationRequests::makeRecommendationCandidate(const CandidateRecord& record) {
  RecommendationCandidate candidate;
  candidate.set_media_id(record.mediaId);
  candidate.set_title(record.title);
  // A year the wire cannot carry is sent as unknown.
  const bool fits = record.year >= std::numeric_limits<std::int32_t>::min() &&
                    record.year <= std::numeric_limits<std::int32_t>::max();
  // The range check must come before the narrowing cast: a year of 3,000,000,000 goes out as 0,
  // not as a wrapped number.
  candidate.set_year(fits ? static_cast<std::int32_t>(record.year) : 0);
  candidate.set_thumbnail_path(wirePath(record.thumbnailPath));
  for (const auto& genre : record.genres) candidate.add_genres(genre);
  candidate.set_overview_snippet(record.overviewSnippet);
  // The wire value 0 also stands for an absent vote or score, so a reader cannot tell the two
  // cases apart.
  candidate.set_vote_average(record.voteAverage.value_or(0));
  candidate.set_similarity_score(record.similarityScore.value_or(0));
  return candidate;
}

// Exceptions derived from std::exception stop here and become error text. That covers the store's
// failures as well as storeSession's refusal when a session limit is reached.
RecommendationSessionResponse RecommendationRequests::answerSession(const RecommendationSessionRequest& request,
                                                                    const std::string& clientID) const {
  if (!dataStore_) return refused(kLibraryUnavailable);
  try {
    switch (request.discovery_mode()) {
      case DISCOVERY_MODE_BY_FEEL:
        return handleByFeelSession(request, clientID);
      case DISCOVERY_MODE_BY_GENRE:
        return handleByGenreSession(request);
      case DISCOVERY_MODE_SIMILAR_TO:
        return handleSimilarToSession(request);
      default:
        return refused(kInvalidMode);
    }
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Recommendation session failed: {}", error.what()));
    return refused(fmt::format("{}{}", kRecommendationFailed, error.what()));
  }
}

RecommendationSessionResponse RecommendationRequests::handleByFeelSession(const RecommendationSessionRequest& request,
                                                                          const std::string& clientID) const {
  const auto mediaType = request.media_type();
  // Every media type other than movies, unspecified included, loads shows. The default pool detail
  // applies, so cast and embeddings are not fetched.
  auto pool = mediaType == RECOMMENDATION_MEDIA_TYPE_MOVIES ? engine_->loadMovieCandidates(*dataStore_, std::nullopt)
                                                            : engine_->loadShowCandidates(*dataStore_, std::nullopt);
  pool = RecommendationEngine::filterByTimeCommitment(std::move(pool), request.time_commitment(), mediaType);
  // An unspecified mood and the "any" mood both leave the pool unfiltered.
  if (request.mood() != MOOD_TYPE_UNSPECIFIED && request.mood() != MOOD_TYPE_ANY) {
    pool = RecommendationEngine::filterByMood(std::move(pool), request.mood());
  }
  auto session = engine_->makeSession(mediaType, std::move(pool), clientID);
  const std::size_t n = session.candidatePool.size();
  const auto estimate = RecommendationEngine::estimateTotalRounds(n);
  if (n <= RecommendationEngine::kFinalListSize) {
    // Final at once; the id names no stored session.
    return finalList(session.id, session.candidatePool);
  }
  // Must run before the session is stored, because it records the split and the shown titles in
  // it. Without that split, the first pick would count a round but narrow nothing.
  const auto pair = engine_->computeNextSplit(session);
  if (!pair) return finalList(session.id, session.candidatePool);
  // The id is copied because the session is moved into the engine on the next line. If storing
  // throws, no pair is sent.
  const std::string id = session.id;
  engine_->storeSession(std::move(session));
  RecommendationSessionResponse response;
  response.set_session_id(id);
  setPair(response, *pair);
  response.set_is_final(false);
  response.set_rounds_completed(0);
  response.set_estimated_total_rounds(estimate);
  return response;
}

RecommendationSessionResponse RecommendationRequests::handleByGenreSession(
    const RecommendationSessionRequest& request) const {
  // A name made only of whitespace is trimmed to nothing and refused like a missing one.
  const std::string genre = text::trimWhitespace(request.genre_name());
  if (genre.empty()) return refused(kGenreRequired);
  return finalList("", engine_->loadGenrePool(request.media_type(), genre, *dataStore_));
}

RecommendationSessionResponse RecommendationRequests::handleSimilarToSession(
    const RecommendationSessionRequest& request) const {
  const std::int64_t seed = request.seed_media_id();
  // An unset protobuf integer reads as 0, so this check also catches a request without a seed.
  if (seed <= 0) return refused(kSeedRequired);
  const auto ranked = engine_->computeSimilarTo(seed, request.media_type(), *dataStore_);
  logger_.info(fmt::format("Similar To returned {} candidates for seed {}", ranked.size(), seed));
  return finalList("", ranked);
}

RecommendationPickResponse RecommendationRequests::answerPick(const RecommendationPickRequest& request,
                                                              const std::string& clientID) const {
  RecommendationPickResponse response;
  const auto picked = isServerSessionID(request.session_id())
                          ? engine_->applyPick(request.session_id(), clientID, request.picked_media_id())
                          : std::nullopt;
  if (!picked) {
    response.set_session_id(echoedSessionID(request.session_id()));
    response.set_error_message(sessionNotFound(request.session_id()));
    return response;
  }
  const auto rounds = static_cast<std::int32_t>(picked->roundsCompleted);
  // Rounds done plus the estimate for the remaining pool, capped at the round limit: with 6 done
  // and 4 more estimated, the answer says 8, not 10.
  const auto estimate = std::min<std::int64_t>(
      RecommendationEngine::kMaxRounds,
      picked->roundsCompleted + RecommendationEngine::estimateTotalRounds(picked->candidatePool.size()));
  response.set_rounds_completed(rounds);
  response.set_estimated_total_rounds(static_cast<std::int32_t>(estimate));
  // If the pick ended the session, its entry is already erased, so this finds nothing and the
  // final list is sent instead.
  if (const auto round = engine_->nextRound(request.session_id(), clientID)) {
    response.set_session_id(round->session.id);
    setPair(response, round->pair);
    response.set_is_final(false);
    // Taken again from the round's own session: the pick and the next round lock the engine
    // separately, so another pick by the same client may have been counted in between.
    response.set_rounds_completed(static_cast<std::int32_t>(round->session.roundsCompleted));
    return response;
  }
  response.set_session_id(picked->id);
  // The list comes from the copy that applyPick returned, as the stored session may no longer
  // exist. It can hold more than 10 titles when the round limit ended the session.
  addCandidates(response, picked->candidatePool);
  response.set_is_final(true);
  return response;
}

RecommendationSkipResponse RecommendationRequests::answerSkip(const RecommendationSkipRequest& request,
                                                              const std::string& clientID) const {
  RecommendationSkipResponse response;
  // The session is fetched as a copy, so its pool can still be read whatever happens to the stored
  // entry.
  const auto session =
      isServerSessionID(request.session_id()) ? engine_->getSession(request.session_id(), clientID) : std::nullopt;
  if (!session) {
    response.set_error_message(sessionNotFound(request.session_id()));
    return response;
  }
  // The pool is sent whole, not cut to the final list size.
  addCandidates(response, session->candidatePool);
  // Removing a session that has meanwhile gone does nothing, so a pick or a second skip arriving
  // in between causes no failure here.
  engine_->removeSession(session->id, clientID);
  return response;
}

}  // namespace marquelle
