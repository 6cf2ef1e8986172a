/*
 * Checks how the recommendation engine builds candidate pools and narrows them. The Pools tests
 * write titles through a LibraryFixture, load them back from a real SQLite library and compare
 * whole id lists, so order is tested along with membership. Two of them open a second, raw
 * connection to the same database file to drop tables or insert thousands of rows. The PoolFilters
 * tests need no database: they call the engine's static filters and round estimate on candidates
 * built in memory.
 */
#include "RecommendationTestSupport.h"
#include "store/DataStoreError.h"
#include "store/SQLiteStatement.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

// googletest builds a new Pools object for each test, so each starts with its own freshly
// initialized library and engine. The loaders take the store as an argument, which lets one
// engine_ read a second library as well.
class Pools : public ::testing::Test {
 protected:
  LibraryFixture library_;
  RecommendationEngine engine_;
};

TEST_F(Pools, AFilmRecordCarriesEveryDetailOfTheLibrary) {
  // Half of the 250 characters take one byte and half take two in UTF-8, 375 bytes in all. The
  // first 200 characters are 100 of each kind, 100 + 200 = 300 bytes, so a cut made at 200 bytes
  // would give a different snippet.
  const std::string overview250 = [] {
    std::string text;
    for (int i = 0; i < 250; ++i) text += (i % 2 ? "é" : "a");  // two bytes every other character
    return text;
  }();
  const auto rich = library_.addMovie({.title = "Heat",
                                       .year = 1995,
                                       .vote = 8.3,
                                       .runtime = 170,
                                       .rating = "R",
                                       .overview = overview250,
                                       .genres = {"Drama", "Crime"},
                                       .keywords = {"heist", "Los Angeles"},
                                       .cast = {"Pacino", "De Niro"},
                                       .embedding = std::vector<double>{0.5, -1.0},
                                       .files = {"/Films/Heat.mkv", "/Films/Heat (extra).mkv"}});
  const auto bare = library_.addMovie({.title = "Bare", .overview = std::string(120, 'x')});

  auto pool = engine_.loadMovieCandidates(library_.store(), std::nullopt, RecommendationEngine::PoolDetail::forRanking);
  ASSERT_EQ(idsOf(pool), (std::vector<std::int64_t>{rich, bare}));
  const auto& heat = pool[0];
  EXPECT_EQ(heat.title, "Heat");
  EXPECT_EQ(heat.year, 1995);
  EXPECT_EQ(heat.thumbnailPath, "/Films/Heat.mkv");  // the file registered first
  EXPECT_EQ(heat.genres, (std::vector<std::string>{"Crime", "Drama"}));
  EXPECT_EQ(heat.keywords, (std::vector<std::string>{"Los Angeles", "heist"}));  // binary order
  EXPECT_EQ(heat.cast, (std::vector<std::string>{"Pacino", "De Niro"}));        // billing order
  EXPECT_EQ(heat.overviewSnippet, overview250.substr(0, 300));                   // 200 characters, 300 bytes
  EXPECT_EQ(heat.voteAverage, 8.3);
  EXPECT_EQ(heat.runtimeMinutes, 170);
  EXPECT_EQ(heat.contentRating, "R");
  EXPECT_EQ(heat.embedding, (std::vector<double>{0.5, -1.0}));
  EXPECT_FALSE(heat.similarityScore);

  const auto& plain = pool[1];
  EXPECT_EQ(plain.year, 0);
  EXPECT_EQ(plain.thumbnailPath, "");
  EXPECT_TRUE(plain.genres.empty() && plain.keywords.empty() && plain.cast.empty());
  EXPECT_EQ(plain.overviewSnippet, std::string(120, 'x'));
  EXPECT_FALSE(plain.voteAverage || plain.runtimeMinutes || plain.contentRating || plain.embedding);

  // A session's pool leaves out what its rounds never read.
  pool = engine_.loadMovieCandidates(library_.store(), std::nullopt);
  // Without the PoolDetail argument cast and embedding stay empty, even though this film has both
  // in the library; keywords still load.
  EXPECT_TRUE(pool[0].cast.empty());
  EXPECT_FALSE(pool[0].embedding);
  EXPECT_EQ(pool[0].keywords.size(), 2U);
}

TEST_F(Pools, ExcludingOneIdLeavesOutThatTitleAlone) {
  const auto a = library_.addMovie({.title = "A"});
  const auto b = library_.addMovie({.title = "B"});
  const auto c = library_.addMovie({.title = "C"});
  // The id left out is the middle one, so the result shows that the rest keep their order. An id
  // that no title has, 4242, removes nothing.
  EXPECT_EQ(idsOf(engine_.loadMovieCandidates(library_.store(), b)), (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(idsOf(engine_.loadMovieCandidates(library_.store(), 4242)), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_TRUE(engine_.loadShowCandidates(library_.store(), std::nullopt).empty());
}

TEST_F(Pools, AShowRecordHasNoYearAndItsAverageEpisodeRuntime) {
  // The episode without a duration does not enter the average: (1500 + 1619) / 2 = 1559.5 s, or
  // 25.99 minutes, cut down to 25. Counting it as 0 would give 17, and rounding would give 26.
  const auto drama = library_.addShow({.title = "Drama Show", .vote = 7.5, .rating = "TV-MA", .genres = {"Drama"}},
                                      {1500.0, 1619.0, std::nullopt}, true);
  // 59 s is a known length that truncates to 0 minutes, so the optional holds 0. The third show
  // has just a 0 and a missing duration, which leaves its runtime unset.
  const auto shorts = library_.addShow({.title = "Shorts"}, {59.0, 59.0});
  const auto unknown = library_.addShow({.title = "Unknown"}, {0.0, std::nullopt});
  const auto pool = engine_.loadShowCandidates(library_.store(), std::nullopt);
  ASSERT_EQ(idsOf(pool), (std::vector<std::int64_t>{drama, shorts, unknown}));
  EXPECT_EQ(pool[0].year, 0);
  EXPECT_EQ(pool[0].runtimeMinutes, 25);  // 1559.5 s on average
  EXPECT_EQ(pool[0].contentRating, "TV-MA");
  EXPECT_EQ(pool[0].thumbnailPath, "/Shows/Drama Show/E1.mkv");
  EXPECT_EQ(pool[1].runtimeMinutes, 0);
  EXPECT_EQ(pool[1].thumbnailPath, "");
  EXPECT_FALSE(pool[2].runtimeMinutes);
}

TEST_F(Pools, AFailingBatchQueryFailsTheWholeLoad) {
  library_.addMovie({.title = "A", .keywords = {"x"}});
  library_.addShow({.title = "S"}, {60.0});
  {
    // Changes the file that the store already has open; the block closes this connection again
    // before the loads run.
    SQLiteConnection raw((AppPaths::applicationSupportDirectory() / "media.db").string());
    raw.execute("DROP TABLE movie_keywords");
    raw.execute("DROP TABLE show_keywords");
  }
  const struct {
    std::function<void()> load;
    std::string text;
  } cases[] = {
      {[&] { engine_.loadMovieCandidates(library_.store(), std::nullopt); },
       "Query failed: Failed to batch get keywords for movies: "},
      {[&] { engine_.loadShowCandidates(library_.store(), std::nullopt); },
       "Query failed: Failed to batch get keywords for shows: "},
  };
  for (const auto& c : cases) {
    try {
      c.load();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const DataStoreError& e) {
      EXPECT_EQ(e.code(), DataStoreErrorCode::queryFailed);
      // rfind with position 0 can match at the start alone, so this is a prefix test; whatever
      // text follows the colon is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0U) << e.what();
    }
  }
}

TEST_F(Pools, ALargeLibraryIsCutAtTenThousandTitlesWithEveryDetailLoaded) {
  // 10,050 films written in one transaction behind the store's back; each batch statement then
  // binds 10,000 ids (and a role or media type) at once.
  {
    SQLiteConnection raw((AppPaths::applicationSupportDirectory() / "media.db").string());
    raw.execute("BEGIN");
    raw.execute("INSERT INTO genres (id, name) VALUES (1, 'Drama')");
    raw.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
        "INSERT INTO movies (id, title, year, created_at, updated_at) "
        "SELECT i, 'Film ' || i, 1900 + i % 120, 0, 0 FROM n");
    // Links every film to the one genre, so whichever 10,000 titles survive the cut, the last of
    // them must come back with Drama.
    raw.execute("INSERT INTO movie_genres (movie_id, genre_id) SELECT id, 1 FROM movies");
    raw.execute("COMMIT");
  }
  const auto pool = engine_.loadMovieCandidates(library_.store(), std::nullopt, RecommendationEngine::PoolDetail::forRanking);
  ASSERT_EQ(pool.size(), 10000U);
  EXPECT_EQ(pool.back().genres, (std::vector<std::string>{"Drama"}));
}

TEST(PoolFilters, TimeCommitmentKeepsTitlesInRangeAndThoseOfUnknownLength) {
  const auto pool = [](std::vector<std::int64_t> runtimes) {
    std::vector<CandidateRecord> p;
    // The runtime doubles as the id, so the kept lists in the table can be read as minutes; id 0
    // stands for the title of unknown length.
    for (std::size_t i = 0; i < runtimes.size(); ++i) p.push_back(candidate(runtimes[i]).withRuntime(runtimes[i]));
    p.push_back(candidate(0));  // unknown length
    return p;
  };
  // Both ends of each range are tried. Films: quick below 100, standard 100 to 150, epic from 151.
  // Episodes: quick below 30, standard 30 to 60, epic from 61. An unspecified commitment, or a
  // value such as 17, filters nothing.
  const struct {
    RecommendationMediaType mediaType;
    int commitment;
    std::vector<std::int64_t> kept;
  } cases[] = {
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, TIME_COMMITMENT_QUICK, {99, 29, 30, 60, 61, 0}},
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, TIME_COMMITMENT_STANDARD, {100, 150, 0}},
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, TIME_COMMITMENT_EPIC, {151, 0}},
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, TIME_COMMITMENT_ANY, {99, 100, 150, 151, 29, 30, 60, 61, 0}},
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, TIME_COMMITMENT_UNSPECIFIED, {99, 100, 150, 151, 29, 30, 60, 61, 0}},
      {RECOMMENDATION_MEDIA_TYPE_MOVIES, 17, {99, 100, 150, 151, 29, 30, 60, 61, 0}},
      // Shows (and every media type but films) use the episode ranges.
      {RECOMMENDATION_MEDIA_TYPE_SHOWS, TIME_COMMITMENT_QUICK, {29, 0}},
      {RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED, TIME_COMMITMENT_STANDARD, {30, 60, 0}},
      {static_cast<RecommendationMediaType>(9), TIME_COMMITMENT_EPIC, {99, 100, 150, 151, 61, 0}},
  };
  for (const auto& c : cases) {
    const auto kept = RecommendationEngine::filterByTimeCommitment(pool({99, 100, 150, 151, 29, 30, 60, 61}),
                                                                   static_cast<TimeCommitment>(c.commitment),
                                                                   c.mediaType);
    EXPECT_EQ(idsOf(kept), c.kept) << c.mediaType << "/" << c.commitment;
  }
  // No fall-back to the whole pool when nothing fits.
  EXPECT_TRUE(RecommendationEngine::filterByTimeCommitment({candidate(1).withRuntime(120)}, TIME_COMMITMENT_QUICK,
                                                           RECOMMENDATION_MEDIA_TYPE_MOVIES)
                  .empty());
}

TEST(PoolFilters, MoodKeepsMatchingTitlesBestFirst) {
  const std::vector<CandidateRecord> pool = {
      candidate(1).withKeywords({"family"}),
      candidate(2).withKeywords({"Comedy", "comedy", "COMEDY"}),  // one keyword, whatever its case: 1 match
      candidate(3),
      candidate(4).withKeywords({"parody", "Slapstick", "witty", "murder"}),
      candidate(5).withKeywords({"sitcom"}),
  };
  // Title 4 stands near the end of the pool yet leads the result, because several of its keywords
  // match. Titles 2 and 5 have one match each and stay in pool order, so ties must not be
  // reshuffled.
  EXPECT_EQ(idsOf(RecommendationEngine::filterByMood(pool, MOOD_TYPE_LIGHT_FUN)), (std::vector<std::int64_t>{4, 2, 5}));
  // Nothing matches: the whole pool, in its order; likewise for a mood without keywords.
  EXPECT_EQ(idsOf(RecommendationEngine::filterByMood(pool, MOOD_TYPE_THOUGHT_PROVOKING)),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(idsOf(RecommendationEngine::filterByMood(pool, static_cast<MoodType>(42))),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(idsOf(RecommendationEngine::filterByMood(pool, MOOD_TYPE_DARK_EDGY)), (std::vector<std::int64_t>{4}));
}

TEST(PoolFilters, RoundEstimateGrowsWithTheLogOfThePool) {
  // Expected values follow the rounded-up base-2 logarithm of count / 10, with 0 for ten titles or
  // fewer: 40 gives log2(4) = 2, while 41 gives just over 2 and so 3. The last pair shows a
  // ceiling, as 10000 would come to 10 without one and 8 is expected.
  const std::pair<std::size_t, std::int32_t> cases[] = {{0, 0},    {10, 0},   {11, 1},     {20, 1},    {21, 2},
                                                         {40, 2},   {41, 3},   {1280, 7},   {1281, 8},  {10000, 8}};
  for (const auto& [count, rounds] : cases) EXPECT_EQ(RecommendationEngine::estimateTotalRounds(count), rounds) << count;
}

TEST_F(Pools, GenreListIsTheTwentyBestVotedWithUnvotedLast) {
  // 25 films of the genre; titles sort by name, votes from 0 to 9 and some without a vote.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    // Two digits with a leading zero make text order match number order; otherwise Film 10 would
    // sort before Film 2. The file names are not padded, hence /Films/7.mkv below.
    LibraryFixture::Title t{.title = fmt::format("Film {:02}", i), .year = 2000 + i, .genres = {"Noir"}};
    // Votes repeat, which gives the tie check something to test: i = 7 and i = 17 both get 9 (49 %
    // 10 and 119 % 10), and the earlier title, Film 07, must lead.
    if (i % 5 != 4) t.vote = (i * 7) % 10;  // 0..9, five titles without a vote
    t.files = {fmt::format("/Films/{}.mkv", i)};
    ids.push_back(library_.addMovie(t));
  }
  // A vote of 10 beats all the others, so a match that ignored case would put this film first and
  // break the check for 9.
  library_.addMovie({.title = "Other", .vote = 10, .genres = {"noir"}});  // exact name only

  const auto list = engine_.loadGenrePool(RECOMMENDATION_MEDIA_TYPE_MOVIES, "Noir", library_.store());
  ASSERT_EQ(list.size(), 20U);
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto before = list[i - 1].voteAverage;
    const auto after = list[i].voteAverage;
    ASSERT_TRUE(before || !after) << i;  // no voted title after an unvoted one
    if (before && after) {
      EXPECT_GE(*before, *after);
      if (*before == *after) {
        EXPECT_LT(list[i - 1].title, list[i].title);  // title order kept on ties
      }
    }
  }
  // 20 voted titles exist, so none without a vote makes the list; a 0 vote still counts as a vote.
  EXPECT_TRUE(list.back().voteAverage.has_value());
  EXPECT_EQ(list.front().voteAverage, 9);
  EXPECT_EQ(list.front().year, 2000 + 7);
  EXPECT_EQ(list.front().thumbnailPath, "/Films/7.mkv");
  EXPECT_TRUE(list.front().genres.empty());

  // A few films: those without a vote follow one voted 0.
  LibraryFixture few;
  // Title order is A, B, C and the votes ask for the exact reverse, so neither title order nor
  // insertion order could pass.
  const auto unvoted = few.addMovie({.title = "A", .genres = {"Western"}});
  const auto zero = few.addMovie({.title = "B", .vote = 0.0, .genres = {"Western"}});
  const auto seven = few.addMovie({.title = "C", .vote = 7.0, .genres = {"Western"}});
  EXPECT_EQ(idsOf(engine_.loadGenrePool(RECOMMENDATION_MEDIA_TYPE_MOVIES, "Western", few.store())),
            (std::vector<std::int64_t>{seven, zero, unvoted}));
}

TEST_F(Pools, GenreListOfShowsForEveryMediaTypeButFilms) {
  const auto show = library_.addShow(
      {.title = "Show", .vote = 6.5, .rating = "TV-14", .overview = std::string(250, 'o'), .genres = {"Drama"}},
      {1800.0}, true);
  library_.addMovie({.title = "Film", .genres = {"Drama"}});
  for (const auto type : {RECOMMENDATION_MEDIA_TYPE_SHOWS, RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED,
                          static_cast<RecommendationMediaType>(5)}) {
    const auto list = engine_.loadGenrePool(type, "Drama", library_.store());
    ASSERT_EQ(idsOf(list), (std::vector<std::int64_t>{show})) << type;
    EXPECT_EQ(list[0].year, 0);
    // Left unset although the episode has 1800 s; loadShowCandidates does fill this field from
    // episode durations.
    EXPECT_FALSE(list[0].runtimeMinutes);
    EXPECT_EQ(list[0].contentRating, "TV-14");
    EXPECT_EQ(list[0].overviewSnippet, std::string(200, 'o'));
    EXPECT_EQ(list[0].thumbnailPath, "/Shows/Show/E1.mkv");
  }
}

}  // namespace
}  // namespace marquelle::testing
