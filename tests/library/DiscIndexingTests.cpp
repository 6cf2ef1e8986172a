/*
 * Checks how Blu-ray folders become film or episode records. The pure rules come first: which
 * titles have episode length, and which folder names give show and season. Whole scans follow,
 * over either a generated disc or a bare folder layout whose titles come from a fake opener. A
 * scan test places its folders, registers a location, swaps in the scanner with the fake opener
 * where needed, then scans and reads database and log. A film's file path ends in "#bdmv", an
 * episode's in "#bdmv:title" and the title index.
 */
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "library/DiscRules.h"
#include "library/ScannerHarness.h"
#include "media/BlurayFolders.h"
#include "support/BlurayFixtures.h"

namespace marquelle {
namespace {

using testing::ScannerTest;
using Show = MetadataSource::Show;

// Index and playlist are separate numbers and easily swapped here: the index ends up in an
// episode's path and is what a main title refers to, while the playlist sets the episode order.
BlurayTitleInfo title(std::uint32_t index, std::uint32_t playlist, double seconds) {
  BlurayTitleInfo info;
  info.index = index;
  info.playlist = playlist;
  info.durationSeconds = seconds;
  return info;
}

// Reduces titles to their durations, in order, so that a whole result can be compared at once. An
// expected list must hold no NaN, as NaN is not equal to itself.
std::vector<double> lengths(const std::vector<BlurayTitleInfo>& titles) {
  std::vector<double> values;
  for (const auto& info : titles) values.push_back(info.durationSeconds);
  return values;
}

TEST(DiscRules, EpisodeLengthTitlesAreThoseNearTheUpperMedianAndTenMinutesLong) {
  // NaN compares false with everything, so it could upset both the median and the bounds; it has
  // to drop out and leave its neighbours kept.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> given;
    std::vector<double> kept;
  };
  // Two cases traced: 30, 40, 2500, 2600, 2700 have the median 2500, so the short titles pull it
  // down but are themselves dropped. For 100, 2500, 2600, 5000 the upper median is 2600, which
  // keeps 2500 and rejects 5000 as too long. In the inclusive case 600 is both ten minutes and
  // half the median of 1200.
  const std::vector<Case> cases{
      {{}, {}},
      {{300}, {300}},  // a lone title passes whatever its length
      {{300, 2700}, {2700}},  // the upper of two middle values is the median
      {{300, 500}, {}},
      {{2700, 30, 2500, 40, 2600}, {2700, 2500, 2600}},  // order kept; short titles count in the median
      {{100, 2500, 2600, 5000}, {2500, 2600}},
      {{600, 1200, 1200}, {600, 1200, 1200}},  // both bounds inclusive
      {{2500, nan, 2600}, {2500, 2600}},
  };
  for (const auto& [given, kept] : cases) {
    std::vector<BlurayTitleInfo> titles;
    // Index and playlist carry no meaning here; the durations alone decide.
    for (std::size_t i = 0; i < given.size(); ++i) titles.push_back(title(static_cast<std::uint32_t>(i), 0, given[i]));
    EXPECT_EQ(lengths(discs::filterEpisodeLengthTitles(titles)), kept) << ::testing::PrintToString(given);
  }
}

TEST(DiscRules, ShowAndSeasonComeFromTheDeepestSeasonFolderBelowTheLocation) {
  using Parts = std::vector<std::string>;
  struct Case {
    Parts components;
    discs::ShowAndSeason expected;
  };
  // With a season folder, its number is the season and its parent the show, taken literally: "S03"
  // below "Season 1" gives a show called "Season 1". Without one, the last folder is the show,
  // less a trailing year, and the season is 1. An empty path gives an empty name and season 1.
  const std::vector<Case> cases{
      {{"TV", "Show", "Season 2", "Disc 1"}, {"Show", 2}},
      {{"Show (2010)", "Season 2", "Disc 1"}, {"Show (2010)", 2}},  // nothing stripped from the parent
      {{"TV", "Some Show (2010)"}, {"Some Show", 1}},
      {{"Show", "Season 1", "S03"}, {"Season 1", 3}},  // the deeper one decides
      {{"Show S02 Disc 1"}, {"Show S02 Disc 1", 1}},  // a season folder needs a parent below the location
      {{}, {"", 1}},
  };
  for (const auto& [components, expected] : cases) {
    EXPECT_EQ(discs::parseDiscShowAndSeason(components), expected) << ::testing::PrintToString(components);
  }
  EXPECT_TRUE(discs::pathNamesSeason({"Show", "Season 1", "Disc 1"}));
  // Looser than the parse above: this single folder names a season, although parsing it falls back
  // to season 1 for want of a parent.
  EXPECT_TRUE(discs::pathNamesSeason({"Show S02 Disc 1"}));
  EXPECT_FALSE(discs::pathNamesSeason({"Films", "Example Film (2004)"}));
}

// A disc prepared by a test: its titles and main title, opened by folder name.
struct FakeDisc {
  std::vector<BlurayTitleInfo> titles;
  // -1 means that the disc names no main title.
  std::int32_t mainTitle = -1;
};

// Looks discs up by the last folder name alone, so two discs in one test need different names:
// "Disc 1" under two shows would share one entry. A name that is not in the map gives null, which
// is how a test makes a disc that cannot be opened.
class FakeOpener final : public DiscOpener {
 public:
  std::map<std::string, FakeDisc> discs;  // by folder name
  std::unique_ptr<ScannedDisc> open(const std::string& folder) override {
    const auto found = discs.find(std::filesystem::path(folder).filename().string());
    if (found == discs.end()) return nullptr;
    struct Opened final : ScannedDisc {
      // A copy, so an opened disc does not depend on later changes to the map.
      FakeDisc disc;
      std::vector<BlurayTitleInfo> titles(std::uint32_t minimum) override {
        std::vector<BlurayTitleInfo> kept;
        for (const auto& info : disc.titles) {
          // The minimum is inclusive and compared as a double, so 119.5 is not rounded up to 120.
          if (info.durationSeconds >= minimum) kept.push_back(info);
        }
        return kept;
      }
      // Not filtered by the minimum, so it may name a title that titles() did not return.
      std::int32_t mainTitle() override { return disc.mainTitle; }
    };
    auto opened = std::make_unique<Opened>();
    opened->disc = found->second;
    return opened;
  }
};

class DiscIndexing : public ScannerTest {
 protected:
  // The generated disc, linked (or copied) into the library at `relative`.
  std::string realDisc(const std::string& relative) {
    // Obtained once for the test program and shared by the tests that use it.
    static const std::filesystem::path source = testing::blurayDiscFixture();
    const auto target = tree.root / relative;
    // Only the parent is created; the recursive copy makes the target folder itself.
    std::filesystem::create_directories(target.parent_path());
    std::error_code failed;
    // Hard links spare copying the disc's data, but they share it with the source: a test that
    // wrote into a linked file would change the fixture for the others. Links cannot cross file
    // systems, hence the error code and the plain copy after it.
    std::filesystem::copy(source, target,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links,
                          failed);
    // This overload throws, so a second failure ends the test instead of leaving a partial disc.
    if (failed) std::filesystem::copy(source, target, std::filesystem::copy_options::recursive);
    return target.string();
  }

  // A folder in disc layout holding `bytes` in all, whose titles the fake opener gives.
  std::string fakeDisc(const std::string& relative, FakeDisc disc, std::size_t bytes = 1000) {
    const auto folder = tree.root / relative;
    std::filesystem::create_directories(folder / "BDMV" / "STREAM");
    std::ofstream(folder / "BDMV" / "index.bdmv") << "i";
    // The index file above takes one byte, so 10 bytes in all become 1 + 9. `bytes` must be at
    // least 1, or the subtraction wraps around.
    std::ofstream(folder / "BDMV" / "STREAM" / "00001.m2ts") << std::string(bytes - 1, 'x');
    // Registered under the last folder name; a second disc of that name replaces the first.
    opener->discs[folder.filename().string()] = std::move(disc);
    return folder.string();
  }

  // Replaces the scanner but keeps the store, so records of earlier scans remain. The members are
  // passed as they stand at the call, so tests that want no metadata reset it beforehand.
  LibraryScanner& fakeDiscScanner() {
    scanner = std::make_unique<LibraryScanner>(
        LibraryScanner::Dependencies{store, locations, mapper, excluded, probe, metadata, nullptr, opener},
        LibraryScanner::Options{std::chrono::milliseconds(0)});
    return *scanner;
  }

  // Shared with the scanner, so changes to the map are seen even after the scanner is built.
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
};

TEST_F(DiscIndexing, AnAmbiguousRealDiscOutsideSeasonFoldersIsOneFilmRecord) {
  // With no metadata source, title and year can come only from the folder name.
  metadata.reset();
  const auto folder = realDisc("Films/Example Film (2004)");
  locations->addLocation(tree.root.string());

  scan();

  // The stored path starts at the library's mapped name, not at the folder on disk, which appears
  // in the log lines instead.
  const std::string discPath = "/Library/Films/Example Film (2004)#bdmv";
  EXPECT_TRUE(log.contains("Processing BDMV disc at: " + folder));
  EXPECT_TRUE(log.contains("BDMV disc classified as ambiguous: Example Film (2004) (3 title(s))"));
  EXPECT_TRUE(log.contains("Ambiguous BDMV content; falling back to directory name parsing for: Example Film (2004)"));
  EXPECT_TRUE(log.contains("Processing movie BDMV: Example Film (2004)"));
  EXPECT_TRUE(log.contains("Linked BDMV file to movie: Example Film"));
  // The disc library's main title is the 128 s feature (playlist 1); the size counts the whole folder.
  EXPECT_EQ(texts("SELECT f.path || '|' || CAST(f.duration_seconds AS INTEGER) || '|' || f.bluray_playlist || '|' || "
                  "f.file_size_bytes || '|' || m.title || '|' || m.year FROM files f "
                  "JOIN movie_files mf ON mf.file_id = f.id JOIN movies m ON m.id = mf.movie_id"),
            std::vector<std::string>{fmt::format("{}|128|1|{}|Example Film|2004", discPath,
                                                 calculateDirectorySize(folder))});

  log.clear();
  scan();
  // The disc is opened and classified anew; the existing path is what stops a second record.
  EXPECT_TRUE(log.contains("Processing movie BDMV: Example Film (2004)"));
  EXPECT_TRUE(log.contains("BDMV disc already indexed: " + discPath));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"1"});
}

TEST_F(DiscIndexing, AnAmbiguousRealDiscInASeasonFolderGoesToTheSeasonIndexer) {
  metadata.reset();
  const auto folder = realDisc("TV/Show/Season 1/Disc 1");
  locations->addLocation(tree.root.string());

  scan();

  // The count is that of all titles on the disc, taken before the length filter.
  EXPECT_TRUE(log.contains("Processing TV season BDMV: Show Season 1 (3 episode(s))"));
  // Titles of about two minutes are no episodes.
  EXPECT_TRUE(log.contains("No episode-length titles found on BDMV disc: " + folder));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"0"});
  // No show is left behind either: a disc without episodes must not create an empty one.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM shows"), std::vector<std::string>{"0"});
}

TEST_F(DiscIndexing, ASeasonFolderAboveTheLocationDoesNotMakeADiscAnEpisode) {
  metadata.reset();
  realDisc("Season 3/Example Film");
  // Folder names are judged only below the location, and here the season folder is the location
  // itself, leaving just "Example Film".
  locations->addLocation(tree.path("Season 3"));

  scan();

  EXPECT_TRUE(log.contains("Processing movie BDMV: Example Film (unknown year)"));
  EXPECT_EQ(texts("SELECT title FROM movies"), std::vector<std::string>{"Example Film"});
  EXPECT_EQ(texts("SELECT path FROM files"), std::vector<std::string>{"/Season 3/Example Film#bdmv"});
}

TEST_F(DiscIndexing, DiscsThatCannotBeOpenedOrHaveNoLongTitlesAreSkipped) {
  metadata.reset();
  const auto broken = fakeDisc("Films/Broken", {});
  // The folder stays on disk and is still found by the scan, but the opener now returns null for
  // it.
  opener->discs.erase("Broken");
  // Both titles fall below the scanner's minimum length, so the list is empty although a main
  // title is named.
  const auto extras = fakeDisc("Films/Extras", {{title(0, 1, 119.5), title(1, 2, 30)}, 0});
  // Shows that the two skipped discs do not end the scan.
  fakeDisc("Films/Fine", {{title(0, 1, 5400)}, 0});
  locations->addLocation(tree.root.string());
  fakeDiscScanner();

  scan();

  EXPECT_TRUE(log.contains("Failed to open BDMV disc at: " + broken));
  EXPECT_TRUE(log.contains("No titles found on BDMV disc: " + extras));
  EXPECT_TRUE(log.contains("BDMV disc classified as movie: Fine (1 title(s))"));
  EXPECT_EQ(texts("SELECT path FROM files"), std::vector<std::string>{"/Library/Films/Fine#bdmv"});
}

TEST_F(DiscIndexing, TheFilmRecordTakesTheMainTitleOrElseIndexZeroOrElseTheFirst) {
  metadata.reset();
  struct Case {
    std::string name;
    std::int32_t mainTitle;
    std::vector<BlurayTitleInfo> titles;
    std::string expected;  // playlist|duration
  };
  // The main title is matched by index, not position: 3 finds the second entry, playlist 30. With
  // -1, index 0 is taken although it is second and lasts only 200 s, so length plays no part. In
  // the last case neither 9 nor 0 exists, which leaves the first entry, playlist 10.
  const std::vector<Case> cases{
      {"Main Named", 3, {title(1, 10, 3000), title(3, 30, 7000), title(0, 40, 200)}, "30|7000"},
      {"Main Unknown", -1, {title(1, 10, 6000), title(0, 40, 200)}, "40|200"},
      {"Main Left Out", 9, {title(1, 10, 6000), title(2, 20, 200)}, "10|6000"},
  };
  for (const auto& one : cases) fakeDisc("Films/" + one.name, {one.titles, one.mainTitle});
  locations->addLocation(tree.root.string());
  fakeDiscScanner();

  scan();

  for (const auto& one : cases) {
    EXPECT_EQ(texts(fmt::format("SELECT bluray_playlist || '|' || CAST(duration_seconds AS INTEGER) FROM files "
                                "WHERE path = '/Library/Films/{}#bdmv'",
                                one.name)),
              std::vector<std::string>{one.expected})
        << one.name;
  }
}

TEST_F(DiscIndexing, ASeasonDiscBecomesEpisodesInPlaylistOrderWithTheirShareOfTheSize) {
  // The search uses the lower-case folder name with its year. The id 77 it returns then leads to
  // the keywords and, joined with the season as "77-2", to the episode names.
  metadata->showSearches["show (2010)"] = Show{.title = "Show", .tmdbId = "77"};
  metadata->showDetailsById["77"] = Show{.title = "Show", .tmdbId = "77", .keywords = {{5, "space"}}};
  metadata->seasons["77-2"] = {{"Pilot", 1, 2, "First."}, {"Second", 2, 2, "Two."}};
  // Three episode-length titles and one short extra; a 10-byte disc of three episodes gives 3 bytes each.
  fakeDisc("TV/Show (2010)/Season 2/Disc 1",
           {{title(0, 12, 2600), title(1, 3, 2500), title(2, 7, 2700), title(3, 99, 300)}, 0}, 10);
  locations->addLocation(tree.root.string());
  fakeDiscScanner();

  scan();

  EXPECT_TRUE(log.contains("BDMV disc classified as tvSeason: Disc 1 (4 title(s))"));
  // Four counts the short extra as well; only three titles become episodes.
  EXPECT_TRUE(log.contains("Processing TV season BDMV: Show (2010) Season 2 (4 episode(s))"));
  EXPECT_TRUE(log.contains("Linked 1 keyword(s) to BDMV show: Show (2010)"));
  EXPECT_TRUE(log.contains("Linked BDMV file to episode: Show (2010) S2E3"));
  // Sorted by playlist, 3, 7 and 12 become episodes 1 to 3, while the paths keep the title indexes
  // 1, 2 and 0. The metadata knows two episodes, so the third has no name. Each size is 10 / 3
  // rounded down to 3.
  EXPECT_EQ(texts("SELECT e.season_number || 'x' || e.episode_number || '|' || IFNULL(e.title, '-') || '|' || "
                  "f.path || '|' || f.bluray_playlist || '|' || f.file_size_bytes FROM episodes e "
                  "JOIN episode_files ef ON ef.episode_id = e.id JOIN files f ON f.id = ef.file_id "
                  "ORDER BY e.episode_number"),
            (std::vector<std::string>{"2x1|Pilot|/Library/TV/Show (2010)/Season 2/Disc 1#bdmv:title1|3|3",
                                      "2x2|Second|/Library/TV/Show (2010)/Season 2/Disc 1#bdmv:title2|7|3",
                                      "2x3|-|/Library/TV/Show (2010)/Season 2/Disc 1#bdmv:title0|12|3"}));

  log.clear();
  scan();
  // One line for each episode; the short extra is filtered out before this check.
  EXPECT_EQ(log.count("BDMV episode already indexed: "), 3u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files"), std::vector<std::string>{"3"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM shows"), std::vector<std::string>{"1"});
}

TEST_F(DiscIndexing, FurtherDiscsOfASeasonContinueTheEpisodeNumbers) {
  metadata.reset();
  // Both discs use the same indexes and playlists, so only the disc's folder tells their titles
  // apart.
  fakeDisc("TV/Show/Season 1/Disc 1", {{title(0, 1, 2600), title(1, 2, 2600)}, 0});
  fakeDisc("TV/Show/Season 1/Disc 2", {{title(0, 1, 2600), title(1, 2, 2600), title(2, 3, 2600)}, 0});
  locations->addLocation(tree.root.string());
  fakeDiscScanner();

  scan();

  const std::string numbered = "SELECT e.episode_number || ' ' || f.path FROM episodes e "
                               "JOIN episode_files ef ON ef.episode_id = e.id JOIN files f ON f.id = ef.file_id "
                               "ORDER BY e.episode_number";
  const std::vector<std::string> expected{"1 /Library/TV/Show/Season 1/Disc 1#bdmv:title0",
                                          "2 /Library/TV/Show/Season 1/Disc 1#bdmv:title1",
                                          "3 /Library/TV/Show/Season 1/Disc 2#bdmv:title0",
                                          "4 /Library/TV/Show/Season 1/Disc 2#bdmv:title1",
                                          "5 /Library/TV/Show/Season 1/Disc 2#bdmv:title2"};
  EXPECT_EQ(texts(numbered), expected);

  // A title of the second disc that is indexed again keeps its number: the disc's own titles
  // decide, not the first disc's.
  execute("DELETE FROM files WHERE path LIKE '%Disc 2#bdmv:title1'");
  scan();
  // Disc 2 still holds episodes 3 and 5 for its first and third titles, so the middle one returns
  // to 4. Counting on from the highest number would have made it 6.
  EXPECT_EQ(texts(numbered), expected);
  EXPECT_TRUE(log.contains("Linked BDMV file to existing episode: Show S1E4"));
}

TEST_F(DiscIndexing, ASeasonDiscLinksToEpisodesTheShowAlreadyHas) {
  metadata.reset();
  video("TV/Show/Season 1/Show S01E02.mkv");
  locations->addLocation(tree.root.string());
  // This scan must come before the disc exists, so that episode 2 is already stored when the disc
  // is indexed.
  scan();
  fakeDisc("TV/Show/Season 1/Disc 1", {{title(0, 1, 2600), title(1, 2, 2600)}, 0});
  fakeDiscScanner();

  scan();

  // Numbering starts at 1 although episode 2 exists: an episode from an ordinary video file does
  // not push the disc's numbers on.
  EXPECT_TRUE(log.contains("Linked BDMV file to episode: Show S1E1"));
  EXPECT_TRUE(log.contains("Linked BDMV file to existing episode: Show S1E2"));
  // Episode 2 has two files, the video and the disc's second title, and was not created twice.
  EXPECT_EQ(texts("SELECT e.episode_number || ' ' || COUNT(*) FROM episodes e JOIN episode_files ef "
                  "ON ef.episode_id = e.id GROUP BY e.id ORDER BY e.episode_number"),
            (std::vector<std::string>{"1 1", "2 2"}));
}

}  // namespace
}  // namespace marquelle
