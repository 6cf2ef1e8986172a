/*
 * Drives ProviderManager's film and show look-ups against a scripted server, a temporary home and
 * a fake limiter clock. A test adds providers, scripts replies by path, runs a look-up and checks
 * the record returned, the requests received, the log lines and the cache files. A look-up tries
 * the cache, asks TMDB, then OMDB, merges what came back, perhaps asking TMDB again for a rating,
 * and stores the result. Server and log live through a whole test, so replies are scripted before
 * the look-up that needs them and recorded requests are cleared before the next one is judged.
 * MergeTest calls the merge directly with hand-made records.
 */
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "platform/Text.h"
#include "providers/ProviderManager.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* kTmdbToken = "tmdb-secret-token";
constexpr const char* kOmdbKey = "omdb-secret-key";

// Two hits, so a test can tell that the first one is taken: id 603 with a poster, not 604. Neither
// carries a rating, which is why a merge with this record may need the release_dates request.
constexpr const char* kTmdbMovieSearch =
    R"({"results":[{"id":603,"title":"The Matrix","release_date":"1999-03-30","poster_path":"/m.jpg","overview":"Neo."},)"
    R"({"id":604,"title":"The Matrix Reloaded","release_date":"2003-05-15"}]})";
// The year is a string here, as OMDB sends it, and the poster is a full address, while TMDB's
// poster is a path that still needs the image base in front.
constexpr const char* kOmdbMovieSearch =
    R"({"Search":[{"Title":"The Matrix","Year":"1999","imdbID":"tt0133093","Type":"movie","Poster":"https://o.test/m.jpg"}],)"
    R"("Response":"True"})";
constexpr const char* kUsR = R"({"results":[{"iso_3166_1":"US","release_dates":[{"certification":"R","type":3}]}]})";

class HybridLookupTest : public ::testing::Test {
 protected:
  // The defaults are prepared by the fake services before the manager is built over them. The
  // clock member is already set at this point, because default member initializers run before the
  // constructor body.
  HybridLookupTest() {
    services.configure(*home.defaults());
    ProviderManager::Options options;
    options.httpClient = services.http;
    options.clock = clock;
    manager = std::make_unique<ProviderManager>(home.defaults(), home.root() / "metadata-cache", options);
  }

  // Adds one more TMDB entry at each call instead of replacing the last, so two calls give two
  // entries in that order. Passing another token lets a test script a refused key.
  void configureTmdb(std::string token = kTmdbToken) {
    manager->addProvider({makeId(), ProviderType::tmdb, std::move(token)});
  }
  void configureOmdb() { manager->addProvider({makeId(), ProviderType::omdb, kOmdbKey}); }

  // The counter is static, so ids stay distinct across the tests of one process. The number is
  // padded to twelve digits: the first call ends in 000000000001, which keeps the UUID form.
  static std::string makeId() {
    static int next = 0;
    return fmt::format("00000000-0000-4000-8000-{:012}", ++next);
  }

  // The path is given without its query, yet it answers requests that carry one. Scripting the
  // same path again replaces the earlier reply, which tests use to change a service's mind
  // halfway. OMDB sits at "/", since its requests differ only in the query.
  void reply(const std::string& path, std::string body, int status = 200) {
    services.server.on("GET", path, ScriptedResponse::json(std::move(body), status));
  }

  // Lists path and query of the recorded requests in the order they came in, so comparing the
  // whole vector checks number, order and encoding at once.
  std::vector<std::string> targets() const {
    std::vector<std::string> result;
    for (const auto& request : services.server.requests()) result.push_back(request.target);
    return result;
  }

  // Takes the plain key, such as "movie-search-heat-1995", and lets the cache turn it into a path.
  // It can be asked for entries that do not exist, which the absence checks rely on.
  fs::path entryFile(const std::string& key) { return manager->metadataCache().cacheFilePath(key); }

  // Members are destroyed in reverse order, so the manager goes first, while the clock, the server
  // and the home folder it was built with still exist. Keep it last.
  testing::TempHome home;
  testing::LogCapture logs;
  testing::FakeServices services;
  std::shared_ptr<testing::FakeLimiterClock> clock = std::make_shared<testing::FakeLimiterClock>();
  std::unique_ptr<ProviderManager> manager;
};

TEST_F(HybridLookupTest, WithNoProviderEveryLookUpIsAbsentAndNothingIsCached) {
  // Drops whatever the set-up logged, so the empty-log check below speaks for the look-ups alone.
  logs.clear();
  // The second round would show a difference if the first had stored its absent answers.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(manager->searchMovieHybrid("Heat", 1995));
    EXPECT_FALSE(manager->searchShowHybrid("Lost"));
    EXPECT_FALSE(manager->getMovieDetailsHybrid("1", "tt1"));
    EXPECT_FALSE(manager->getShowDetailsHybrid("1", "tt1"));
  }
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(logs.fromCategory("ProviderManager").empty());
  EXPECT_FALSE(fs::exists(entryFile("movie-search-heat-1995")));
  EXPECT_FALSE(fs::exists(entryFile("show-search-lost")));
}

TEST_F(HybridLookupTest, MovieSearchMergesBothServicesCachesAndIsServedFromTheCache) {
  configureTmdb();
  configureOmdb();
  // Three replies are needed: both searches, and the certification request that follows because
  // neither search hit has a rating.
  reply("/3/search/movie", kTmdbMovieSearch);
  reply("/3/movie/603/release_dates", kUsR);
  reply("/", kOmdbMovieSearch);

  const auto movie = manager->searchMovieHybrid("The Matrix", 1999);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->title, "The Matrix");
  EXPECT_EQ(movie->tmdbId, "603");
  EXPECT_EQ(movie->omdbId, "tt0133093");
  // TMDB's path "/m.jpg" joined to the image base wins over the full poster address that OMDB
  // offered.
  EXPECT_EQ(movie->posterUrl, "https://images.test/t/p/original/m.jpg");
  EXPECT_EQ(movie->rating, MovieRating::r);  // OMDB search hits carry none: the TMDB fall-back gives it
  // The order matters: both searches come first, and the certification request can only follow
  // once the merge has shown that no rating was found.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/3/search/movie?query=The%20Matrix&year=1999",
                                                 fmt::format("/?apikey={}&s=The%20Matrix&type=movie&y=1999", kOmdbKey),
                                                 "/3/movie/603/release_dates"}));
  EXPECT_TRUE(logs.contains("TMDB search found: 2 results"));
  EXPECT_TRUE(logs.contains("OMDB search found: 1 results"));
  EXPECT_TRUE(logs.contains("Results = MovieMetadata(title: \"The Matrix\""));
  EXPECT_TRUE(logs.contains("Fetched TMDB certification fallback for movie: 603"));
  EXPECT_TRUE(fs::exists(entryFile("movie-search-the matrix-1999")));

  // Forget the three requests above, so an empty list proves that the next look-up was answered
  // from the file.
  services.server.clearRequests();
  EXPECT_EQ(manager->searchMovieHybrid("THE MATRIX", 1999), movie);  // titles are lower-cased for the key
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(logs.contains("Cache hit for movie search: THE MATRIX"));
  // The key is lower-cased but not trimmed: the leading space makes it "movie-search- the
  // matrix-1999", which has no entry yet.
  EXPECT_FALSE(manager->searchMovieHybrid(" The Matrix", 1999) == std::nullopt);  // another key: asks again
  EXPECT_FALSE(services.server.requests().empty());

  // OMDB's key travels in the request's query, so a log line that printed the full address would
  // expose it. Checking the complete log also covers the cache hit and the second search.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kTmdbToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kOmdbKey), std::string::npos) << line;
  }
}

// Pins the mapping from key to file with a literal path instead of entryFile, which would follow
// any change in the cache. If the key text, the hash or the folder layout changes, entries already
// on disk would no longer be found, and this test fails.
TEST_F(HybridLookupTest, ShowSearchLostLandsInItsHashedFile) {
  configureTmdb();
  reply("/3/search/tv", R"({"results":[{"id":4607,"name":"Lost"}]})");
  reply("/3/tv/4607/content_ratings", R"({"results":[{"iso_3166_1":"US","rating":"TV-14"}]})");
  const auto show = manager->searchShowHybrid("Lost");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->rating, TVRating::tv14);
  // The sub-folder "9f" is the first two characters of the file name.
  const fs::path file =
      home.root() / "metadata-cache" / "9f" / "9f56d3812af608016a537201e7cceed5f5be985ad49f6909faa4ab1eabcac8a6.json";
  ASSERT_TRUE(fs::exists(file));
  // The file holds the record's own JSON with no wrapper around it, and reading it back must give
  // an equal record, the rating from the fall-back included.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(file)).get<ShowMetadata>(), *show);
  EXPECT_TRUE(logs.contains("Fetched TMDB content rating fallback for show: 4607"));

  services.server.clearRequests();
  EXPECT_EQ(manager->searchShowHybrid("LOST"), show);
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(logs.contains("Cache hit for show search: LOST"));
}

TEST_F(HybridLookupTest, TmdbFailureLeavesTheResultToOmdb) {
  // The scripted 401 below is what refuses the key; the server does not look at the token itself.
  configureTmdb("wrong");
  configureOmdb();
  reply("/3/search/movie", R"({"status_message":"Invalid API key"})", 401);
  reply("/", kOmdbMovieSearch);
  const auto movie = manager->searchMovieHybrid("The Matrix", std::nullopt);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->omdbId, "tt0133093");
  // With no TMDB record the merge hands back OMDB's record alone, so there is no TMDB id, and
  // OMDB's own poster address stands.
  EXPECT_FALSE(movie->tmdbId.has_value());
  EXPECT_FALSE(movie->rating.has_value());
  EXPECT_EQ(movie->posterUrl, "https://o.test/m.jpg");
  EXPECT_TRUE(logs.contains("TMDB search failed: Invalid API key"));
  EXPECT_EQ(services.server.requests().size(), 2u);  // no fall-back without a TMDB record
}

// A service that failed for a passing reason (HTTP 429 or 5xx, no answer at all) may answer next
// time: the look-up says so, and what the other service found is returned but not kept. Any other
// failure (a refused key, "not found") is final.
TEST_F(HybridLookupTest, APassingFailureIsReportedAndItsPartialAnswerNotCached) {
  configureTmdb();
  configureOmdb();
  reply("/", kOmdbMovieSearch);
  const struct {
    int status;
    bool passing;
  } cases[] = {{429, true}, {503, true}, {500, true}, {401, false}, {404, false}};
  for (const auto& test : cases) {
    services.server.clearRequests();
    reply("/3/search/movie", R"({"status_message":"no"})", test.status);
    // A title of its own for each status keeps the cases apart: the 401 answer is cached, and
    // under a shared title the 404 case would be served from it without asking.
    const std::string title = "Heat " + std::to_string(test.status);
    // A fresh outcome in each turn, so a flag set by the 503 case cannot pass for the 401 one.
    LookupOutcome outcome;
    const auto movie = manager->searchMovieHybrid(title, std::nullopt, &outcome);
    ASSERT_TRUE(movie) << test.status;
    EXPECT_EQ(movie->omdbId, "tt0133093");
    EXPECT_EQ(outcome.passingFailure, test.passing) << test.status;
    // The file must exist exactly when the failure is final. An absent year is written as 0, so
    // the key for 429 is "movie-search-heat 429-0".
    EXPECT_EQ(fs::exists(entryFile("movie-search-heat " + std::to_string(test.status) + "-0")), !test.passing)
        << test.status;
  }
  // No answer at all from TMDB: a passing failure too, and asked again at the next look-up.
  ScriptedResponse dropped;
  dropped.dropConnection = true;
  services.server.on("GET", "/3/movie/949", dropped);
  LookupOutcome outcome;
  EXPECT_FALSE(manager->getMovieDetailsHybrid(std::string("949"), std::nullopt, &outcome));
  EXPECT_TRUE(outcome.passingFailure);
  EXPECT_FALSE(outcome.reason.empty());
  services.server.clearRequests();
  // The outcome object is used again here, but the check that follows is on the requests: one new
  // request shows that the absent answer was not stored, and that one look-up makes one attempt.
  EXPECT_FALSE(manager->getMovieDetailsHybrid(std::string("949"), std::nullopt, &outcome));
  EXPECT_EQ(targets(), std::vector<std::string>{"/3/movie/949?append_to_response=credits%2Ckeywords"});
}

// An empty result list is a successful answer without a record, not a failure. It is logged as
// nil, and OMDB's record is kept in the cache as usual.
TEST_F(HybridLookupTest, EmptyTmdbSearchMergesOmdbsFirstHit) {
  configureTmdb();
  configureOmdb();
  reply("/3/search/movie", R"({"results":[]})");
  reply("/", kOmdbMovieSearch);
  const auto movie = manager->searchMovieHybrid("The Matrix", std::nullopt);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->title, "The Matrix");
  // OMDB's text "1999" has become a number in the record.
  EXPECT_EQ(movie->year, 1999);
  EXPECT_TRUE(logs.contains("Results = nil"));
  EXPECT_TRUE(fs::exists(entryFile("movie-search-the matrix-0")));
}

// The key writes an absent year as 0, so both forms meet in "movie-search-heat-0". The request
// keeps them apart: no year parameter for an absent year, "year=0" for zero. Whichever form asks
// first therefore fills the entry for both.
TEST_F(HybridLookupTest, AbsentYearAndYearZeroShareAnEntryButNotTheRequest) {
  configureTmdb();
  reply("/3/search/movie", kTmdbMovieSearch);
  reply("/3/movie/603/release_dates", kUsR);
  // The reply is about another film than the one asked for, and the look-up still succeeds: the
  // first hit is taken without comparing titles.
  ASSERT_TRUE(manager->searchMovieHybrid("Heat", std::nullopt));
  // Index 0 is the search itself; the certification request comes after it.
  EXPECT_EQ(services.server.requests().at(0).target, "/3/search/movie?query=Heat");
  services.server.clearRequests();
  ASSERT_TRUE(manager->searchMovieHybrid("Heat", 0));
  EXPECT_TRUE(services.server.requests().empty());

  // With the folder gone the next look-up has to ask again, which shows that no copy in memory
  // answers. The manager must also create the folder anew to write the entry.
  fs::remove_all(home.root() / "metadata-cache");
  ASSERT_TRUE(manager->searchMovieHybrid("Heat", 0));
  EXPECT_EQ(services.server.requests().at(0).target, "/3/search/movie?query=Heat&year=0");
  EXPECT_TRUE(fs::exists(entryFile("movie-search-heat-0")));
}

// The key is built from the ids the caller passed, "movie-details-<TMDB id>-<OMDB id>", with an
// absent id left empty.
TEST_F(HybridLookupTest, DetailsKeysAndSteps) {
  configureTmdb();
  configureOmdb();
  reply("/3/movie/603", R"({"id":603,"title":"The Matrix","imdb_id":"tt0133093","genres":[{"id":1,"name":"Action"}],)"
                        R"("runtime":136,"vote_average":8.2})");
  reply("/", R"({"Title":"The Matrix","Year":"1999","imdbID":"tt0133093","Type":"movie","Poster":"N/A",)"
             R"("Genre":"Sci-Fi","Rated":"R","Ratings":[{"Source":"Rotten Tomatoes","Value":"83%"}],"Response":"True"})");

  // Without either id there is nothing to ask for: no request goes out, and no entry appears under
  // the key with two empty parts.
  EXPECT_FALSE(manager->getMovieDetailsHybrid(std::nullopt, std::nullopt));
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_FALSE(fs::exists(entryFile("movie-details--")));

  const auto tmdbOnly = manager->getMovieDetailsHybrid("603", std::nullopt);
  ASSERT_TRUE(tmdbOnly);
  EXPECT_EQ(tmdbOnly->genres, std::vector<std::string>{"Action"});
  // The reply names an imdb_id, but the key still ends in a bare dash, because ids learned from a
  // reply do not enter it.
  EXPECT_TRUE(fs::exists(entryFile("movie-details-603-")));
  EXPECT_TRUE(logs.contains("TMDB details retrieved for id: 603"));

  // The next call adds the second id, which makes another key, so the entry just written does not
  // answer it.
  services.server.clearRequests();
  const auto both = manager->getMovieDetailsHybrid("603", "tt0133093");
  ASSERT_TRUE(both);
  EXPECT_TRUE(fs::exists(entryFile("movie-details-603-tt0133093")));
  EXPECT_EQ(both->rating, MovieRating::r);  // OMDB's rating: no fall-back request
  // The text "83%" from the ratings list is read as the number 83.
  EXPECT_EQ(both->rottenTomatoesScore, 83);
  EXPECT_EQ(both->runtimeMinutes, 136);
  // TMDB's genre list wins whole: OMDB's "Sci-Fi" is not added to it.
  EXPECT_EQ(both->genres, std::vector<std::string>{"Action"});
  // Exactly two requests: the comma in TMDB's parameter is encoded as %2C, and no release_dates
  // request follows, since OMDB's "R" already filled the rating.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/3/movie/603?append_to_response=credits%2Ckeywords",
                                                 fmt::format("/?apikey={}&i=tt0133093&plot=full", kOmdbKey)}));
  EXPECT_TRUE(logs.contains("OMDB details retrieved for id: tt0133093"));
  EXPECT_TRUE(logs.contains("Metadata = MovieMetadata("));

  // A cache hit is returned as stored, whatever the configuration says now.
  manager->setProviders({});
  EXPECT_EQ(manager->getMovieDetailsHybrid("603", "tt0133093"), both);
  EXPECT_TRUE(logs.contains("Cache hit for movie details"));
}

// One service answers and the other sends a reply that cannot be read. The show is returned from
// TMDB's part alone and, as a decoding failure is not a passing one, it is also cached.
TEST_F(HybridLookupTest, ShowDetailsFailureOfOneServiceIsAWarningOnly) {
  configureTmdb();
  configureOmdb();
  reply("/3/tv/4607", R"({"id":4607,"name":"Lost","genres":[]})");
  reply("/3/tv/4607/content_ratings", R"({"results":[]})");
  reply("/", R"({"Response":"False"})");  // lacks the required keys: a decoding failure
  const auto show = manager->getShowDetailsHybrid("4607", "tt0411008");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->title, "Lost");
  EXPECT_FALSE(show->rating.has_value());
  EXPECT_TRUE(logs.contains("OMDB details failed: "));
  // The fall-back request succeeded with an empty list, so it is logged as fetched although the
  // rating stays absent.
  EXPECT_TRUE(logs.contains("Fetched TMDB content rating fallback for show: 4607"));
  EXPECT_TRUE(fs::exists(entryFile("show-details-4607-tt0411008")));

  // An id that is not a number ends as an invalid URL in the log and an absent result; nothing is
  // thrown to the caller.
  EXPECT_FALSE(manager->getShowDetailsHybrid("not-a-number", std::nullopt));
  EXPECT_TRUE(logs.contains("TMDB details failed: Network error: Invalid URL"));
}

TEST_F(HybridLookupTest, OnlyTheFirstTmdbConfigurationIsUsedEvenWhenItFails) {
  configureTmdb("first-token");
  configureTmdb("second-token");
  // The reply depends on the token, so the second configuration would succeed if it were tried.
  // The absent result and the single request below show that it is not.
  services.server.on("GET", "/3/search/tv", [](const RecordedRequest& request) {
    return request.header("Authorization") == "Bearer second-token"
               ? ScriptedResponse::json(R"({"results":[{"id":1,"name":"X"}]})")
               : ScriptedResponse::json("{}", 401);
  });
  EXPECT_FALSE(manager->searchShowHybrid("X"));
  ASSERT_EQ(services.server.requests().size(), 1u);
  EXPECT_EQ(services.server.requests()[0].header("Authorization"), "Bearer first-token");

  // Editing the first entry (remove, add) makes the other one first.
  const auto first = manager->providers(ProviderType::tmdb).front();
  manager->removeProvider(first.id);
  manager->addProvider(first);
  // The show found this time has no rating, so the merge goes on to ask for content ratings.
  reply("/3/tv/1/content_ratings", R"({"results":[]})");
  EXPECT_TRUE(manager->searchShowHybrid("X"));
}

TEST_F(HybridLookupTest, AFailedCacheWriteIsLoggedAndTheRecordStillReturned) {
  configureTmdb();
  reply("/3/search/movie", kTmdbMovieSearch);
  reply("/3/movie/603/release_dates", kUsR);
  const fs::path file = entryFile("movie-search-heat-0");
  fs::create_directories(file.parent_path().parent_path());
  // The unnamed stream is closed at the end of this statement, so the blocking file is on disk
  // before the look-up starts.
  std::ofstream(file.parent_path()) << "a file where the sub-folder belongs";
  const auto movie = manager->searchMovieHybrid("Heat", std::nullopt);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->tmdbId, "603");
  EXPECT_TRUE(logs.contains("Failed to write cache for key movie-search-heat-0: "));
}

// Each film costs two TMDB requests, the search and the certification, and both draw on the same
// limiter. The bucket starts with two tokens and gains one a second, so A goes out at 0 and 0, B
// at 1 and 2, C at 3 and 4. The fake clock supplies these times.
TEST_F(HybridLookupTest, RequestsToOneServiceGoOutAtMostTwoInTheFirstSecondThenOnePerSecond) {
  configureTmdb();
  std::vector<double> sent;
  std::mutex sentMutex;
  const auto record = [&](std::string body) {
    // The body is captured by copy because the parameter is gone once record returns, while the
    // handler runs later. The list and its mutex outlive the look-ups and are captured by
    // reference.
    return [&, body](const RecordedRequest&) {
      std::lock_guard lock(sentMutex);
      sent.push_back(clock->secondsSinceStart());
      return ScriptedResponse::json(body);
    };
  };
  services.server.on("GET", "/3/search/movie", record(kTmdbMovieSearch));
  services.server.on("GET", "/3/movie/603/release_dates", record(kUsR));
  for (const char* title : {"A", "B", "C"}) ASSERT_TRUE(manager->searchMovieHybrid(title, std::nullopt));
  EXPECT_EQ(sent, (std::vector<double>{0, 0, 1, 2, 3, 4}));
}

// Six threads, one for each title, look it up three times through one manager.
TEST_F(HybridLookupTest, LookUpsFromSeveralThreadsShareTheLimiterAndTheCache) {
  configureTmdb();
  reply("/3/search/tv", R"({"results":[{"id":4607,"name":"Lost"}]})");
  reply("/3/tv/4607/content_ratings", R"({"results":[{"iso_3166_1":"US","rating":"TV-14"}]})");
  const std::vector<std::string> titles{"One", "Two", "Three", "Four", "Five", "Six"};
  {
    // The threads join when this vector leaves the block, so the counts below are taken after the
    // last look-up has ended.
    std::vector<std::jthread> scanners;
    for (const auto& title : titles) {
      scanners.emplace_back([&, title] {
        for (int round = 0; round < 3; ++round) EXPECT_TRUE(manager->searchShowHybrid(title)) << title;
      });
    }
  }
  // Each title is asked once or, when two threads missed the cache together, twice: never more.
  const auto requests = services.server.requests();
  // At least 12 requests: a search and a content rating for each of six titles. The upper bound of
  // 36 is what three rounds would cost if the cache answered none of them.
  EXPECT_GE(requests.size(), 2 * titles.size());
  EXPECT_LE(requests.size(), 2 * titles.size() * 3);
  for (const auto& title : titles) EXPECT_TRUE(fs::exists(entryFile("show-search-" + text::toLower(title))));
  // Never faster than the burst of two and then one per second.
  EXPECT_GE(clock->secondsSinceStart(), static_cast<double>(requests.size() - 2));
}

// Inherits the manager and server, and supplies two records that differ in each field they share,
// so a merged value shows which service it came from.
class MergeTest : public HybridLookupTest {
 protected:
  // Year, poster and runtime are left unset on purpose: OMDB has them, so the merge shows which
  // gaps it fills. The empty genre list tests that empty is not treated as absent.
  static MovieMetadata tmdbMovie() {
    MovieMetadata movie;
    movie.title = "TMDB Title";
    movie.tmdbId = "603";
    movie.omdbId = "tt-from-tmdb";
    movie.genres = {};
    movie.keywords = {KeywordInfo{1, "k"}};
    movie.backdropUrl = std::nullopt;
    movie.overview = "tmdb overview";
    movie.voteAverage = 8.0;
    movie.rating = MovieRating::g;  // never used
    return movie;
  }
  // Carries no TMDB id and no rating. A test that needs a rating sets it on its own copy.
  static MovieMetadata omdbMovie() {
    MovieMetadata movie;
    movie.title = "OMDB Title";
    movie.year = 1999;
    movie.omdbId = "tt0133093";
    movie.genres = {"Sci-Fi"};
    movie.posterUrl = "https://o.test/p.jpg";
    movie.rottenTomatoesScore = 83;
    movie.overview = "omdb overview";
    movie.runtimeMinutes = 136;
    return movie;
  }
};

// TMDB is not configured for the first half, and TMDB's record wins for most fields there. OMDB
// supplies its identifier and rating, and fills the poster, score and runtime that TMDB lacks, but
// not the year.
TEST_F(MergeTest, FieldPrecedence) {
  EXPECT_FALSE(manager->mergeMovieMetadata(std::nullopt, std::nullopt));
  EXPECT_FALSE(manager->mergeShowMetadata(std::nullopt, std::nullopt));

  auto omdb = omdbMovie();
  omdb.rating = MovieRating::nr;
  const auto merged = manager->mergeMovieMetadata(tmdbMovie(), omdb);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->title, "TMDB Title");
  EXPECT_FALSE(merged->year.has_value());       // not filled from OMDB
  EXPECT_TRUE(merged->genres.empty());          // TMDB's empty list wins
  EXPECT_EQ(merged->keywords.size(), 1u);
  EXPECT_EQ(merged->omdbId, "tt0133093");       // OMDB's identifier wins
  EXPECT_EQ(merged->posterUrl, "https://o.test/p.jpg");  // TMDB has none
  EXPECT_FALSE(merged->backdropUrl.has_value());
  EXPECT_EQ(merged->rottenTomatoesScore, 83);
  EXPECT_EQ(merged->overview, "tmdb overview");
  EXPECT_EQ(merged->voteAverage, 8.0);
  EXPECT_EQ(merged->runtimeMinutes, 136);
  EXPECT_EQ(merged->rating, MovieRating::nr);   // NR counts as a rating: no request
  EXPECT_TRUE(services.server.requests().empty());

  // Without an OMDB identifier the one TMDB knows is kept, so the field is not blanked by the
  // merge.
  omdb.omdbId.reset();
  EXPECT_EQ(manager->mergeMovieMetadata(tmdbMovie(), omdb)->omdbId, "tt-from-tmdb");

  // Only OMDB: unchanged, even without a rating, and no fall-back.
  configureTmdb();
  EXPECT_EQ(manager->mergeMovieMetadata(std::nullopt, omdbMovie()), omdbMovie());
  EXPECT_TRUE(services.server.requests().empty());

  ShowMetadata show;
  show.title = "Lost";
  show.omdbId = "tt0411008";
  show.rating = TVRating::tvPG;
  EXPECT_EQ(manager->mergeShowMetadata(std::nullopt, show), show);
}

// Follows the rating request through its outcomes: not configured, found, no US entry, refused,
// and no id to ask with. The merge does not cache, so each call sees the reply scripted just
// before it.
TEST_F(MergeTest, RatingFallBack) {
  // No TMDB configuration: no rating, no request, no line.
  auto merged = manager->mergeMovieMetadata(tmdbMovie(), std::nullopt);
  ASSERT_TRUE(merged);
  // The record came in with the rating G, and it is dropped rather than passed on: TMDB's own
  // rating field is not a source for the merge.
  EXPECT_FALSE(merged->rating.has_value());
  EXPECT_TRUE(services.server.requests().empty());

  configureTmdb();
  reply("/3/movie/603/release_dates", kUsR);
  merged = manager->mergeMovieMetadata(tmdbMovie(), std::nullopt);
  // Comparing against the full input record shows that the rating is the one field that changes,
  // from G to R.
  auto expected = tmdbMovie();
  expected.rating = MovieRating::r;
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(targets(), std::vector<std::string>{"/3/movie/603/release_dates"});

  // A reply with no US entry gives no rating, but the request worked, so the log still reports it
  // as fetched.
  reply("/3/movie/603/release_dates", R"({"results":[{"iso_3166_1":"GB","release_dates":[]}]})");
  logs.clear();
  EXPECT_FALSE(manager->mergeMovieMetadata(tmdbMovie(), std::nullopt)->rating.has_value());
  EXPECT_TRUE(logs.contains("Fetched TMDB certification fallback for movie: 603"));

  reply("/3/movie/603/release_dates", "{}", 401);
  // A refused fall-back is logged and swallowed: the merged film comes back without a rating.
  merged = manager->mergeMovieMetadata(tmdbMovie(), omdbMovie());
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->rating.has_value());
  EXPECT_TRUE(logs.contains("TMDB certification fallback failed: Invalid API key"));

  auto noId = tmdbMovie();
  // The request path is built on the TMDB id, so without one there is nothing to ask, even with
  // TMDB configured.
  noId.tmdbId.reset();
  services.server.clearRequests();
  EXPECT_FALSE(manager->mergeMovieMetadata(noId, std::nullopt)->rating.has_value());
  EXPECT_TRUE(services.server.requests().empty());

  ShowMetadata show;
  show.title = "Lost";
  show.tmdbId = "4607";
  // Shows take the same route with their own path and log text, here with a server error.
  reply("/3/tv/4607/content_ratings", "{}", 500);
  EXPECT_FALSE(manager->mergeShowMetadata(show, std::nullopt)->rating.has_value());
  EXPECT_TRUE(logs.contains("TMDB content rating fallback failed: Service unavailable: HTTP 500"));
}

}  // namespace
}  // namespace marquelle
