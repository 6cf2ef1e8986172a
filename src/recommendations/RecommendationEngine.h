#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "recommendations/RecommendationEngineError.h"
#include "recommendations/RecommendationRecords.h"

namespace marquelle {

class SQLiteDataStore;

// The recommendation engine: the live by-feel sessions and their rounds, the candidate pools, the
// split dimensions, the genre list and the similar-title ranking.
//
// Sessions live only in memory. Each belongs to the client that started it: every session
// operation takes the caller's client id, and another client's session is treated as one that does
// not exist. Their number is bounded per client and in total (storeSession refuses beyond).
//
// Code by concern: RecommendationEngine.cpp (session table, picks, rounds, genre list), +Splits
// (dimensions, fallback, representatives), +Pools (loading and filtering pools, round estimate),
// +Similar (similar-title ranking).
//
// Concurrency: one mutex. `sessions_` is guarded by `mutex_`; every session operation does its
// sweep, look-up, change and write-back under one hold, so no caller sees a half-updated session.
// The loaders, the genre list and the similar-title ranking touch no session and call the library
// store, which blocks: call them from the blocking pool, never from an I/O thread. Everything else
// reads only the constant parameters.
class RecommendationEngine {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::duration<double> sessionTimeout = std::chrono::seconds(300);
    double splitQualityTolerance = 0.08;
    std::size_t representativeTopK = 4;
    // A session holds a whole filtered pool (up to 10,000 titles), so their number is bounded.
    std::size_t maxSessionsPerClient = 4;
    std::size_t maxSessions = 64;
    // The clock of session activity and expiry; the steady clock when empty.
    std::function<Clock::time_point()> now;
  };

  // Which per-title details a loaded pool carries. The rounds of a session never read cast or
  // embeddings, so their pools leave both out (and the store is not asked for them).
  enum class PoolDetail { forRounds, forRanking };

  // The groups one dimension divides a pool into: indexes into the pool, each group in pool order.
  struct SplitGroups {
    std::vector<std::size_t> first;
    std::vector<std::size_t> second;
    bool operator==(const SplitGroups&) const = default;
  };

  static constexpr std::size_t kMaxPoolSize = 10000;
  static constexpr std::size_t kFinalListSize = 10;
  static constexpr std::int64_t kMaxRounds = 8;
  static constexpr std::size_t kGenreListSize = 20;
  static constexpr std::size_t kSimilarListSize = 10;
  static constexpr std::size_t kOverviewSnippetLength = 200;

  RecommendationEngine() : RecommendationEngine(Options{}) {}
  explicit RecommendationEngine(Options options);
  RecommendationEngine(const RecommendationEngine&) = delete;
  RecommendationEngine& operator=(const RecommendationEngine&) = delete;

  const Options& options() const { return options_; }

  // ---- Sessions (RecommendationEngine.cpp) ----------------------------------------------------------
  // A new session for `ownerClientID` over `pool`: a fresh id and generator seed from the CSPRNG,
  // created and last active now. Not stored.
  RecommendationSession makeSession(RecommendationMediaType mediaType, std::vector<CandidateRecord> pool,
                                    std::string ownerClientID) const;
  // The client's live session, its activity time moved to now; none for an unknown, finished,
  // expired or foreign id.
  std::optional<RecommendationSession> getSession(const std::string& id, const std::string& clientID);
  // Drops every session idle for the timeout or longer.
  void removeExpiredSessions();
  // Sweeps, then stores the session under its id (replacing the owner's session of that id). Throws
  // RecommendationEngineError(sessionLimitReached) when a new session would pass a limit, and
  // refuses to replace another client's session the same way.
  void storeSession(RecommendationSession session);
  // Removes the client's session of that id; nothing for an unknown or foreign id.
  void removeSession(const std::string& id, const std::string& clientID);
  // Keeps the side of the picked title, counts the round and ends the session once 10 titles or
  // fewer remain or 8 rounds are done; yields the session after the pick either way, or none when
  // the client has no live session of that id.
  std::optional<RecommendationSession> applyPick(const std::string& sessionId, const std::string& clientID,
                                                 std::int64_t pickedMediaId);
  // Prepares and stores the next round; none when the session is over, unknown, foreign, or no
  // split can be made.
  struct Round {
    RecommendationSession session;
    CandidatePair pair;
  };
  std::optional<Round> nextRound(const std::string& sessionId, const std::string& clientID);
  std::size_t sessionCount() const;

  // The by-genre list: at most 20 titles of the genre (from the first 200 by title), best vote
  // first, titles without a vote last. Blocking; throws the store's errors.
  std::vector<CandidateRecord> loadGenrePool(RecommendationMediaType mediaType, const std::string& genreName,
                                             SQLiteDataStore& dataStore) const;

  // ---- Splits and the pair shown (RecommendationEngine+Splits.cpp) -----------------------------------
  // Chooses the split of the session's pool and the title shown for each side; records the split,
  // the shown titles and the advanced generator in the session. None for a pool of fewer than 2.
  std::optional<CandidatePair> computeNextSplit(RecommendationSession& session) const;
  static std::optional<SplitGroups> splitByMood(const std::vector<CandidateRecord>& pool);
  static std::optional<SplitGroups> splitByGenre(const std::vector<CandidateRecord>& pool);
  static std::optional<SplitGroups> splitByYear(const std::vector<CandidateRecord>& pool);
  static std::optional<SplitGroups> splitByContentRating(const std::vector<CandidateRecord>& pool);
  static std::optional<SplitGroups> splitByVoteAverage(const std::vector<CandidateRecord>& pool);
  // The pool's indexes in the order of a Fisher-Yates shuffle drawn from the session's generator.
  std::vector<std::size_t> fallbackSplit(const std::vector<CandidateRecord>& pool,
                                         RecommendationSession& session) const;
  // The index (into `side`) of the title that stands for a non-empty side: among the titles not yet
  // shown (all of them when every one was), one of the richest four, richer ones likelier.
  std::size_t selectRepresentatives(const std::vector<const CandidateRecord*>& side,
                                    const std::set<std::int64_t>& excluding, RecommendationSession& session) const;

  // ---- Pools (RecommendationEngine+Pools.cpp) ----------------------------------------------------
  // Every film (show) of the library, at most 10,000 in the store's order, less `excludingMediaId`.
  // Blocking; throws the store's errors, never a partial pool.
  std::vector<CandidateRecord> loadMovieCandidates(SQLiteDataStore& dataStore,
                                                   std::optional<std::int64_t> excludingMediaId,
                                                   PoolDetail detail = PoolDetail::forRounds) const;
  std::vector<CandidateRecord> loadShowCandidates(SQLiteDataStore& dataStore,
                                                  std::optional<std::int64_t> excludingMediaId,
                                                  PoolDetail detail = PoolDetail::forRounds) const;
  static std::vector<CandidateRecord> filterByTimeCommitment(std::vector<CandidateRecord> pool,
                                                             TimeCommitment timeCommitment,
                                                             RecommendationMediaType mediaType);
  static std::vector<CandidateRecord> filterByMood(std::vector<CandidateRecord> pool, MoodType mood);
  static std::int32_t estimateTotalRounds(std::size_t candidateCount);

  // ---- Similar titles (RecommendationEngine+Similar.cpp) -------------------------------------------
  // The 10 titles of the same kind most like the seed, best first, each with its score; empty when
  // the seed is not a title of that kind. Blocking; throws the store's errors.
  std::vector<CandidateRecord> computeSimilarTo(std::int64_t seedMediaId, RecommendationMediaType mediaType,
                                                SQLiteDataStore& dataStore) const;
  static double jaccardSimilarity(const std::vector<std::string>& a, const std::vector<std::string>& b);
  static double cosineSimilarity(const std::optional<std::vector<double>>& a,
                                 const std::optional<std::vector<double>>& b);

 private:
  Clock::time_point now() const;
  // The sweep; expects mutex_ held.
  void dropExpired(Clock::time_point now);
  // The client's stored session of that id, or nullptr.
  RecommendationSession* findOwned(const std::string& id, const std::string& clientID);

  Options options_;
  AppLogger logger_{"RecommendationEngine"};

  mutable std::mutex mutex_;
  std::map<std::string, RecommendationSession> sessions_;  // guarded by mutex_
};

}  // namespace marquelle
