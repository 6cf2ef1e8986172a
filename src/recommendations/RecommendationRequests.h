#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "recommendations/RecommendationRecords.h"

namespace marquelle {

class RecommendationEngine;
class SQLiteDataStore;

// What the three recommendation requests mean, apart from how they travel: a session request (by
// feel, by genre, similar to a title), a pick and a skip, each answered from the engine with its
// response message. The request handler wraps these in envelopes and sends them.
//
// Sessions are reached only by the client that started them: a pick or skip naming another
// client's session gets the answer for an unknown session.
//
// Concurrency: immutable after construction; safe from any thread. Every answer may call the
// library store, which blocks: call from the blocking pool, never from an I/O thread.
class RecommendationRequests {
 public:
  // `dataStore` may be empty (the library could not be opened): session requests then answer
  // kLibraryUnavailable.
  RecommendationRequests(std::shared_ptr<RecommendationEngine> engine, std::shared_ptr<SQLiteDataStore> dataStore);

  bool hasLibrary() const { return dataStore_ != nullptr; }
  const std::shared_ptr<RecommendationEngine>& engine() const { return engine_; }

  // The answer to a session request for `clientID`. Never throws: a failure of the engine or the
  // store is logged and answered as "Recommendation failed: " + its description.
  RecommendationSessionResponse answerSession(const RecommendationSessionRequest& request,
                                              const std::string& clientID) const;
  // The three modes; each throws the engine's and the store's failures.
  RecommendationSessionResponse handleByFeelSession(const RecommendationSessionRequest& request,
                                                    const std::string& clientID) const;
  RecommendationSessionResponse handleByGenreSession(const RecommendationSessionRequest& request) const;
  RecommendationSessionResponse handleSimilarToSession(const RecommendationSessionRequest& request) const;

  // Never throw.
  RecommendationPickResponse answerPick(const RecommendationPickRequest& request, const std::string& clientID) const;
  RecommendationSkipResponse answerSkip(const RecommendationSkipRequest& request, const std::string& clientID) const;

  static RecommendationCandidate makeRecommendationCandidate(const CandidateRecord& record);

  // The answer texts clients may rely on.
  static constexpr std::string_view kLibraryUnavailable = "Library data not available";
  static constexpr std::string_view kInvalidMode = "Invalid or unspecified discovery mode";
  static constexpr std::string_view kGenreRequired = "BY_GENRE mode requires a genre_name";
  static constexpr std::string_view kSeedRequired = "SIMILAR_TO mode requires a valid seed_media_id";
  static constexpr std::string_view kSessionNotFound = "Session not found: ";
  static constexpr std::string_view kRecommendationFailed = "Recommendation failed: ";

 private:
  std::shared_ptr<RecommendationEngine> engine_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
