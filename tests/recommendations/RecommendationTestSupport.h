/*
 * Supplies the data for the recommendation tests at two levels. CandidateBuilder, candidate and
 * bareCandidates make records in memory, while sessionOver and ManualClock pin down the random
 * state and the time so that runs repeat. LibraryFixture goes through a real SQLite store: it
 * creates each title first, then uses the returned id to attach genres, keywords, people,
 * embeddings and files. What a test adds that way can be read back by the engine through store().
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppPaths.h"
#include "recommendations/RecommendationEngine.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// A candidate built in place: `candidate(7).withYear(1999).withGenres({"Drama"})`.
struct CandidateBuilder {
  CandidateRecord record;
  CandidateBuilder& withYear(std::int64_t year) { record.year = year; return *this; }
  CandidateBuilder& withGenres(std::vector<std::string> genres) { record.genres = std::move(genres); return *this; }
  CandidateBuilder& withKeywords(std::vector<std::string> keywords) {
    record.keywords = std::move(keywords);
    return *this;
  }
  CandidateBuilder& withVote(double vote) { record.voteAverage = vote; return *this; }
  CandidateBuilder& withRating(std::string rating) { record.contentRating = std::move(rating); return *this; }
  CandidateBuilder& withRuntime(std::int64_t minutes) { record.runtimeMinutes = minutes; return *this; }
  CandidateBuilder& withOverview(std::string overview) { record.overviewSnippet = std::move(overview); return *this; }
  // Copies the record, so one builder can yield several candidates. The with methods return a
  // reference to the builder, which for candidate(7) is a temporary: convert it within the same
  // expression or store it by value.
  operator CandidateRecord() const { return record; }  // NOLINT: builder converts implicitly
};

inline CandidateBuilder candidate(std::int64_t mediaId) {
  CandidateBuilder builder;
  builder.record.mediaId = mediaId;
  builder.record.title = "Title " + std::to_string(mediaId);
  return builder;
}

// `count` candidates with ids first, first+1, ... and nothing else.
inline std::vector<CandidateRecord> bareCandidates(std::int64_t first, std::size_t count) {
  std::vector<CandidateRecord> pool;
  for (std::size_t i = 0; i < count; ++i) pool.push_back(candidate(first + static_cast<std::int64_t>(i)));
  return pool;
}

// Keeps order and duplicates, so comparing two id lists also checks the ranking.
inline std::vector<std::int64_t> idsOf(const std::vector<CandidateRecord>& pool) {
  std::vector<std::int64_t> ids;
  for (const auto& c : pool) ids.push_back(c.mediaId);
  return ids;
}

// A clock the test moves by hand.
struct ManualClock {
  // Held through a shared pointer because function() copies the pointer into its lambda: a clock
  // handed out earlier sees later calls to advance, and still works after this object is gone.
  std::shared_ptr<RecommendationEngine::Clock::time_point> current =
      std::make_shared<RecommendationEngine::Clock::time_point>(std::chrono::hours(1000));
  // Takes fractional seconds and cuts them to whole clock ticks. Other chrono units convert by
  // themselves, so minutes(5) arrives as 300.0; a negative value moves time back.
  void advance(std::chrono::duration<double> by) {
    *current += std::chrono::duration_cast<RecommendationEngine::Clock::duration>(by);
  }
  std::function<RecommendationEngine::Clock::time_point()> function() const {
    return [current = current] { return *current; };
  }
};

// A session over `pool` with a fixed seed, as the by-feel start makes it (not stored).
inline RecommendationSession sessionOver(const RecommendationEngine& engine, std::vector<CandidateRecord> pool,
                                         std::uint64_t seed, const std::string& owner = "client-a") {
  auto session = engine.makeSession(RECOMMENDATION_MEDIA_TYPE_MOVIES, std::move(pool), owner);
  // Overwritten after makeSession has returned, so the seed governs the draws made from rngState
  // from here on.
  session.rngState = seed;
  return session;
}

// A real library file ("media.db" in a private home) with shorthands for the titles the engine reads.
class LibraryFixture {
  // First: the private home must exist before the store opens its file inside it.
  TempHome home_;

 public:
  LibraryFixture()
      : store_(std::make_shared<SQLiteDataStore>(
            (AppPaths::ensureDirectory(AppPaths::applicationSupportDirectory()) / "media.db").string())) {
    store_->initialize();
  }

  SQLiteDataStore& store() { return *store_; }
  const std::shared_ptr<SQLiteDataStore>& sharedStore() const { return store_; }

  // Serves both films and shows; addShow ignores year, runtime and files. Designated initializers
  // must name the fields in the order declared here, so moving a field breaks the tests that use
  // them.
  struct Title {
    std::string title;
    std::optional<std::int64_t> year;
    std::optional<double> vote;
    std::optional<std::int64_t> runtime;  // films only
    std::optional<std::string> rating;    // "PG-13", "TV-MA"
    std::optional<std::string> overview;
    std::vector<std::string> genres;
    std::vector<std::string> keywords;
    std::vector<std::string> cast;
    std::optional<std::vector<double>> embedding;
    std::vector<std::string> files;  // films: file paths in the order they are registered
  };

  std::int64_t addMovie(const Title& t) {
    Movie m;
    m.title = t.title;
    m.year = t.year;
    m.voteAverage = t.vote;
    m.runtimeMinutes = t.runtime;
    // Film ratings and TV ratings have separate parsers, so TV-MA belongs in addShow and PG-13
    // here.
    if (t.rating) m.rating = movieRatingFromText(*t.rating);
    m.overview = t.overview;
    m.createdAt = m.updatedAt = timestampFromSeconds(1700000000);
    const auto id = *store_->write().createMovie(m).id;
    store_->write().linkGenresToMovie(id, t.genres);
    store_->write().linkKeywordsToMovie(id, keywordInputs(t.keywords));
    store_->write().linkPeopleToMovie(id, castInfo(t.cast), "cast");
    if (t.embedding) store_->write().storeEmbedding("movie", id, *t.embedding, std::nullopt);
    // Files are registered in list order; the pool test expects the first one as the thumbnail.
    for (const auto& path : t.files) store_->write().linkMovieToFile(id, addFile(path));
    return id;
  }

  // A show with one episode per duration (season 1, numbered from 1), each with a file when
  // `withFiles` is set.
  std::int64_t addShow(const Title& t, const std::vector<std::optional<double>>& episodeDurations = {},
                       bool withFiles = false) {
    Show s;
    s.title = t.title;
    s.voteAverage = t.vote;
    if (t.rating) s.rating = tvRatingFromText(*t.rating);
    s.overview = t.overview;
    s.createdAt = s.updatedAt = timestampFromSeconds(1700000000);
    const auto id = *store_->write().createShow(s).id;
    store_->write().linkGenresToShow(id, t.genres);
    store_->write().linkKeywordsToShow(id, keywordInputs(t.keywords));
    store_->write().linkPeopleToShow(id, castInfo(t.cast), "cast");
    if (t.embedding) store_->write().storeEmbedding("show", id, *t.embedding, std::nullopt);
    std::int64_t number = 1;
    for (const auto& duration : episodeDurations) {
      Episode e;
      e.showId = id;
      e.seasonNumber = 1;
      e.episodeNumber = number;
      // An empty optional still creates an episode, one whose length is unknown, and it uses up a
      // number.
      e.durationSeconds = duration;
      e.createdAt = e.updatedAt = timestampFromSeconds(1700000001);
      const auto episodeId = *store_->write().createEpisode(e).id;
      if (withFiles) {
        store_->write().linkEpisodeToFile(episodeId,
                                          addFile("/Shows/" + t.title + "/E" + std::to_string(number) + ".mkv"));
      }
      ++number;
    }
    return id;
  }

  // Adds a library record for the path; nothing here puts a file on disk.
  std::int64_t addFile(const std::string& path) {
    MediaFile f;
    f.path = path;
    f.createdAt = f.updatedAt = timestampFromSeconds(1700000002);
    return *store_->write().createOrGetFile(f).id;
  }

 private:
  static std::vector<KeywordInput> keywordInputs(const std::vector<std::string>& names) {
    std::vector<KeywordInput> inputs;
    for (const auto& name : names) inputs.push_back({name, std::nullopt});
    return inputs;
  }
  static std::vector<CastMemberInfo> castInfo(const std::vector<std::string>& names) {
    std::vector<CastMemberInfo> info;
    std::int64_t order = 0;
    for (const auto& name : names) {
      CastMemberInfo member;
      member.name = name;
      // Billing order follows the list from 0: Pacino, De Niro become 0 and 1.
      member.order = order++;
      info.push_back(member);
    }
    return info;
  }

  // Declared after home_, so it is released first, before the private home goes away; a copy taken
  // through sharedStore() can keep the store alive longer.
  std::shared_ptr<SQLiteDataStore> store_;
};

}  // namespace marquelle::testing
