/*
 * Runs whole library scans with metadata looked up through a ProviderManager, then checks both the
 * rows the scan wrote and the requests the scripted server received. The fixture sets default
 * answers; a test replaces some of them, creates video files and a location, builds the scanner
 * over the provider source and waits for each scan's future before it reads the database. The
 * column metadata_version carries the outcome from scan to scan: 1 for metadata found, 0 for a
 * final "no match", -1 for a look-up to be repeated. Request and probe counts add up across scans,
 * so tests clear them before a scan they want to measure alone.
 */
#include <atomic>

#include <fmt/format.h>

#include "library/ProviderMetadataSource.h"
#include "library/ScannerHarness.h"
#include "providers/ProviderManager.h"
#include "providers/ProviderTestSupport.h"

namespace marquelle {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

// Scans against the real provider manager talking to a local fake TMDB over https.
class ProviderScan : public testing::ScannerTest {
 protected:
  // The base fixture must be set up first, since home, used right below, comes from it. The
  // answers registered here are defaults: a test that registers the same method and path again
  // afterwards gets its own answer instead.
  void SetUp() override {
    ScannerTest::SetUp();
    services.configure(*home.defaults());
    ProviderManager::Options options;
    options.httpClient = services.http;
    options.clock = std::make_shared<testing::FakeLimiterClock>();
    providers = std::make_shared<ProviderManager>(home.defaults(), home.root() / "metadata-cache", options);
    // The id is what a test passes to removeProvider later to take the TMDB configuration away
    // again, so the two strings must stay equal.
    providers->addProvider({"00000000-0000-4000-8000-000000000001", ProviderType::tmdb, "tmdb-token"});
    metadata.reset();
    source = std::make_shared<ProviderMetadataSource>(providers);

    auto& server = services.server;
    // The query is matched in its percent-encoded form, so a change in how the client encodes
    // spaces would make this film "not found" rather than fail loudly.
    server.on("GET", "/3/search/movie", [](const RecordedRequest& request) {
      if (request.query().find("query=The%20Matrix") != std::string::npos) {
        return ScriptedResponse::json(R"({"results":[{"id":603,"title":"The Matrix","release_date":"1999-03-30"}]})");
      }
      // An empty result list is a proper answer, not an error: titles such as "Unknown Film" end
      // with metadata_version 0 and are not asked for again.
      return ScriptedResponse::json(R"({"results":[]})");
    });
    // These details deliver the values that tests look for later: runtime 136, vote 8.2, one cast
    // member, one keyword. They carry no overview, and the backfill test depends on that when it
    // expects the stored overview to survive.
    server.on("GET", "/3/movie/603",
              ScriptedResponse::json(R"({"id":603,"title":"The Matrix","release_date":"1999-03-30",)"
                                     R"("genres":[{"id":28,"name":"Action"}],"runtime":136,"vote_average":8.2,)"
                                     R"("credits":{"cast":[{"id":6384,"name":"Keanu Reeves","character":"Neo","order":0}]},)"
                                     R"("keywords":{"keywords":[{"id":310,"name":"artificial intelligence"}]}})"));
    server.on("GET", "/3/movie/603/release_dates", ScriptedResponse::json(R"({"results":[]})"));
    server.on("GET", "/3/search/tv", [](const RecordedRequest& request) {
      if (request.query().find("query=Show%20Name") != std::string::npos) {
        return ScriptedResponse::json(R"({"results":[{"id":812,"name":"Show Name"}]})");
      }
      return ScriptedResponse::json(R"({"results":[]})");
    });
    server.on("GET", "/3/tv/812", ScriptedResponse::json(R"({"id":812,"name":"Show Name","genres":[{"id":18,"name":"Drama"}]})"));
    server.on("GET", "/3/tv/812/content_ratings", ScriptedResponse::json(R"({"results":[]})"));
    // The list names episodes 1 and 2 only, and the second has no overview. A file for episode 3
    // is therefore recorded without a title, which shows that a gap in the list does not lose the
    // episode.
    server.on("GET", "/3/tv/812/season/1",
              ScriptedResponse::json(R"({"episodes":[{"episode_number":1,"season_number":1,"name":"Pilot","overview":"It begins."},)"
                                     R"({"episode_number":2,"season_number":1,"name":"Second"}]})"));
  }

  // Replaces the fixture's scanner with one that looks titles up through source, so it can be
  // called only after SetUp has made source. The fixture keeps ownership; the returned reference
  // is valid until the scanner is replaced or the fixture ends. Tests bind it to a local that
  // hides the member of the same name.
  LibraryScanner& scannerOverProviders() {
    scanner = std::make_unique<LibraryScanner>(
        LibraryScanner::Dependencies{store, locations, mapper, excluded, probe, source},
        LibraryScanner::Options{std::chrono::milliseconds(0)});
    return *scanner;
  }

  // Counts requests since the last clearRequests whose path equals the given one as a whole, so
  // "/3/tv/812" does not count "/3/tv/812/season/1".
  std::size_t requestsTo(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : services.server.requests()) count += request.path() == path ? 1 : 0;
    return count;
  }

  testing::FakeServices services;
  // Kept in the fixture as well as inside source because tests reach through it to the cache on
  // disk and remove the provider between scans.
  std::shared_ptr<ProviderManager> providers;
  std::shared_ptr<ProviderMetadataSource> source;
};

// Eight files go in, and six come out as three films and three episodes. The one under the dot
// folder ".partial" and the one under the excluded "Extras" must leave no row. The episode files
// mix the S01E01 and 1x02 styles, and the third lies directly in the show's folder, yet all three
// must join one show and season.
TEST_F(ProviderScan, FilmsAndEpisodesGetTheirMetadataAndASecondScanAsksNothing) {
  video("Movies/The Matrix (1999)/The Matrix (1999).mkv");
  video("Movies/Unknown Film (2000)/unknown.mkv");
  video("TV/Show Name/Season 1/Show Name - S01E01.mkv");
  video("TV/Show Name/Season 1/Show Name 1x02.mkv");
  video("TV/Show Name/Show Name 1x03.mkv");
  video("Movies/Heat/heat.mkv");
  video("Movies/.partial/Partial (2003)/partial.mkv");
  video("Movies/Extras/Extra (2004)/extra.mkv");
  excluded->addExclusion(tree.path("Movies/Extras"));
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();

  // The scan runs behind a future, so the queries below make sense only once it is ready. ASSERT
  // ends the test on a hang instead of letting it compare a half-written database.
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // IFNULL is needed because joining text with NULL in SQLite gives NULL, which would blank the
  // whole row. "Heat" has no year in its folder name, hence the first "-"; only the film with a
  // match has an id, version 1 and a runtime.
  EXPECT_EQ(texts("SELECT title || '|' || IFNULL(year, '-') || '|' || IFNULL(tmdb_id, '-') || '|' || "
                  "metadata_version || '|' || IFNULL(runtime_minutes, '-') FROM movies ORDER BY title"),
            (std::vector<std::string>{"Heat|-|-|0|-", "The Matrix|1999|603|1|136", "Unknown Film|2000|-|0|-"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"3"});
  EXPECT_EQ(texts("SELECT p.name FROM people p JOIN movie_people mp ON mp.person_id = p.id"),
            std::vector<std::string>{"Keanu Reeves"});
  EXPECT_EQ(texts("SELECT s.title || ' ' || s.tmdb_id || ' ' || e.episode_number || ' ' || IFNULL(e.title, '-') || ' ' || "
                  "IFNULL(e.overview, '-') FROM episodes e JOIN shows s ON s.id = e.show_id ORDER BY e.episode_number"),
            (std::vector<std::string>{"Show Name 812 1 Pilot It begins.", "Show Name 812 2 Second -",
                                      "Show Name 812 3 - -"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"3"});
  // Three episodes of the same season share one request for its list.
  EXPECT_EQ(requestsTo("/3/tv/812/season/1"), 1u);
  // The key is made of the show's TMDB id and the season number, 812 and 1 here.
  EXPECT_TRUE(std::filesystem::exists(providers->metadataCache().cacheFilePath("season-episodes-812-1")));
  for (const auto& request : services.server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer tmdb-token") << request.target;
  }

  // Both counters are emptied so that the checks below speak of the second scan alone. It must ask
  // nothing even for "Heat" and "Unknown Film", whose searches found no match.
  services.server.clearRequests();
  probe->reset();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_EQ(probe->count(), 0);
}

// Sets a 404, which is an answer (there is no such season), against a 401, which is not. Two
// episodes per season make the difference visible: one request for season 2, two for season 3.
TEST_F(ProviderScan, SeasonDataFailuresAndUnknownSeasons) {
  services.server.on("GET", "/3/tv/812/season/2", ScriptedResponse::json(R"({"status_message":"gone"})", 404));
  services.server.on("GET", "/3/tv/812/season/3", ScriptedResponse::json(R"({"status_message":"Invalid API key"})", 401));
  video("Show Name/Season 2/Show Name - S02E01.mkv");
  video("Show Name/Season 2/Show Name - S02E02.mkv");
  video("Show Name/Season 3/Show Name - S03E01.mkv");
  video("Show Name/Season 3/Show Name - S03E02.mkv");
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);

  // The unknown season is asked once and remembered; the failing one for each new episode.
  EXPECT_EQ(requestsTo("/3/tv/812/season/2"), 1u);
  EXPECT_EQ(requestsTo("/3/tv/812/season/3"), 2u);
  // Both lines come from the 401 answers, one for each episode of season 3; the 404 adds none.
  EXPECT_EQ(log.count("Failed to fetch season details from TMDB: "), 2u);
  EXPECT_FALSE(log.contains("tmdb-token"));
  // Neither season gave a list, so all four episodes, two per season, are recorded without titles:
  // a failed look-up must not cost the user the episode itself.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episodes WHERE title IS NULL"), std::vector<std::string>{"4"});

  // Without a TMDB configuration nothing is asked and nothing is kept.
  providers->removeProvider("00000000-0000-4000-8000-000000000001");
  services.server.clearRequests();
  // With the episode rows gone, the next scan has to record them afresh, so the empty request list
  // shows that it did so without a provider. The four rows must come back from the file names
  // alone.
  execute("DELETE FROM episodes");
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"4"});
}

// TMDB answers "429 Too Many Requests" once: the film is recorded from its name for now, marked,
// and the next scan asks again and completes it. Only found or not found is final.
TEST_F(ProviderScan, AFilmWhoseDetailsMetARateLimitIsLookedUpAgainAtTheNextScan) {
  // The handler stays with the server, which outlives this test body, so it shares ownership of
  // the counter rather than referring to a local. Atomic, as handler and test need not run on the
  // same thread.
  auto detailsAsked = std::make_shared<std::atomic<int>>(0);
  services.server.on("GET", "/3/movie/603", [detailsAsked](const RecordedRequest&) {
    // fetch_add returns the value before the addition: the first request sees 0 and gets the 429,
    // the second sees 1 and gets the details.
    if (detailsAsked->fetch_add(1) == 0) return ScriptedResponse::json(R"({"status_message":"slow down"})", 429);
    return ScriptedResponse::json(R"({"id":603,"title":"The Matrix","release_date":"1999-03-30",)"
                                  R"("genres":[{"id":28,"name":"Action"}],"runtime":136,"overview":"Neo.",)"
                                  R"("credits":{"cast":[{"id":6384,"name":"Keanu Reeves","character":"Neo","order":0}]}})");
  });
  video("Movies/The Matrix (1999)/The Matrix (1999).mkv");
  video("Movies/Unknown Film (2000)/unknown.mkv");
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();
  const auto films = [this] {
    return texts("SELECT title || '|' || IFNULL(tmdb_id, '-') || '|' || metadata_version || '|' || "
                 "IFNULL(overview, '-') FROM movies ORDER BY title");
  };

  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The two films differ only in why they lack metadata: -1 means no answer came, 0 means the
  // answer was "no match". Only the first may be asked for again.
  EXPECT_EQ(films(), (std::vector<std::string>{"The Matrix|-|-1|-", "Unknown Film|-|0|-"}));
  EXPECT_TRUE(log.contains("Movie look-up for The Matrix will be tried again at the next scan: Rate limit exceeded"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"2"});

  // The next scan indexes nothing anew but asks again for the marked film, and only for it.
  services.server.clearRequests();
  probe->reset();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(probe->count(), 0);
  EXPECT_EQ(films(), (std::vector<std::string>{"The Matrix|603|1|Neo.", "Unknown Film|-|0|-"}));
  EXPECT_EQ(texts("SELECT g.name FROM genres g JOIN movie_genres mg ON mg.genre_id = g.id"),
            std::vector<std::string>{"Action"});
  EXPECT_EQ(texts("SELECT p.name FROM people p JOIN movie_people mp ON mp.person_id = p.id"),
            std::vector<std::string>{"Keanu Reeves"});
  // The film's one file still hangs on the row that now has the id, so the repeat look-up
  // completed the existing film instead of adding a second.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files mf JOIN movies m ON m.id = mf.movie_id WHERE m.tmdb_id = '603'"),
            std::vector<std::string>{"1"});
  // The search of the first scan was kept; "Unknown Film" had its final answer then.
  EXPECT_EQ(requestsTo("/3/search/movie"), 0u);
  EXPECT_EQ(requestsTo("/3/movie/603"), 1u);
  EXPECT_TRUE(log.contains("Look-up again completed movie: The Matrix"));

  // Found is final.
  services.server.clearRequests();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(services.server.requests().empty());
}

// A server error or an unreachable service on a show's search is no answer either; a search that
// then finds nothing is. Each scan meets one way of failing (the service drops every connection
// in the second: the client's one retry on a fresh connection, after a kept one dropped, meets it
// too).
TEST_F(ProviderScan, AShowWhoseSearchFailedIsAskedAgainUntilAnAnswerComes) {
  // searches counts requests over the whole test, while scan selects how the server behaves. The
  // test changes scan only after the previous scan's future is ready, so no scan meets two
  // behaviours.
  auto searches = std::make_shared<std::atomic<int>>(0);
  auto scan = std::make_shared<std::atomic<int>>(1);
  services.server.on("GET", "/3/search/tv", [searches, scan](const RecordedRequest&) {
    searches->fetch_add(1);
    switch (scan->load()) {
      case 1: return ScriptedResponse::json(R"({"status_message":"oops"})", 503);
      case 2: {
        ScriptedResponse dropped;
        dropped.dropConnection = true;
        return dropped;
      }
      default: return ScriptedResponse::json(R"({"results":[]})");
    }
  });
  video("TV/Town/Season 1/Town - S01E01.mkv");
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();
  const auto shows = [this] { return texts("SELECT title || '|' || metadata_version FROM shows"); };

  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(shows(), std::vector<std::string>{"Town|-1"});
  EXPECT_EQ(searches->load(), 1);
  scan->store(2);
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(shows(), std::vector<std::string>{"Town|-1"});
  // Only a lower bound holds here: the second scan adds one search, or two if the client retries
  // after the dropped connection.
  EXPECT_GE(searches->load(), 2);
  scan->store(3);
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(shows(), std::vector<std::string>{"Town|0"});
  // As that count can vary, the last check compares with the number reached so far instead of a
  // fixed one. Version 0 is final, so the fourth scan must add nothing.
  const int searchesUntilFound = searches->load();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(searches->load(), searchesUntilFound);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"1"});
}

// A season's episode list that met "429 Too Many Requests" is no answer: its show is marked and the
// next scan asks for the list again and names the episodes. A show whose own search failed gets its
// episodes' names with the metadata found at the next scan.
TEST_F(ProviderScan, EpisodesWhoseSeasonListFailedForAPassingReasonAreNamedAtTheNextScan) {
  auto seasonAsked = std::make_shared<std::atomic<int>>(0);
  services.server.on("GET", "/3/tv/812/season/1", [seasonAsked](const RecordedRequest&) {
    if (seasonAsked->fetch_add(1) == 0) return ScriptedResponse::json(R"({"status_message":"slow down"})", 429);
    return ScriptedResponse::json(R"({"episodes":[{"episode_number":1,"season_number":1,"name":"Pilot",)"
                                  R"("overview":"It begins."},{"episode_number":2,"season_number":1,"name":"Second"}]})");
  });
  auto townSearched = std::make_shared<std::atomic<int>>(0);
  // Queries for "Show Name" return before the counter is touched, so townSearched counts the other
  // searches alone: the first gets a 503, the later ones find id 900.
  services.server.on("GET", "/3/search/tv", [townSearched](const RecordedRequest& request) {
    if (request.query().find("query=Show%20Name") != std::string::npos) {
      return ScriptedResponse::json(R"({"results":[{"id":812,"name":"Show Name"}]})");
    }
    if (townSearched->fetch_add(1) == 0) return ScriptedResponse::json(R"({"status_message":"oops"})", 503);
    return ScriptedResponse::json(R"({"results":[{"id":900,"name":"Town"}]})");
  });
  services.server.on("GET", "/3/tv/900", ScriptedResponse::json(R"({"id":900,"name":"Town","genres":[]})"));
  services.server.on("GET", "/3/tv/900/content_ratings", ScriptedResponse::json(R"({"results":[]})"));
  services.server.on("GET", "/3/tv/900/season/2",
                     ScriptedResponse::json(R"({"episodes":[{"episode_number":4,"season_number":2,"name":"Fair"}]})"));
  video("TV/Show Name/Season 1/Show Name - S01E01.mkv");
  video("TV/Show Name/Season 1/Show Name - S01E02.mkv");
  video("TV/Show Name/Season 1/Show Name - S01E03.mkv");
  video("TV/Town/Season 2/Town - S02E04.mkv");
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();
  const auto shows = [this] {
    return texts("SELECT title || '|' || IFNULL(tmdb_id, '-') || '|' || metadata_version FROM shows ORDER BY title");
  };
  const auto episodes = [this] {
    return texts("SELECT s.title || ' ' || e.season_number || 'x' || e.episode_number || ' ' || IFNULL(e.title, '-') || "
                 "' ' || IFNULL(e.overview, '-') FROM episodes e JOIN shows s ON s.id = e.show_id "
                 "ORDER BY s.title, e.season_number, e.episode_number");
  };

  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // Both shows are marked -1 for different reasons: "Show Name" was found and keeps its id 812,
  // but its season list failed; "Town" has no id because its search failed, so its season could
  // not be asked for either.
  EXPECT_EQ(shows(), (std::vector<std::string>{"Show Name|812|-1", "Town|-|-1"}));
  EXPECT_EQ(episodes(), (std::vector<std::string>{"Show Name 1x1 - -", "Show Name 1x2 - -", "Show Name 1x3 - -",
                                                  "Town 2x4 - -"}));
  // The rate limit is not pressed by asking for the list again for each episode of that season.
  EXPECT_EQ(requestsTo("/3/tv/812/season/1"), 1u);

  services.server.clearRequests();
  probe->reset();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(probe->count(), 0);
  // Episode 3 stays without a title because the list that has now arrived does not name it. That
  // does not keep the show marked: its version still rises to 1.
  EXPECT_EQ(episodes(), (std::vector<std::string>{"Show Name 1x1 Pilot It begins.", "Show Name 1x2 Second -",
                                                  "Show Name 1x3 - -", "Town 2x4 Fair -"}));
  EXPECT_EQ(shows(), (std::vector<std::string>{"Show Name|812|1", "Town|900|1"}));
  EXPECT_EQ(requestsTo("/3/tv/812/season/1"), 1u);
  // Requests were cleared before this scan, so this is the one in which "Town" got its id, and its
  // season list followed within the same scan.
  EXPECT_EQ(requestsTo("/3/tv/900/season/2"), 1u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"4"});

  // The lists that answered are final, also for the episode they do not name.
  services.server.clearRequests();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(services.server.requests().empty());
}

// The titles are written straight into the store with ids but no metadata version set, and the
// location holds no video files. Whatever is requested therefore comes from raising existing rows,
// not from indexing.
TEST_F(ProviderScan, TheBackfillUpgradesOlderTitlesFromTmdb) {
  // For a show the keywords sit under "results", while the film's details hold them under
  // "keywords"; the checks below cover both shapes.
  services.server.on("GET", "/3/tv/812",
                     ScriptedResponse::json(R"({"id":812,"name":"Show Name","genres":[],"vote_average":7.5,)"
                                            R"("keywords":{"results":[{"id":9,"name":"small town"}]}})"));
  Movie film;
  film.title = "The Matrix";
  film.year = 1999;
  film.tmdbId = "603";
  film.overview = "A hacker learns the truth.";
  film.createdAt = film.updatedAt = timestampNow();
  store->write().createMovie(film);
  Show series;
  series.title = "Show Name";
  series.tmdbId = "812";
  series.createdAt = series.updatedAt = timestampNow();
  store->write().createShow(series);
  locations->addLocation(tree.root.string());
  auto& scanner = scannerOverProviders();

  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // Runtime 136 and vote 8.2 are filled in from the details, while the overview is still the one
  // stored above, as the answer has none to offer.
  EXPECT_EQ(texts("SELECT metadata_version || '|' || runtime_minutes || '|' || vote_average || '|' || overview "
                  "FROM movies"),
            std::vector<std::string>{"1|136|8.2|A hacker learns the truth."});
  EXPECT_EQ(texts("SELECT k.name FROM keywords k JOIN movie_keywords mk ON mk.keyword_id = k.id"),
            std::vector<std::string>{"artificial intelligence"});
  EXPECT_EQ(texts("SELECT metadata_version || '|' || vote_average FROM shows"), std::vector<std::string>{"1|7.5"});
  EXPECT_EQ(texts("SELECT k.name FROM keywords k JOIN show_keywords sk ON sk.keyword_id = k.id"),
            std::vector<std::string>{"small town"});
  EXPECT_EQ(requestsTo("/3/movie/603"), 1u);
  EXPECT_EQ(requestsTo("/3/tv/812"), 1u);
  // The film, which has an overview, gets an embedding row in this scan; the show, stored without
  // one, gets none.
  EXPECT_EQ(texts("SELECT media_type || ' ' || model_version FROM media_embeddings"),
            std::vector<std::string>{"movie hashed-ngrams-v1-512"});

  // Raised titles are not asked for again.
  services.server.clearRequests();
  ASSERT_EQ(scanner.startScan().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(services.server.requests().empty());
}

}  // namespace
}  // namespace marquelle
