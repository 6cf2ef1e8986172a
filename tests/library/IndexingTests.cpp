#include <fmt/format.h>
#include <sys/resource.h>

#include <csignal>

#include "library/ScannerHarness.h"

namespace marquelle {
namespace {

using testing::ScannerTest;
using Movie = MetadataSource::Movie;
using Show = MetadataSource::Show;
using SeasonEpisode = MetadataSource::SeasonEpisode;

Movie matrixDetails() {
  Movie movie;
  movie.title = "The Matrix";
  movie.year = 1999;
  movie.tmdbId = "603";
  movie.omdbId = "tt0133093";
  movie.genres = {"Action", "Science Fiction"};
  movie.castMembers = {{"Keanu Reeves", "Neo", std::nullopt, "6384", "tmdb", 0}};
  movie.keywords = {{310, "artificial intelligence"}};
  movie.overview = "A hacker learns the truth.";
  movie.voteAverage = 8.2;
  movie.runtimeMinutes = 136;
  return movie;
}

class Indexing : public ScannerTest {};

TEST_F(Indexing, AGeneratedTreeBecomesFilmsShowsEpisodesAndLinks) {
  metadata->movieSearches["the matrix"] = Movie{.title = "The Matrix", .tmdbId = "603"};
  metadata->movieDetailsById["603"] = matrixDetails();
  metadata->showSearches["show name"] = Show{.title = "Show Name", .tmdbId = "812"};
  metadata->showDetailsById["812"] = Show{.title = "Show Name", .tmdbId = "812", .genres = {"Drama"}};
  metadata->seasons["812-2"] = {{"Fifth", 5, 2, "Five."}, {"Sixth", 6, 2, "Six."}};

  video("Movies/The Matrix (1999)/The Matrix (1999).mkv");
  video("Movies/Heat/heat.MP4");
  video("TV/Show Name/Season 2/Show.Name.S02E05.mkv");
  video("TV/Show Name/Season 2/Show.Name.S02E06.mkv");
  video("TV/Other Show/Other Show - S01E02.mp4");
  video("TV/Third/Third 1x03.mp4");
  video("TV/Fourth/Fourth - E07.mkv");
  tree.file("Movies/Heat/poster.jpg");
  video("Movies/.hidden/Hidden (2000)/hidden.mkv");
  video("Movies/Skipped/Skipped (2001)/skipped.mkv");
  video("Photos/Trip/trip.mp4");
  excluded->addExclusion(tree.path("Movies/Skipped"));
  locations->addLocation(tree.root.string());

  scan();

  EXPECT_EQ(texts("SELECT title || '|' || IFNULL(year, '-') || '|' || IFNULL(tmdb_id, '-') || '|' || metadata_version "
                  "FROM movies ORDER BY title"),
            (std::vector<std::string>{"Heat|-|-|0", "The Matrix|1999|603|1"}));
  EXPECT_EQ(texts("SELECT s.title || ' ' || e.season_number || 'x' || e.episode_number || ' ' || IFNULL(e.title, '-') "
                  "FROM episodes e JOIN shows s ON s.id = e.show_id ORDER BY s.title, e.season_number, "
                  "e.episode_number"),
            (std::vector<std::string>{"Fourth 1x7 -", "Other Show 1x2 -", "Show Name 2x5 Fifth", "Show Name 2x6 Sixth",
                                      "Third 1x3 -"}));
  // Every indexed file is linked, with its virtual path and measured duration.
  EXPECT_EQ(texts("SELECT f.path || ' -> ' || m.title FROM files f JOIN movie_files mf ON mf.file_id = f.id "
                  "JOIN movies m ON m.id = mf.movie_id ORDER BY f.path"),
            (std::vector<std::string>{"/Library/Movies/Heat/heat.MP4 -> Heat",
                                      "/Library/Movies/The Matrix (1999)/The Matrix (1999).mkv -> The Matrix"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"5"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds BETWEEN 1.9 AND 2.1"),
            std::vector<std::string>{"7"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episodes WHERE duration_seconds BETWEEN 1.9 AND 2.1"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(texts("SELECT g.name FROM genres g JOIN movie_genres mg ON mg.genre_id = g.id ORDER BY g.name"),
            (std::vector<std::string>{"Action", "Science Fiction"}));
  EXPECT_EQ(texts("SELECT p.name || ' as ' || mp.character_name FROM people p JOIN movie_people mp "
                  "ON mp.person_id = p.id"),
            std::vector<std::string>{"Keanu Reeves as Neo"});
  EXPECT_EQ(texts("SELECT k.name FROM keywords k JOIN movie_keywords mk ON mk.keyword_id = k.id"),
            std::vector<std::string>{"artificial intelligence"});
  EXPECT_EQ(texts("SELECT g.name FROM genres g JOIN show_genres sg ON sg.genre_id = g.id"),
            std::vector<std::string>{"Drama"});

  // One season request for both episodes of the season, kept in the lasting cache too.
  EXPECT_EQ(metadata->callsStartingWith("season 812-2"), 1u);
  EXPECT_EQ(metadata->cached.count("season-episodes-812-2"), 1u);
  EXPECT_TRUE(log.contains("Processing movie: Heat (unknown year)"));
  EXPECT_TRUE(log.contains("Processing TV episode: Show Name S2E5"));
  EXPECT_TRUE(log.contains("Linked 2 genre(s) to movie: The Matrix"));
  EXPECT_TRUE(log.contains("Linked 1 cast member(s) to movie: The Matrix"));
  EXPECT_TRUE(log.contains("Linked 1 keyword(s) to movie: The Matrix"));
  EXPECT_TRUE(log.contains("Linked file to episode: Show Name S2E6"));
  EXPECT_EQ(probe->count(), 7);
}

TEST_F(Indexing, ASecondScanOfAnUnchangedTreeAsksNoProviderAndProbesNoFile) {
  metadata->movieSearches["the matrix"] = Movie{.title = "The Matrix", .tmdbId = "603"};
  metadata->movieDetailsById["603"] = matrixDetails();
  metadata->showSearches["show"] = Show{.title = "Show", .tmdbId = "9"};
  metadata->showDetailsById["9"] = Show{.title = "Show", .tmdbId = "9"};
  video("The Matrix (1999)/matrix.mkv");
  video("Show/Season 1/Show - S01E01.mkv");
  video("Show/Season 1/Show - S01E02.mkv");
  locations->addLocation(tree.root.string());

  scan();
  ASSERT_EQ(probe->count(), 3);
  ASSERT_GT(metadata->calls().size(), 0u);
  probe->reset();
  metadata->clearCalls();
  log.clear();

  scan();
  EXPECT_EQ(probe->count(), 0);
  EXPECT_EQ(metadata->calls(), std::vector<std::string>{});
  EXPECT_TRUE(log.contains("Pre-loaded 3 known file path(s) from database"));
  EXPECT_FALSE(log.contains("Processing"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"3"});
}

TEST_F(Indexing, AFileWhoseTitleCouldNotBeMadeIsTriedAgainNextScan) {
  video("Heat (1995)/heat.mkv");
  locations->addLocation(tree.root.string());
  execute("CREATE TRIGGER refuse_movies BEFORE INSERT ON movies BEGIN SELECT RAISE(ABORT, 'refused'); END");

  scan();
  EXPECT_TRUE(log.contains("Failed to create movie record for: Heat"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds IS NOT NULL"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"0"});

  execute("DROP TRIGGER refuse_movies");
  scan();
  EXPECT_EQ(texts("SELECT m.title || ' ' || m.year FROM movies m JOIN movie_files mf ON mf.movie_id = m.id"),
            std::vector<std::string>{"Heat 1995"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"1"});
}

TEST_F(Indexing, ARecordWithoutADurationGetsItOnceAProbeFindsOne) {
  video("Heat (1995)/heat.mkv");
  video("Show/Season 1/Show - S01E01.mkv");
  locations->addLocation(tree.root.string());
  probe->failFor("heat.mkv");
  probe->failFor("Show - S01E01.mkv");

  scan();
  EXPECT_TRUE(log.contains("Failed to extract duration for " + tree.path("Heat (1995)/heat.mkv") +
                           ": GStreamer discovery failed"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds IS NULL"), std::vector<std::string>{"2"});
  // Both are linked all the same.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"1"});

  probe->clearFailures();
  scan();
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds BETWEEN 1.9 AND 2.1"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movies"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"1"});
  EXPECT_TRUE(log.contains("Linked file to existing episode: Show S1E1"));

  probe->reset();
  scan();
  EXPECT_EQ(probe->count(), 0);
}

TEST_F(Indexing, FilesWhoseLinksLeadOutsideEveryLocationAreSkipped) {
  const auto outside = testing::FolderTree{home.root() / "Outside"};
  std::filesystem::create_directories(outside.root / "Film (2000)");
  std::filesystem::copy_file(testing::h264AacMp4(), outside.root / "Film (2000)/film.mkv");
  tree.link("Film (2000)/film.mkv", outside.path("Film (2000)/film.mkv"));
  video("Inside (2001)/inside.mkv");
  tree.link("Inside Again (2001)/again.mkv", tree.path("Inside (2001)/inside.mkv"));
  locations->addLocation(tree.root.string());

  scan();
  EXPECT_TRUE(log.contains("Skipping file not in any configured location: " + tree.path("Film (2000)/film.mkv")));
  // A link inside the location is the file it leads to: one record, found again under its own path.
  EXPECT_EQ(texts("SELECT path FROM files"), std::vector<std::string>{"/Library/Inside (2001)/inside.mkv"});
  // Named by the path at which the walk found it: the link's folder makes a film of its own.
  EXPECT_EQ(texts("SELECT m.title FROM movies m JOIN movie_files mf ON mf.movie_id = m.id ORDER BY m.title"),
            (std::vector<std::string>{"Inside", "Inside Again"}));
}

TEST_F(Indexing, FilmResolutionFindsStoredFilmsByTitleOrTmdbIdAndBuildsNewOnesFromTheRightSource) {
  metadata->movieSearches["heat"] = Movie{.title = "Heat", .tmdbId = "949"};
  metadata->movieDetailsById["949"] = Movie{.title = "Heat", .year = 1995, .tmdbId = "949", .genres = {"Crime"}};
  // Two folder names that the search leads to one film.
  metadata->movieSearches["matrix"] = Movie{.title = "The Matrix", .tmdbId = "603"};
  metadata->movieSearches["the matrix film"] = Movie{.title = "The Matrix", .tmdbId = "603"};
  metadata->movieDetailsById["603"] = matrixDetails();
  // Identifiers without details: built from the name.
  metadata->movieSearches["ghost"] = Movie{.title = "Ghost Online", .tmdbId = "1"};
  // No identifiers: the search result itself.
  metadata->movieSearches["local"] = Movie{.title = "Local Hero", .genres = {"Comedy"}};
  // Metadata without a year keeps the parsed year; a different year wins over it.
  metadata->movieSearches["undated"] = Movie{.title = "Undated"};
  metadata->movieSearches["redated"] = Movie{.title = "Redated", .year = 2002};

  video("Heat (1995)/a.mkv");
  video("HEAT (1995)/b.mkv");
  video("Heat/c.mkv");
  video("Matrix (1999)/m.mkv");
  video("The Matrix Film (1999)/n.mkv");
  video("Ghost (1990)/g.mkv");
  video("Local (1983)/l.mkv");
  video("Undated (2004)/u.mkv");
  video("Redated (2001)/r.mkv");
  locations->addLocation(tree.root.string());

  scan();
  // "Heat" without a year found the stored "Heat (1995)" by the TMDB id of its metadata.
  EXPECT_EQ(texts("SELECT m.title || '|' || IFNULL(m.year, '-') || '|' || m.metadata_version || '|' || "
                  "(SELECT COUNT(*) FROM movie_files mf WHERE mf.movie_id = m.id) FROM movies m ORDER BY m.title, "
                  "m.year"),
            (std::vector<std::string>{"Ghost|1990|0|1", "Heat|1995|1|3", "Local Hero|1983|1|1", "Redated|2002|1|1",
                                      "The Matrix|1999|1|2", "Undated|2004|1|1"}));
  // Whichever of "Heat (1995)" and "HEAT (1995)" came first, the other joined it by its title alone.
  const auto calls = metadata->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return text::toLower(call) == "searchmovie heat 1995"; }),
            1);
  // Whichever Matrix folder came second was found by its TMDB id: no second film, no second linking.
  EXPECT_EQ(log.count("genre(s) to movie: Matrix") + log.count("genre(s) to movie: The Matrix Film"), 1u);
  EXPECT_TRUE(log.contains("Linked file to movie: The Matrix Film"));
  EXPECT_TRUE(log.contains("Linked file to movie: Matrix"));
  EXPECT_TRUE(log.contains("Linked 1 genre(s) to movie: Local"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_genres"), std::vector<std::string>{"4"});
}

TEST_F(Indexing, ShowsAndEpisodesAreFoundBeforeTheyAreMade) {
  metadata->showSearches["the office us"] = Show{.title = "The Office", .tmdbId = "2316"};
  metadata->showSearches["office"] = Show{.title = "The Office", .tmdbId = "2316"};
  metadata->showDetailsById["2316"] = Show{.title = "The Office", .tmdbId = "2316", .genres = {"Comedy"}};
  metadata->seasons["2316-1"] = {{"Pilot", 1, 1, "The first."}, {"Wrong Season", 7, 2, "Numbered elsewhere."}};
  metadata->seasons["2316-3"] = {};  // TMDB does not know the season
  metadata->failingSeasons = {"2316-4"};

  video("The Office US/Season 1/The Office US - S01E01.mkv");
  video("The Office US/Season 1/copy/The Office US - S01E01.mkv");  // a second copy of one episode
  video("the office us/Season 1/x.S01E02.mkv");
  video("Office/Season 1/Office S01E07.mkv");
  video("Office/Season 3/Office S03E01.mkv");
  video("Office/Season 3/Office S03E02.mkv");
  video("Office/Season 4/Office S04E01.mkv");
  video("Office/Season 4/Office S04E02.mkv");
  video("Plain/Season 1/Plain S01E01.mkv");
  video("PLAIN/Season 1/Plain S01E02.mkv");
  locations->addLocation(tree.root.string());

  scan();
  EXPECT_EQ(texts("SELECT title FROM shows WHERE tmdb_id IS NOT NULL"), std::vector<std::string>{"The Office"});
  EXPECT_EQ(texts("SELECT season_number || 'x' || episode_number || ' ' || IFNULL(title, '-') FROM episodes "
                  "WHERE show_id = (SELECT id FROM shows WHERE tmdb_id = '2316') ORDER BY season_number, episode_number"),
            (std::vector<std::string>{"1x1 Pilot", "1x2 -", "1x7 Wrong Season", "3x1 -", "3x2 -", "4x1 -", "4x2 -"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files ef JOIN episodes e ON e.id = ef.episode_id "
                  "WHERE e.season_number = 1 AND e.episode_number = 1 AND e.show_id = (SELECT id FROM shows WHERE tmdb_id = '2316')"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(log.count("Linked file to existing episode: "), 1u);
  EXPECT_EQ(log.count(" genre(s) to show: "), 1u);
  // Season 1 and the unknown season 3 are asked once; the failing season 4 once per new episode.
  EXPECT_EQ(metadata->callsStartingWith("season 2316-1"), 1u);
  EXPECT_EQ(metadata->callsStartingWith("season 2316-3"), 1u);
  EXPECT_EQ(metadata->callsStartingWith("season 2316-4"), 2u);
  EXPECT_EQ(log.count("Failed to fetch season details from TMDB: Invalid API key"), 2u);
  EXPECT_EQ(log.count("Fetched season 3 details for show: Office"), 1u);
  EXPECT_EQ(metadata->cached.count("season-episodes-2316-3"), 1u);
  EXPECT_EQ(metadata->cached.count("season-episodes-2316-4"), 0u);
  // The stored title differs from both folder names, so every file asks, and is matched by TMDB id;
  // a show stored under its folder name is matched by title without regard to case and asked once.
  EXPECT_EQ(metadata->callsStartingWith("searchShow"), 9u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM shows"), std::vector<std::string>{"2"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episodes e JOIN shows s ON s.id = e.show_id WHERE s.title = 'Plain' "
                  "COLLATE NOCASE"),
            std::vector<std::string>{"2"});
}

TEST_F(Indexing, FolderRulesReadOnlyTheFoldersBelowTheLocation) {
  metadata.reset();
  // The location's own folder "s3" looks like a season folder, and "Movies" would be the title of
  // a film lying directly in it: neither is the library's, both are the disk's layout.
  video("s3/Show/Show - E05.mkv");
  video("Movies/Heat (1995).mkv");
  locations->addLocation(tree.path("s3"));
  locations->addLocation(tree.path("Movies"));

  scan();
  EXPECT_EQ(texts("SELECT s.title || ' ' || e.season_number || 'x' || e.episode_number FROM shows s "
                  "JOIN episodes e ON e.show_id = s.id"),
            std::vector<std::string>{"Show 1x5"});
  EXPECT_EQ(texts("SELECT title || ' ' || year FROM movies"), std::vector<std::string>{"Heat 1995"});
}

// Where each file of an ordinary media tree ends up: folder per film, many films in one folder,
// a film directly in the location, parts and extras of one film, episodes with and without show
// and season folders, and a link named by the folder it lies in.
TEST_F(Indexing, LayoutsOfRealFolders) {
  metadata.reset();
  const struct {
    const char* file;    // below the library folder; "Movies" and "TV" are the locations
    const char* filedAs;  // "<title> <year or ->" of a film, "<show> S<season>E<episode>" of an episode
  } layouts[] = {
      {"Movies/Heat (1995)/Heat (1995).mkv", "Heat 1995"},
      {"Movies/Heat (1995)/Heat (1995)-trailer.mkv", "Heat 1995"},
      {"Movies/Heat (1995)/sample.mkv", "Heat 1995"},
      {"Movies/Films/Clip Film (2010).mkv", "Clip Film 2010"},
      {"Movies/Films/Short Film (2011).mp4", "Short Film 2011"},
      {"Movies/Parts (2003)/Parts CD1.avi", "Parts 2003"},
      {"Movies/Parts (2003)/Parts CD2.avi", "Parts 2003"},
      {"Movies/Direct Film (2005).mkv", "Direct Film 2005"},
      // Also reached through a link from another film's folder: one record, in both films.
      {"Movies/Target Film (2001)/target.mkv", "Link Film 2004 + Target Film 2001"},
      {"TV/Show S01E02.mkv", "Show S1E2"},
      {"TV/Season 2/Town - E04.mkv", "Town S2E4"},
      {"TV/Kids3/Cartoon - E04.mkv", "Cartoon S3E4"},
      {"TV/Named Show/Season 1/Named Show - S01E01.mkv", "Named Show S1E1"},
      {"TV/Named Show/Named Show - E05.mkv", "Named Show S1E5"},
  };
  for (const auto& layout : layouts) video(layout.file);
  // A link to another folder's film is the film its own folder names.
  tree.link("Movies/Link Film (2004)/link.mkv", tree.path("Movies/Target Film (2001)/target.mkv"));
  locations->addLocation(tree.path("Movies"));
  locations->addLocation(tree.path("TV"));

  scan();
  std::vector<std::string> expected;
  for (const auto& layout : layouts) {
    const std::string relative = layout.file;
    expected.push_back("/" + relative + " -> " + layout.filedAs);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts("SELECT f.path || ' -> ' || COALESCE("
                  "(SELECT GROUP_CONCAT(film, ' + ') FROM (SELECT m.title || ' ' || IFNULL(m.year, '-') AS film "
                  " FROM movie_files mf JOIN movies m ON m.id = mf.movie_id WHERE mf.file_id = f.id ORDER BY m.title)), "
                  "(SELECT s.title || ' S' || e.season_number || 'E' || e.episode_number FROM episode_files ef "
                  " JOIN episodes e ON e.id = ef.episode_id JOIN shows s ON s.id = e.show_id WHERE ef.file_id = f.id), "
                  "'nothing') FROM files f ORDER BY f.path"),
            expected);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movies"), std::vector<std::string>{"7"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM shows"), std::vector<std::string>{"4"});
}

TEST_F(Indexing, WithoutProvidersTitlesComeFromNamesAlone) {
  metadata.reset();
  video("Heat (1995)/heat.mkv");
  video("Show/Season 2/Show - S02E03.mkv");
  locations->addLocation(tree.root.string());

  scan();
  EXPECT_EQ(texts("SELECT title || ' ' || year || ' ' || metadata_version FROM movies"),
            std::vector<std::string>{"Heat 1995 0"});
  EXPECT_EQ(texts("SELECT s.title || ' ' || s.metadata_version || ' ' || e.season_number || 'x' || e.episode_number "
                  "|| ' ' || IFNULL(e.title, '-') FROM shows s JOIN episodes e ON e.show_id = s.id"),
            std::vector<std::string>{"Show 0 2x3 -"});
}

TEST_F(Indexing, NamesWithLineBreaksCannotForgeLogLines) {
  metadata.reset();
  video("Heat\n[ERROR] forged (1995)/heat.mkv");
  video("Show\r\nforged/Season 2/Show - S02E03.mkv");
  locations->addLocation(tree.root.string());

  scan();
  // The records keep the names as written (a title pattern does not reach across a line break, so
  // the whole folder name is the title); the log lines show the breaks escaped.
  EXPECT_EQ(texts("SELECT title FROM movies"), std::vector<std::string>{"Heat\n[ERROR] forged (1995)"});
  EXPECT_EQ(texts("SELECT title FROM shows"), std::vector<std::string>{"Show\r\nforged"});
  for (const char* line : {"Processing movie: Heat\\n[ERROR] forged (1995) (unknown year)",
                           "Linked file to movie: Heat\\n[ERROR] forged (1995)",
                           "Processing TV episode: Show\\r\\nforged S2E3", "Linked file to episode: Show\\r\\nforged S2E3"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

class IndexingStoreFailures : public testing::ScannerTest {
 protected:
  void refuse(const std::string& table) {
    execute(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                        table));
  }
};

TEST_F(IndexingStoreFailures, AFileRecordThatCannotBeStoredEndsItsItemBeforeAnyLookUp) {
  video("Heat (1995)/heat.mkv");
  video("Show/Season 1/Show - S01E01.mkv");
  locations->addLocation(tree.root.string());
  refuse("files");
  scan();
  EXPECT_EQ(log.count("Failed to create file record for: " + tree.path("Heat (1995)/heat.mkv")), 1u);
  EXPECT_EQ(log.count("Failed to create file record for: " + tree.path("Show/Season 1/Show - S01E01.mkv")), 1u);
  EXPECT_EQ(metadata->calls(), std::vector<std::string>{});
  EXPECT_EQ(texts("SELECT (SELECT COUNT(*) FROM movies) + (SELECT COUNT(*) FROM shows)"), std::vector<std::string>{"0"});
  EXPECT_TRUE(log.contains("Library scan completed. Processed 2 items."));
}

TEST_F(IndexingStoreFailures, FailedLinksArePassedOverAndTheirLinesWrittenAllTheSame) {
  metadata->movieSearches["heat"] = Movie{.title = "Heat", .tmdbId = "949"};
  auto details = matrixDetails();
  details.title = "Heat";
  details.tmdbId = "949";
  metadata->movieDetailsById["949"] = details;
  video("Heat (1995)/heat.mkv");
  locations->addLocation(tree.root.string());
  refuse("movie_genres");
  scan();
  EXPECT_TRUE(log.contains("Linked 2 genre(s) to movie: Heat"));
  EXPECT_TRUE(log.contains("Linked 1 cast member(s) to movie: Heat"));
  EXPECT_TRUE(log.contains("Linked 1 keyword(s) to movie: Heat"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_genres"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_people"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"1"});
}

TEST_F(IndexingStoreFailures, ShowsAndEpisodesThatCannotBeStoredLeaveTheFileUnlinked) {
  video("Show/Season 1/Show - S01E01.mkv");
  video("Other/Season 2/Other - S02E03.mkv");
  locations->addLocation(tree.root.string());
  refuse("episodes");
  execute("CREATE TRIGGER refuse_other BEFORE INSERT ON shows WHEN NEW.title = 'Other' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  scan();
  EXPECT_TRUE(log.contains("Failed to create episode record for: Show S1E1"));
  EXPECT_TRUE(log.contains("Failed to create show record for: Other"));
  EXPECT_FALSE(log.contains("Linked file to episode: "));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM episode_files"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"2"});
}

// The disk fills during a first scan: the scan stops at the first record it cannot store, instead
// of walking every file and ending as if all went well, and says why without naming a path.
TEST_F(IndexingStoreFailures, AFullDiskStopsTheScanWithItsReason) {
  metadata.reset();
  for (int i = 0; i < 60; ++i) video(fmt::format("Film {} (2000)/film.mkv", i));
  locations->addLocation(tree.root.string());
  makeScanner();

  // The files the library may grow are capped a little above their size now: later writes fail as
  // on a full disk (the process ignores the signal the cap would send).
  std::uintmax_t largest = 0;
  for (const char* name : {"media.db", "media.db-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(home.root() / name, error);
    if (!error) largest = std::max(largest, size);
  }
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = before;
  capped.rlim_cur = static_cast<rlim_t>(largest + 48 * 1024);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  auto ended = theScanner().startScan();
  const auto status = ended.wait_for(std::chrono::seconds(120));
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previousHandler);
  ASSERT_EQ(status, std::future_status::ready);

  try {
    ended.get();
    ADD_FAILURE() << "the scan ended as if it had stored everything";
  } catch (const LibraryScannerError& error) {
    EXPECT_EQ(error.code(), LibraryScannerErrorCode::storeFailed);
    const std::string text = error.what();
    EXPECT_TRUE(text == "The library scan stopped because the library could not be saved: the disk is full" ||
                text == "The library scan stopped because the library could not be saved: the disk could not be "
                        "read or written")
        << text;
    EXPECT_EQ(text.find(home.root().string()), std::string::npos);
  }
  EXPECT_LT(log.count("Processing movie: "), 60u);
  EXPECT_FALSE(log.contains("Library scan completed"));
  EXPECT_FALSE(theScanner().lastScanDate().has_value());
  EXPECT_EQ(theScanner().state(), ScannerState{});
  EXPECT_TRUE(log.contains("Library scan stopped: The library scan stopped because the library could not be saved: "));
}

}  // namespace
}  // namespace marquelle
