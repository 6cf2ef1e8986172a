/*
 * Runs whole library scans over titles already in the database and checks what follows the folder
 * walk: details fetched by TMDB id, pending look-ups repeated by title, and overviews turned into
 * sentence vectors. Each test stores rows, scripts the answers of the metadata source, calls
 * scan() and reads the outcome from SQL, the log and the recorded metadata calls. The metadata
 * version carries state from one scan to the next: 0 with an id is asked again, 1 is done, and
 * kMetadataLookupPending (-1 in the rows) waits for another search. Recorded calls pile up until
 * cleared.
 */
#include <fmt/format.h>

#include "library/ScannerHarness.h"

namespace marquelle {
namespace {

using testing::ScannerTest;
using Strings = std::vector<std::string>;
using MovieDetails = MetadataSource::Movie;
using ShowDetails = MetadataSource::Show;

// The back-fill and embedding phase after a scan of an (empty) library folder, over titles the
// test stores itself.
class Backfill : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    // The root holds no media, so the scan adds no titles of its own and every row a test counts
    // is one it stored.
    locations->addLocation(tree.root.string());
  }

  // Stores a film row without a scan and returns its id. Version and tmdbId together decide its
  // path: 0 with an id is refreshed, 0 without one is left alone, kMetadataLookupPending is
  // searched by title.
  std::int64_t movie(const std::string& title, std::optional<std::string> tmdbId, std::int64_t version,
                     std::optional<double> vote = std::nullopt, std::optional<std::string> overview = std::nullopt) {
    Movie record;
    record.title = title;
    record.tmdbId = std::move(tmdbId);
    record.metadataVersion = version;
    record.voteAverage = vote;
    record.overview = std::move(overview);
    record.createdAt = record.updatedAt = timestampNow();
    return *store->write().createMovie(record).id;
  }
  // Takes no vote, so a vote found on a show after a scan can only come from its details.
  std::int64_t show(const std::string& title, std::optional<std::string> tmdbId, std::int64_t version,
                    std::optional<std::string> overview = std::nullopt) {
    Show record;
    record.title = title;
    record.tmdbId = std::move(tmdbId);
    record.metadataVersion = version;
    record.overview = std::move(overview);
    record.createdAt = record.updatedAt = timestampNow();
    return *store->write().createShow(record).id;
  }
  // Folds a film into "version|vote|runtime|title", for example "1|5.0|136|The Matrix". IFNULL is
  // needed because || with a NULL operand gives NULL and would lose the whole row. The title is
  // pasted into the SQL, so it must not contain a quote.
  std::string movieRow(const std::string& title) {
    const auto rows = texts("SELECT metadata_version || '|' || IFNULL(vote_average, '-') || '|' || "
                            "IFNULL(runtime_minutes, '-') || '|' || title FROM movies WHERE title = '" + title + "'");
    return rows.empty() ? "missing" : rows.front();
  }
};

TEST_F(Backfill, TitlesBelowVersionOneWithATmdbIdGetTheirMissingDetailsAndKeywords) {
  // Title, overview and vote all differ from the stored row, so an overwrite of any of them would
  // show below.
  metadata->movieDetailsById["603"] =
      MovieDetails{.title = "Other Title", .keywords = {{310, "artificial intelligence"}, {311, "dystopia"}},
                   .overview = "Changed.", .voteAverage = 8.2, .runtimeMinutes = 136};
  metadata->movieDetailsById["604"] = MovieDetails{.title = "Plain", .voteAverage = 6.0};
  metadata->showDetailsById["812"] =
      ShowDetails{.title = "Show Name", .keywords = {{9, "small town"}}, .voteAverage = 7.5};
  movie("The Matrix", "603", 0, 5.0, std::string("A hacker learns the truth."));
  movie("Plain", "604", 0);
  movie("No Id", std::nullopt, 0);
  // Id 999 has no scripted details, so the source answers with nothing rather than failing; the
  // version must stay 0.
  movie("Gone Quiet", "999", 0);
  movie("Current", "605", 1);
  show("Show Name", "812", 0);

  scan();

  // The stored vote stays; the missing runtime comes from the details; everything else as stored.
  EXPECT_EQ(movieRow("The Matrix"), "1|5.0|136|The Matrix");
  EXPECT_EQ(texts("SELECT overview FROM movies WHERE title = 'The Matrix'"), Strings{"A hacker learns the truth."});
  EXPECT_EQ(texts("SELECT k.name FROM keywords k JOIN movie_keywords mk ON mk.keyword_id = k.id ORDER BY k.name"),
            (Strings{"artificial intelligence", "dystopia"}));
  // No keywords: no keyword call and line, still raised; no runtime in the details: none stored.
  EXPECT_EQ(movieRow("Plain"), "1|6.0|-|Plain");
  // One line for the film with two keywords and one for the show.
  EXPECT_EQ(log.count("Backfill: linked "), 2u);
  EXPECT_TRUE(log.contains("Backfill: linked 2 keyword(s) to movie id="));
  EXPECT_TRUE(log.contains("Backfill: linked 1 keyword(s) to show id="));
  EXPECT_EQ(movieRow("No Id"), "0|-|-|No Id");
  EXPECT_EQ(movieRow("Gone Quiet"), "0|-|-|Gone Quiet");
  EXPECT_TRUE(log.contains("Backfill: no metadata returned for movie tmdbId=999"));
  EXPECT_EQ(texts("SELECT metadata_version || '|' || vote_average FROM shows"), Strings{"1|7.5"});
  EXPECT_EQ(metadata->callsStartingWith("movieDetails 605"), 0u);
  EXPECT_EQ(metadata->callsStartingWith("movieDetails 603 "), 1u);  // asked by TMDB id alone
  // Ids 603, 604 and 999 make the three; the film without an id and the one at version 1 are not
  // counted.
  EXPECT_TRUE(log.contains("Found 3 movie(s) needing metadata backfill"));
  EXPECT_TRUE(log.contains("Found 1 show(s) needing metadata backfill"));
  EXPECT_TRUE(log.contains("Metadata backfill phase complete"));

  // The film that got nothing is asked again by the next scan, and only it.
  metadata->clearCalls();
  scan();
  // The entire call list is compared, so a search or a show call would fail this too. The raised
  // titles drop out because they now stand at version 1.
  EXPECT_EQ(metadata->calls(), Strings{"movieDetails 999 "});
}

TEST_F(Backfill, FailuresLeaveTheTitleAsItWasAndTheOthersGoOn) {
  metadata->movieDetailsById["1"] = MovieDetails{.title = "A", .runtimeMinutes = 90};
  metadata->movieDetailsById["3"] = MovieDetails{.title = "C", .runtimeMinutes = 95};
  // The ids cover both kinds of title: 2 fails the look-up of film B, 7 that of the show.
  metadata->failingDetails = {"2", "7"};
  movie("A", "1", 0);
  // Stored between two films that succeed, so that ending the loop at the first failure would
  // leave C at version 0.
  const auto failing = movie("B", "2", 0);
  movie("C", "3", 0);
  show("S", "7", 0);

  scan();
  EXPECT_EQ(movieRow("A"), "1|-|90|A");
  EXPECT_EQ(movieRow("B"), "0|-|-|B");
  EXPECT_EQ(movieRow("C"), "1|-|95|C");
  EXPECT_TRUE(log.contains(fmt::format("Backfill failed for movie id={} tmdbId=2: TMDB is down", failing)));
  EXPECT_EQ(log.count("Backfill failed for show id="), 1u);
  // Still at version 0, the show remains due for the back-fill of a later scan.
  EXPECT_EQ(texts("SELECT metadata_version FROM shows"), Strings{"0"});
}

TEST_F(Backfill, OnePhaseHandlesAtMostOneHundredFilms) {
  for (int index = 0; index < 250; ++index) {
    const std::string id = std::to_string(1000 + index);
    // The details hold nothing but a title, so there is nothing to fill in. The version must rise
    // all the same, or these films would use up the bound again in each scan.
    metadata->movieDetailsById[id] = MovieDetails{.title = "T" + id};
    movie("T" + id, id, 0);
  }
  // The backlog shrinks by the bound each time: 250 - 100 = 150, then 50, and the last scan takes
  // the remaining 50.
  for (const int remaining : {150, 50, 0}) {
    scan();
    EXPECT_EQ(texts("SELECT COUNT(*) FROM movies WHERE metadata_version = 0"), Strings{std::to_string(remaining)});
  }
  // Summed over the three scans, 100 + 100 + 50: no film is asked twice.
  EXPECT_EQ(metadata->callsStartingWith("movieDetails "), 250u);
}

TEST_F(Backfill, ACancelledScanStopsTheBackfillButStillEndsThePhase) {
  for (const std::string id : {"1", "2", "3"}) {
    metadata->movieDetailsById[id] = MovieDetails{.title = id};
    // The overviews give the embedding step work to do, so that an empty table at the end is due
    // to the cancellation.
    movie("Film " + id, id, 0, std::nullopt, "Overview " + id);
  }
  show("S", "7", 0, std::string("Show overview"));
  // Cancels from inside the first details call, while a film is in hand, so the loop can notice it
  // only before the next film.
  metadata->onMovieDetails = [this] { scanner->cancelScan(); };

  scan();
  // The film in hand is finished; the others and every show wait for a later scan.
  EXPECT_EQ(metadata->callsStartingWith("movieDetails "), 1u);
  EXPECT_EQ(metadata->callsStartingWith("showDetails "), 0u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movies WHERE metadata_version = 1"), Strings{"1"});
  // The embedding step starts and leaves each loop at its first title.
  EXPECT_TRUE(log.contains("Computing sentence embeddings (model version: hashed-ngrams-v1-512)"));
  // Matches the closing "Computed N movie embedding(s)" and its show counterpart, but not the
  // opening line above, which has "embeddings (".
  EXPECT_FALSE(log.contains("embedding(s)"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM media_embeddings"), Strings{"0"});
  EXPECT_TRUE(log.contains("Metadata backfill phase complete"));
}

class Embeddings : public Backfill {
 protected:
  // Gives an empty vector when nothing is stored, so a comparison fails plainly instead of
  // throwing. It cannot tell a missing vector from an empty one; tests that care ask the store
  // directly.
  std::vector<double> stored(const std::string& kind, std::int64_t id) {
    return store->read().getEmbedding(kind, id).value_or(std::vector<double>{});
  }
};

TEST_F(Embeddings, OverviewsGetVectorsOfTheModelOnceLabelledWithIt) {
  const auto hacker = movie("Hacker", std::nullopt, 0, std::nullopt, std::string("A hacker fights the machines."));
  const auto noOverview = movie("Silent", std::nullopt, 0);
  const auto empty = movie("Empty", std::nullopt, 0, std::nullopt, std::string(""));
  const auto blank = movie("Blank", std::nullopt, 0, std::nullopt, std::string("   "));
  const auto series = show("Series", std::nullopt, 0, std::string("Detectives chase a killer."));

  scan();
  // Compared exactly, without a tolerance: this needs an embedder that gives the same numbers for
  // the same text and a store that returns them unchanged.
  EXPECT_EQ(stored("movie", hacker), *SentenceEmbedder().embed("A hacker fights the machines."));
  EXPECT_EQ(stored("show", series), *SentenceEmbedder().embed("Detectives chase a killer."));
  EXPECT_EQ(stored("movie", hacker).size(), SentenceEmbedder::kDimension);
  // A missing, an empty and an all-space overview are treated alike: no row is written, not even
  // one with an empty vector.
  for (const auto id : {noOverview, empty, blank}) EXPECT_FALSE(store->read().getEmbedding("movie", id)) << id;
  EXPECT_EQ(texts("SELECT DISTINCT model_version FROM media_embeddings"), Strings{"hashed-ngrams-v1-512"});
  EXPECT_TRUE(log.contains("Computed 1 movie embedding(s)"));
  EXPECT_TRUE(log.contains("Computed 1 show embedding(s)"));

  // A vector of this model stays, even when the overview changed since.
  execute("UPDATE movies SET overview = 'Two sisters open a bakery.' WHERE title = 'Hacker'");
  // Without this the "Computed" lines of the first scan would break the check for their absence.
  log.clear();
  scan();
  // Still the vector of the old text: the model label decides whether to compute again, not the
  // overview.
  EXPECT_EQ(stored("movie", hacker), *SentenceEmbedder().embed("A hacker fights the machines."));
  EXPECT_FALSE(log.contains("embedding(s)"));

  // A vector of another model (or none at all, or an empty one) is computed again.
  execute("UPDATE media_embeddings SET model_version = 'NLE-14.0' WHERE media_type = 'movie'");
  // Carries the current label but no numbers, so the label alone is not enough to count as done.
  store->write().storeEmbedding("show", series, {}, SentenceEmbedder::modelVersion());
  scan();
  // Only now does the overview changed two scans ago reach the vector.
  EXPECT_EQ(stored("movie", hacker), *SentenceEmbedder().embed("Two sisters open a bakery."));
  EXPECT_EQ(stored("show", series).size(), SentenceEmbedder::kDimension);
  EXPECT_EQ(texts("SELECT DISTINCT model_version FROM media_embeddings"), Strings{"hashed-ngrams-v1-512"});
}

TEST_F(Embeddings, WithoutAModelNothingIsComputedAndThePhaseStillEnds) {
  movie("Hacker", std::nullopt, 0, std::nullopt, std::string("A hacker fights the machines."));
  // The null takes the place of the embedder; all other parts are the fixture's own, so store and
  // log stay the ones the checks read.
  scanner = std::make_unique<LibraryScanner>(
      LibraryScanner::Dependencies{store, locations, mapper, excluded, probe, metadata, nullptr},
      LibraryScanner::Options{std::chrono::milliseconds(0)});
  scan();
  // Reported once for the phase, not once for each title or kind.
  EXPECT_EQ(log.count("Sentence embedding model unavailable; skipping embedding computation"), 1u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM media_embeddings"), Strings{"0"});
  EXPECT_TRUE(log.contains("Metadata backfill phase complete"));
}

// Titles whose look-up failed for a passing reason are asked again within the back-fill's bound of
// 100 films per scan, before the titles refreshed by TMDB id: a larger backlog takes several scans.
TEST_F(Backfill, PendingLookUpsShareTheBoundWithTheRefresh) {
  // Searches are keyed by the lower-case title. This answer has no TMDB id, and the film is still
  // raised to version 1.
  metadata->movieSearches["pending film 7"] = MovieDetails{.title = "Pending Film 7", .year = 2007, .overview = "Found."};
  metadata->movieDetailsById["603"] = MovieDetails{.title = "The Matrix", .voteAverage = 8.2};
  // Only number 7 has a scripted answer; the other 149 will be "not found".
  for (int i = 0; i < 150; ++i) movie(fmt::format("Pending Film {}", i), std::nullopt, kMetadataLookupPending);
  movie("The Matrix", "603", 0);
  // Lists "version:count" in ascending order of version, so pending films (-1) come first.
  const auto versions = [this] {
    return texts("SELECT metadata_version || ':' || COUNT(*) FROM movies GROUP BY metadata_version "
                 "ORDER BY metadata_version");
  };

  // Afterwards version 0 holds 100 rows: the 99 films not found plus The Matrix, which has yet to
  // be refreshed.
  scan();
  // 100 asked: one found (version 1), 99 answered "not found" for good; 50 wait, and so does the
  // refresh.
  EXPECT_EQ(versions(), (Strings{"-1:50", "0:100", "1:1"}));
  EXPECT_EQ(metadata->callsStartingWith("searchMovie "), 100u);
  EXPECT_EQ(metadata->callsStartingWith("movieDetails "), 0u);
  EXPECT_EQ(movieRow("Pending Film 7"), "1|-|-|Pending Film 7");
  EXPECT_TRUE(log.contains("Found 100 movie(s) awaiting another metadata look-up"));

  metadata->clearCalls();
  scan();
  // The last 50 searches find nothing, so 99 + 50 = 149 rows at 0; version 1 holds Pending Film 7
  // and now The Matrix. The 50 searches leave room within the bound for the refresh.
  EXPECT_EQ(versions(), (Strings{"0:149", "1:2"}));
  EXPECT_EQ(metadata->callsStartingWith("searchMovie "), 50u);
  EXPECT_EQ(metadata->callsStartingWith("movieDetails 603"), 1u);
}

// A look-up that fails again for a passing reason keeps the mark; one that finds a film already
// stored under another name joins its files to that film.
TEST_F(Backfill, PendingLookUpsThatFailAgainOrFindAStoredFilm) {
  // The id 949 ties the search result to the stored film, although the titles differ.
  metadata->movieSearches["heat movie"] = MovieDetails{.title = "Heat", .tmdbId = "949"};
  metadata->movieDetailsById["949"] = MovieDetails{.title = "Heat", .year = 1995, .tmdbId = "949"};
  metadata->failingSearches = {"still failing"};
  const auto stored = movie("Heat", "949", 1);
  const auto pending = movie("Heat Movie", std::nullopt, kMetadataLookupPending);
  movie("Still Failing", std::nullopt, kMetadataLookupPending);
  MediaFile file;
  file.path = "/Library/Heat Movie/heat.mkv";
  file.createdAt = file.updatedAt = timestampNow();
  const auto fileId = *store->write().createOrGetFile(file).id;
  // Gives the pending film a link, so the join has something to move.
  store->write().linkMovieToFile(pending, fileId);

  scan();
  // "Heat Movie" is gone: once its file has moved, the pending row is removed rather than kept as
  // a duplicate.
  EXPECT_EQ(texts("SELECT title || '|' || metadata_version FROM movies ORDER BY title"),
            (Strings{"Heat|1", "Still Failing|-1"}));
  // A single row, naming the stored film; a link left behind or doubled would add another.
  EXPECT_EQ(texts("SELECT movie_id FROM movie_files"), Strings{std::to_string(stored)});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files WHERE file_id = " + std::to_string(fileId)), Strings{"1"});
}

}  // namespace
}  // namespace marquelle
