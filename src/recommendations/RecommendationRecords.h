#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marquelle.pb.h"

namespace marquelle {

// One film or show of a candidate pool: what the rounds compare and what the client is shown.
// A plain value; every pool load makes its records afresh.
struct CandidateRecord {
  std::int64_t mediaId = 0;
  std::string title;
  // 0 when the title has none (always 0 for shows).
  std::int64_t year = 0;
  // The library path of a file of the title; empty when there is none.
  std::string thumbnailPath;
  std::vector<std::string> genres;
  std::vector<std::string> keywords;
  // Left empty in pools that never read it (the rounds of a session).
  std::vector<std::string> cast;
  // The first 200 user-perceived characters of the overview; empty when there is none.
  std::string overviewSnippet;
  std::optional<double> voteAverage;
  // A film's running time, a show's average episode, in whole minutes.
  std::optional<std::int64_t> runtimeMinutes;
  std::optional<std::string> contentRating;
  // Left absent in pools that never read it (the rounds of a session).
  std::optional<std::vector<double>> embedding;
  // Set only by the similar-title ranking.
  std::optional<double> similarityScore;

  bool operator==(const CandidateRecord&) const = default;
};

// The two sides of the split last shown: the media ids of the pool on either side.
struct DimensionSplit {
  std::set<std::int64_t> sideA;
  std::set<std::int64_t> sideB;

  bool operator==(const DimensionSplit&) const = default;
};

// One by-feel session: its pool narrowed pick by pick, and its own random generator.
struct RecommendationSession {
  using Clock = std::chrono::steady_clock;

  // Upper-case UUID text from the CSPRNG.
  std::string id;
  RecommendationMediaType mediaType = RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED;
  std::vector<CandidateRecord> candidatePool;
  std::int64_t currentDimensionIndex = 0;
  std::int64_t roundsCompleted = 0;
  std::optional<DimensionSplit> lastSplit;
  std::set<std::int64_t> shownMediaIds;
  // SplitMix64 state, seeded from the CSPRNG.
  std::uint64_t rngState = 0;
  Clock::time_point createdAt{};
  Clock::time_point lastActivityAt{};
  // The client that started the session: only it reaches the session.
  std::string ownerClientID;
};

// The two titles shown in one round: A stands for `sideA`, B for `sideB`.
struct CandidatePair {
  CandidateRecord a;
  CandidateRecord b;
};

}  // namespace marquelle
