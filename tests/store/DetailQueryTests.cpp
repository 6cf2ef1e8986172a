/*
 * Checks the store's detail reads, which gather a movie, show or episode together with its related
 * rows into one result. Tests write rows through store().write() or the fixture's add helpers,
 * read them back through store().read(), and use raw() to drop tables from under the store.
 * Missing related rows give empty lists or an absent file path, while an unknown id gives an
 * absent detail. A query that fails surfaces as a store error whose message names the failed step.
 */
#include "LibraryFixture.h"

namespace marquelle::testing {
namespace {

class DetailQueries : public LibraryTest {};

TEST_F(DetailQueries, MovieDetailGathersGenresCastAndAFile) {
  const auto id = addMovie("Harbour", 1987);
  store().write().linkGenresToMovie(id, {"Drama", "Adventure"});
  // The last field of each entry is its place in the cast. Zoe has 1, Adam 0 and Mia none, so the
  // read must give Adam, Zoe, Mia, which is not the order they are linked in.
  store().write().linkPeopleToMovie(
      id,
      {CastMemberInfo{"Zoe", "Pilot", "https://p/z.jpg", "1", "tmdb", 1},
       CastMemberInfo{"Adam", "Keeper", {}, "2", "tmdb", 0}, CastMemberInfo{"Mia", {}, {}, "3", "tmdb", {}}},
      "cast");
  // A second role on the same movie, so the cast list checked below also shows that directors are
  // kept out of it.
  store().write().linkPeopleToMovie(id, {CastMemberInfo{"Dee Rector", {}, {}, "4", "tmdb", 0}}, "director");

  const auto noFile = store().read().getMovieDetail(id);
  ASSERT_TRUE(noFile);
  EXPECT_EQ(noFile->movie.title, "Harbour");
  EXPECT_EQ(noFile->genres, (std::vector<std::string>{"Adventure", "Drama"}));
  EXPECT_EQ(noFile->castNames(), (std::vector<std::string>{"Adam", "Zoe", "Mia"})) << "cast order, missing last";
  EXPECT_EQ(noFile->castMembers[1], (CastMemberDetail{"Zoe", "Pilot", "https://p/z.jpg"}));
  EXPECT_EQ(noFile->filePath, std::nullopt);

  // The file is linked only after the first read, so the same movie is seen both with and without
  // a path.
  const auto fileId = addFile("/v/harbour.mkv");
  store().write().linkMovieToFile(id, fileId);
  EXPECT_EQ(store().read().getMovieDetail(id)->filePath, "/v/harbour.mkv");
}

TEST_F(DetailQueries, OnlyTheCastRoleCounts) {
  const auto id = addMovie("Crewed");
  store().write().linkPeopleToMovie(id, {CastMemberInfo{"Dee Rector", {}, {}, "4", "tmdb", 0}}, "director");
  const auto detail = store().read().getMovieDetail(id);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->castMembers.empty());
  EXPECT_TRUE(detail->castNames().empty());
}

TEST_F(DetailQueries, ShowDetailGroupsSeasonsNumerically) {
  const auto id = addShow("Long Runner");
  store().write().linkGenresToShow(id, {"Comedy"});
  store().write().linkPeopleToShow(id, {CastMemberInfo{"Host", {}, {}, "9", "tmdb", 0}}, "cast");
  // Stored out of order; seasons 0, 2 and 10 must come out as 0, 2, 10 (not "10" before "2").
  const auto s10e1 = addEpisode(id, 10, 1);
  const auto s2e2 = addEpisode(id, 2, 2);
  const auto s0e1 = addEpisode(id, 0, 1);
  // Episode 2 of season 2 is stored before episode 1, so sorting by id alone would give the wrong
  // order within the season.
  const auto s2e1 = addEpisode(id, 2, 1);
  const auto s10e3 = addEpisode(id, 10, 3);

  const auto detail = store().read().getShowDetail(id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->show.title, "Long Runner");
  EXPECT_EQ(detail->genres, std::vector<std::string>{"Comedy"});
  EXPECT_EQ(detail->castNames(), std::vector<std::string>{"Host"});
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> seasons;
  for (const auto& group : detail->seasons) {
    // Reduces each group to its season number and episode ids, so that one comparison covers
    // grouping, season order and episode order.
    std::vector<std::int64_t> episodes;
    for (const auto& e : group.episodes) episodes.push_back(*e.id);
    seasons.emplace_back(group.seasonNumber, episodes);
  }
  const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> expected = {
      {0, {s0e1}}, {2, {s2e1, s2e2}}, {10, {s10e1, s10e3}}};
  EXPECT_EQ(seasons, expected);

  // A show with no episodes or genres is still found; its lists are empty.
  const auto bare = store().read().getShowDetail(addShow("Empty"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->seasons.empty());
  EXPECT_TRUE(bare->genres.empty());
}

TEST_F(DetailQueries, EpisodeDetailCarriesAFileWhenThereIsOne) {
  const auto showId = addShow("S");
  const auto episodeId = addEpisode(showId, 1, 1, "Pilot");
  const auto noFile = store().read().getEpisodeDetail(episodeId);
  ASSERT_TRUE(noFile);
  EXPECT_EQ(noFile->episode.title, "Pilot");
  EXPECT_EQ(noFile->filePath, std::nullopt);
  store().write().linkEpisodeToFile(episodeId, addFile("/v/s/pilot.mkv"));
  EXPECT_EQ(store().read().getEpisodeDetail(episodeId)->filePath, "/v/s/pilot.mkv");
}

TEST_F(DetailQueries, UnknownIdsAreAbsentAndReadNothingElse) {
  // With the dependent tables gone, any further query would fail: an absent result proves none ran.
  raw().script("DROP TABLE movie_genres; DROP TABLE show_genres; DROP TABLE movie_people; DROP TABLE show_people; "
               "DROP TABLE episode_files; DROP TABLE movie_files;");
  // The main tables are left in place, so the look-up of the id itself can run and find no row.
  EXPECT_EQ(store().read().getMovieDetail(404), std::nullopt);
  EXPECT_EQ(store().read().getShowDetail(404), std::nullopt);
  EXPECT_EQ(store().read().getEpisodeDetail(404), std::nullopt);
}

TEST_F(DetailQueries, AFailingStepPassesItsOwnErrorOn) {
  const auto movieId = addMovie("M");
  const auto showId = addShow("S");
  const auto episodeId = addEpisode(showId, 1, 1);
  // One related table is dropped for each kind. The main rows remain, so each read gets past
  // finding its id and fails at the step named in its case.
  raw().script("DROP TABLE movie_people; DROP TABLE show_genres; DROP TABLE episode_files;");
  const struct {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { store().read().getMovieDetail(movieId); }, "Failed to get cast members for movie: "},
      {[&] { store().read().getShowDetail(showId); }, "Failed to get genres for show: "},
      {[&] { store().read().getEpisodeDetail(episodeId); }, "Failed to get files for episode: "},
  };
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    // rfind with position 0 matches only at the start of the message, so whatever text follows the
    // prefix is left open.
    EXPECT_EQ(error.message().rfind(c.prefix, 0), 0U) << error.message();
  }
}

}  // namespace
}  // namespace marquelle::testing
