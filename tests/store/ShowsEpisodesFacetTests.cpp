/*
 * Exercises the show and episode halves of the store against a real SQLite database. Each test
 * writes through store().write() and reads back through store().read(), so both sides must agree
 * on the stored rows. raw() gives direct SQL access, used to prepare states such as a chosen next
 * id or an infinite duration, and to count rows that the read calls might not reveal. Where a log
 * line is part of the expected behaviour, a LogCapture is created just before the calls that
 * should write it.
 */
#include "support/LogCapture.h"
#include "StoreTestSupport.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

class ShowsFacet : public StoreTest {};

// Sorting makes the comparisons independent of the order searchShows returns. Duplicates are kept,
// so a show listed twice still fails a test.
std::vector<std::string> titles(const std::vector<Show>& shows) {
  std::vector<std::string> names;
  for (const auto& s : shows) names.push_back(s.title);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ShowsFacet, CreateGetUpdateRoundTrip) {
  Show full = show("The Office", "2316");
  full.omdbId = "tt0386676";
  full.rating = TVRating::tv14;
  full.overview = "Paper.";
  full.voteAverage = 8.5;
  full.metadataVersion = 2;
  const Show created = store().write().createShow(full);
  // The caller's fields must come back unchanged, with the id assigned by the store as the one
  // difference.
  Show expected = full;
  expected.id = created.id;
  EXPECT_EQ(created, expected);
  EXPECT_EQ(store().read().getShow(*created.id), expected);
  EXPECT_EQ(store().read().getShow(*created.id + 100), std::nullopt);
  EXPECT_EQ(store().read().findShowByTmdbId("2316")->id, created.id);

  Show changed = created;
  changed.title = "The Office (US)";
  // Clearing an optional field checks that an update writes the absence too, rather than keeping
  // the old tv14.
  changed.rating.reset();
  // Taken before the update, so the new updatedAt can be compared with a lower bound without
  // knowing its exact value.
  const auto before = timestampNow();
  store().write().updateShow(changed);
  const auto reread = *store().read().getShow(*created.id);
  EXPECT_EQ(reread.title, "The Office (US)");
  EXPECT_EQ(reread.rating, std::nullopt);
  EXPECT_EQ(reread.createdAt, created.createdAt);
  EXPECT_GE(reread.updatedAt, before);

  Show withoutId = changed;
  withoutId.id.reset();
  // what() is compared here, so the text includes the "Invalid data: " prefix. The checks on
  // message() below see the text without such a prefix.
  EXPECT_EQ(std::string(expectStoreError([&] { store().write().updateShow(withoutId); }).what()),
            "Invalid data: Cannot update show without ID");
  // The title differs but the TMDB id 2316 is already taken, so the UNIQUE constraint is what
  // rejects the row.
  const auto duplicate = expectStoreError([&] { store().write().createShow(show("Copy", "2316")); });
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The rest of SQLite's text is left open.
  EXPECT_EQ(duplicate.message().rfind("Failed to create show: UNIQUE constraint failed", 0), 0U) << duplicate.message();
}

TEST_F(ShowsFacet, SearchIgnoresYearAndListsMultiGenreShowsOnce) {
  const auto both = store().write().createShow(show("Night Shift"));
  const auto comedy = store().write().createShow(show("Day Off"));
  store().write().createShow(show("Plain"));
  store().write().linkGenresToShow(*both.id, {"Comedy", "Drama"});
  store().write().linkGenresToShow(*comedy.id, {"Comedy"});
  // No show was given a year, yet asking for 1999 must return the same list as asking for none.
  EXPECT_EQ(titles(store().read().searchShows(std::nullopt, std::nullopt, std::nullopt, 100)),
            titles(store().read().searchShows(std::nullopt, 1999, std::nullopt, 100)));
  // An empty genre list means no genre filter, so even Plain, which has no genres, is listed.
  EXPECT_EQ(titles(store().read().searchShows(std::nullopt, std::nullopt, std::vector<std::string>{}, 100)),
            (std::vector<std::string>{"Day Off", "Night Shift", "Plain"}));
  // Night Shift matches both genres and would appear twice if each matching link produced a row.
  // Plain matches neither and drops out.
  EXPECT_EQ(
      titles(store().read().searchShows(std::nullopt, std::nullopt, std::vector<std::string>{"Comedy", "Drama"}, 100)),
      (std::vector<std::string>{"Day Off", "Night Shift"}));
  // The query matches part of a title without regard to case.
  EXPECT_EQ(titles(store().read().searchShows("SHIFT", 2020, std::nullopt, 100)),
            std::vector<std::string>{"Night Shift"});
  EXPECT_EQ(store().read().searchShows(std::nullopt, std::nullopt, std::nullopt, 1).size(), 1U);
}

TEST_F(ShowsFacet, ExactTitleIgnoresCaseOnly) {
  const auto office = store().write().createShow(show("The Office"));
  store().write().createShow(show("The Office (US)"));
  EXPECT_EQ(store().read().findShowByExactTitle("the office")->id, office.id);
  // "Office" is contained in both stored titles but equals neither, so a substring match would be
  // caught here.
  EXPECT_EQ(store().read().findShowByExactTitle("Office"), std::nullopt);
}

TEST_F(ShowsFacet, MetadataRefreshAndTitles) {
  const auto due = store().write().createShow(show("due", "1"));
  store().write().createShow(show("Untracked"));
  Show fresh = show("Fresh", "2");
  fresh.metadataVersion = 1;
  store().write().createShow(fresh);
  // The first argument is the version wanted. Fresh is already at 1 and Untracked was given no
  // TMDB id, which leaves only the first show.
  EXPECT_EQ(store().read().getShowsNeedingMetadataRefresh(1, 100),
            (std::vector<std::pair<std::int64_t, std::string>>{{*due.id, "1"}}));
  store().write().updateShowMetadataVersion(*due.id, 1);
  EXPECT_TRUE(store().read().getShowsNeedingMetadataRefresh(1, 100).empty());
  // Titles are ordered without regard to case. Plain byte order would put the lower-case "due"
  // last, after "Untracked".
  EXPECT_EQ(store().read().getAllShowTitles(), (std::vector<std::string>{"due", "Fresh", "Untracked"}));
}

TEST_F(ShowsFacet, DeleteRemovesEpisodesAndTheirLinksButNotFiles) {
  const auto s = store().write().createShow(show("Gone"));
  const auto e = store().write().createEpisode(episode(*s.id, 1, 1));
  const auto f = store().write().createOrGetFile(file("/tv/gone.s01e01.mkv"));
  store().write().linkEpisodeToFile(*e.id, *f.id);
  store().write().linkGenresToShow(*s.id, {"Drama"});
  store().write().linkPeopleToShow(*s.id, {CastMemberInfo{"Ada Stone"}}, "cast");
  store().write().linkKeywordsToShow(*s.id, {KeywordInput{"sea", std::nullopt}});
  store().write().deleteShow(*s.id);
  store().write().deleteShow(*s.id);  // no row: still succeeds
  // Counting the tables directly also finds link rows left behind without their show, which a read
  // through the store could hide.
  auto db = raw();
  for (const char* table : {"shows", "episodes", "episode_files", "show_genres", "show_people", "show_keywords"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The file row outlives the show and its episode; only the link in episode_files goes.
  EXPECT_TRUE(store().read().getFile("/tv/gone.s01e01.mkv").has_value());
}

class EpisodesFacet : public StoreTest {
 protected:
  std::int64_t newShow(const std::string& title) { return *store().write().createShow(show(title)).id; }
};

TEST_F(EpisodesFacet, CreateTakesANewIdAndLogsItsNumbers) {
  // Give the show the id 7, as in the log line the design shows.
  raw().exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('shows', 6)");
  // sqlite_sequence holds the highest id used so far in an AUTOINCREMENT table, so a stored 6
  // makes the next show 7.
  const auto showId = newShow("Seven");
  ASSERT_EQ(showId, 7);
  LogCapture logs;
  Episode given = episode(showId, 1, 2, 1800.5);
  // An id supplied by the caller must be ignored on creation, so 99 may not turn up in the result.
  given.id = 99;
  given.title = "Second";
  const auto created = store().write().createEpisode(given);
  ASSERT_TRUE(created.id.has_value());
  EXPECT_NE(*created.id, 99);
  EXPECT_TRUE(logs.contains(fmt::format("Created episode: S1E2 for show 7 (id: {})", *created.id)));
  Episode expected = given;
  expected.id = created.id;
  EXPECT_EQ(store().read().getEpisode(*created.id), expected);
  EXPECT_EQ(store().read().getEpisode(*created.id + 1), std::nullopt);

  // The same show, season and episode number as the row above, which may exist once.
  const auto duplicate = expectStoreError([&] { store().write().createEpisode(episode(showId, 1, 2)); });
  EXPECT_EQ(duplicate.code(), DataStoreErrorCode::queryFailed);
  EXPECT_EQ(duplicate.message().rfind("Failed to create episode: ", 0), 0U);
  // No show 4242 exists. The failure proves that foreign keys are enforced on the store's
  // connection, which SQLite does not do unless asked.
  const auto orphan = expectStoreError([&] { store().write().createEpisode(episode(4242, 1, 1)); });
  EXPECT_NE(orphan.message().find("FOREIGN KEY constraint failed"), std::string::npos) << orphan.message();
}

TEST_F(EpisodesFacet, EpisodesComeInNumericSeasonAndEpisodeOrder) {
  const auto showId = newShow("Ordered");
  // Inserted out of order on purpose. Episode 10 next to 2 tells numeric order from text order,
  // where "10" would come before "2".
  for (auto [season, number] : std::vector<std::pair<int, int>>{{2, 1}, {1, 10}, {1, 2}, {1, 1}}) {
    store().write().createEpisode(episode(showId, season, number));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  for (const auto& e : store().read().getEpisodesForShow(showId)) order.emplace_back(e.seasonNumber, e.episodeNumber);
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 2}, {1, 10}, {2, 1}}));
  EXPECT_TRUE(store().read().getEpisodesForShow(showId + 1).empty());
  EXPECT_EQ(store().read().getEpisodeCountForShow(showId), 4);
  EXPECT_EQ(store().read().getEpisodeCountForShow(showId + 1), 0);
}

TEST_F(EpisodesFacet, ShowOfAnEpisodeAndDeletion) {
  const auto showId = newShow("S");
  const auto e = store().write().createEpisode(episode(showId, 1, 1));
  const auto f = store().write().createOrGetFile(file("/tv/s01e01.mkv"));
  store().write().linkEpisodeToFile(*e.id, *f.id);
  EXPECT_EQ(store().read().getShowIdForEpisode(*e.id), showId);
  EXPECT_EQ(store().read().getShowIdForEpisode(*e.id + 5), std::nullopt);
  LogCapture logs;
  store().write().deleteEpisode(*e.id);
  // No such episode exists, yet the call succeeds and logs the same line as a real deletion, so
  // the log does not prove that a row was removed.
  store().write().deleteEpisode(987);
  EXPECT_TRUE(logs.contains(fmt::format("Deleted episode (id: {})", *e.id)));
  EXPECT_TRUE(logs.contains("Deleted episode (id: 987)"));
  EXPECT_EQ(store().read().getFileCountForEpisode(*e.id), 0);
  EXPECT_TRUE(store().read().getFile("/tv/s01e01.mkv").has_value());
}

TEST_F(EpisodesFacet, AverageRuntimeInWholeMinutesOfPositiveDurations) {
  const auto a = newShow("A");
  const auto b = newShow("B");
  const auto c = newShow("C");
  store().write().createEpisode(episode(a, 1, 1, 1800.0));
  store().write().createEpisode(episode(a, 1, 2, 2700.0));
  store().write().createEpisode(episode(a, 1, 3));
  store().write().createEpisode(episode(b, 1, 1, 0.0));
  store().write().createEpisode(episode(b, 1, 2));
  store().write().createEpisode(episode(c, 1, 1, 59.9));
  EXPECT_TRUE(store().read().getAverageEpisodeRuntimeBatchForShows({}).empty());
  // Show a averages (1800 + 2700) / 2 = 2250 seconds, or 37.5 minutes, cut to 37; counting the
  // episode without a duration as zero would give 25. Show b has no positive duration and is
  // absent, while c has 59.9 seconds and stays with 0 minutes. The repeated a yields one entry and
  // the unknown 4242 none.
  EXPECT_EQ(store().read().getAverageEpisodeRuntimeBatchForShows({a, b, c, a, 4242}),
            (std::map<std::int64_t, std::int64_t>{{a, 37}, {c, 0}}));

  // A corrupt duration far past any real runtime (here infinite) gives the largest count rather
  // than an undefined, typically negative, conversion.
  const auto d = newShow("D");
  store().write().createEpisode(episode(d, 1, 1, 1.0));
  // 9e999 is too large for a double, so SQLite stores infinity.
  raw().exec(fmt::format("UPDATE episodes SET duration_seconds = 9e999 WHERE show_id = {}", d));
  // This is 2^63 - 1024, the largest double below 2^63. Converting 2^63 itself to a signed 64-bit
  // integer would overflow.
  EXPECT_EQ(store().read().getAverageEpisodeRuntimeBatchForShows({d}).at(d), 9223372036854774784);

  // Longer than SQLite allows in one statement: the look-up fails rather than splitting.
  const int limit = sqlite3_limit(raw().connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // Passing -1 to sqlite3_limit reads the limit without changing it. Every id is the same, so the
  // test also relies on duplicates each taking a bound variable.
  std::vector<std::int64_t> tooMany(static_cast<std::size_t>(limit) + 1, a);
  const auto error = expectStoreError([&] { store().read().getAverageEpisodeRuntimeBatchForShows(tooMany); });
  EXPECT_EQ(error.message().rfind("Failed to batch get average episode runtime for shows: ", 0), 0U);
}

}  // namespace
}  // namespace marquelle::testing
