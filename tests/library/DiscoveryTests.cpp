/*
 * Runs the media walk over small folder trees built on disk and checks which items come back, in
 * what order, and what is logged. Each test lays out files through the fixture's tree, adds any
 * exclusions, then calls discoverMediaFiles with rules that consult the fixture's exclusion
 * manager. Tests about which items are found compare sorted, relative paths; tests about order
 * read the raw result, because sorting would hide what they check. The log capture is shared by
 * all walks within a test, so messages from earlier walks remain visible to later checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "config/ExcludedDirectoriesManager.h"
#include "config/FolderTree.h"
#include "library/MediaDiscovery.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using Kind = DiscoveredMedia::Kind;

class Discovery : public ::testing::Test {
 protected:
  // Must stay the first member: tree and excluded are initialised from it, and members are built
  // in declaration order and destroyed in reverse.
  testing::TempHome home;
  testing::FolderTree tree{home.root() / "library"};
  testing::LogCapture log;
  AppLogger logger{"LibraryScanner"};
  std::shared_ptr<ExcludedDirectoriesManager> excluded = std::make_shared<ExcludedDirectoriesManager>(home.defaults());

  DiscoveryRules rules() {
    DiscoveryRules rules;
    // Captures the fixture and asks the manager at the time of the call, so an exclusion added
    // after the rules were built still counts. The rules must not outlive the fixture.
    rules.isExcluded = [this](const std::string& path) { return excluded->isExcluded(path); };
    return rules;
  }

  // Items as (kind, path relative to the library folder), sorted.
  std::vector<std::pair<Kind, std::string>> discover(const std::string& location) {
    return relative(discoverMediaFiles(location, rules(), logger));
  }
  std::vector<std::pair<Kind, std::string>> relative(const std::vector<DiscoveredMedia>& items) {
    std::vector<std::pair<Kind, std::string>> result;
    for (const auto& item : items) {
      // lexically_relative works on the text alone and resolves no links, so a linked file keeps
      // the path where the walk found it, such as "Movies/Linked/linked.mkv", not its target's.
      result.emplace_back(item.kind, std::filesystem::path(item.path).lexically_relative(tree.root).string());
    }
    // Pairs sort by kind first and then by path, which is why "Movies/Film (2010)" as a disc comes
    // after every plain file in the expected lists.
    std::sort(result.begin(), result.end());
    return result;
  }
};

TEST_F(Discovery, ListsMediaAndPrunesWhatTheLibraryDoesNotHold) {
  tree.file("Movies/The Matrix (1999)/The Matrix (1999).mkv");
  tree.file("Movies/The Matrix (1999)/notes.txt");
  tree.file("Movies/The Matrix (1999)/README");
  tree.file("Movies/Heat/heat.MP4");
  tree.file("Movies/Heat/poster.JPG");
  tree.file("Music/Artist/01 - Song.flac");
  tree.file("Movies/.hidden/secret.mkv");
  tree.file("Movies/.dotfile.mkv");
  tree.file("Movies/Excluded Films/film.mkv");
  tree.file("Movies/Excluded Films/Deeper/film2.mkv");
  tree.file("Movies/Holiday/photos/clip.mp4");
  tree.file("Movies/PICTURES/clip.mp4");
  tree.file("Movies/Photos Library.photoslibrary/originals/clip.mov");
  tree.file("Movies/Film (2010)/BDMV/index.bdmv");
  tree.file("Movies/Film (2010)/BDMV/STREAM/00001.m2ts");
  // A complete disc layout below the excluded folder: it would be reported as a disc if the walk
  // looked inside before applying the exclusion.
  tree.file("Movies/Excluded Films/Disc/BDMV/index.bdmv");
  tree.folder("Movies/Excluded Films/Disc/BDMV/STREAM");
  // A folder with "BDMV/index.bdmv" but no STREAM folder is an ordinary folder.
  tree.file("Movies/Not A Disc/BDMV/index.bdmv");
  tree.file("Movies/Not A Disc/BDMV/extra.m2ts");
  // Links: a linked folder is not followed; a link to a file is listed like the file.
  tree.file("Elsewhere/outside.mkv");
  tree.link("Movies/Linked Folder", tree.path("Elsewhere"));
  tree.link("Movies/Linked/linked.mkv", tree.path("Elsewhere/outside.mkv"));
  tree.link("Movies/Linked/dangling.mkv", tree.path("Elsewhere/missing.mkv"));
  // A named pipe with a media extension: the name alone must not get an entry listed.
  ASSERT_EQ(mkfifo(tree.path("Movies/pipe.mkv").c_str(), 0600), 0);
  excluded->addExclusion(tree.path("Movies/Excluded Films"));

  const auto items = discover(tree.path("Movies"));
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::file, "Movies/Heat/heat.MP4"},
      {Kind::file, "Movies/Heat/poster.JPG"},
      {Kind::file, "Movies/Linked/linked.mkv"},
      {Kind::file, "Movies/Not A Disc/BDMV/extra.m2ts"},
      {Kind::file, "Movies/The Matrix (1999)/The Matrix (1999).mkv"},
      {Kind::blurayDisc, "Movies/Film (2010)"},
  };
  EXPECT_EQ(items, expected);
  EXPECT_TRUE(log.contains("Skipping excluded directory: " + tree.path("Movies/Excluded Films")));
  EXPECT_TRUE(log.contains("Skipping photo directory: " + tree.path("Movies/Holiday/photos")));
  EXPECT_TRUE(log.contains("Discovered BDMV disc at: " + tree.path("Movies/Film (2010)")));
  // No line may mention the disc, which shows that the walk stopped at the excluded folder instead
  // of filtering out its contents afterwards.
  EXPECT_FALSE(log.contains("Excluded Films/Disc"));
}

TEST_F(Discovery, AFolderIsFollowedRightAfterItsContents) {
  // Pre-order: whatever the directory order, a sub-folder's files come as one run.
  for (const char* folder : {"a", "b", "c"}) {
    for (const char* name : {"1.mkv", "2.mkv", "3.mkv"}) tree.file(std::string("L/") + folder + "/sub/" + name);
  }
  const auto items = discoverMediaFiles(tree.path("L"), rules(), logger);
  // Fatal on mismatch, because the loops below index in steps of three and would read past the end
  // of a shorter result.
  ASSERT_EQ(items.size(), 9u);
  // The runs are items 0-2, 3-5 and 6-8; each must share one parent folder, whichever folder comes
  // first.
  for (std::size_t start = 0; start < items.size(); start += 3) {
    const auto folder = std::filesystem::path(items[start].path).parent_path();
    for (std::size_t index = start; index < start + 3; ++index) {
      EXPECT_EQ(std::filesystem::path(items[index].path).parent_path(), folder);
    }
  }
}

TEST_F(Discovery, EntriesComeInNameOrderWithNumbersByValue) {
  for (const char* name : {"Disc 10/a.mkv", "Disc 2/a.mkv", "Disc 1/a.mkv", "b.mkv", "a10.mkv", "a9.mkv", "a09b.mkv",
                           "B.mkv"}) {
    tree.file(std::string("L/") + name);
  }
  std::vector<std::string> order;
  for (const auto& item : discoverMediaFiles(tree.path("L"), rules(), logger)) {
    order.push_back(std::filesystem::path(item.path).lexically_relative(tree.path("L")).string());
  }
  // Capitals sort before small letters, and folders take their place among the files. Digits
  // compare as numbers: 2 comes before 10, and 9 equals 09, so "a9.mkv" and "a09b.mkv" are decided
  // by the next character, where "." precedes "b".
  EXPECT_EQ(order, (std::vector<std::string>{"B.mkv", "Disc 1/a.mkv", "Disc 2/a.mkv", "Disc 10/a.mkv", "a9.mkv",
                                             "a09b.mkv", "a10.mkv", "b.mkv"}));
}

TEST_F(Discovery, LocationsThatYieldNothingOrAreThemselvesSpecial) {
  tree.file("Pictures/clip.mp4");
  EXPECT_TRUE(discover(tree.path("Pictures")).empty());
  EXPECT_TRUE(log.contains("Skipping photo library location: " + tree.path("Pictures")));

  EXPECT_TRUE(discover(tree.path("Missing")).empty());
  EXPECT_TRUE(log.contains("Failed to create enumerator for: " + tree.path("Missing")));

  // A location that is itself a disc folder is walked like any folder: its streams are files.
  tree.file("Disc/BDMV/index.bdmv");
  tree.file("Disc/BDMV/STREAM/00001.m2ts");
  const std::vector<std::pair<Kind, std::string>> expected = {{Kind::file, "Disc/BDMV/STREAM/00001.m2ts"}};
  EXPECT_EQ(discover(tree.path("Disc")), expected);
}

TEST_F(Discovery, LimitsStopTheWalkWithAWarning) {
  for (int index = 0; index < 5; ++index) tree.file("Many/" + std::to_string(index) + ".mkv");
  tree.file("Deep/1/2/3/4/deep.mkv");
  tree.file("Deep/1/shallow.mkv");

  auto limited = rules();
  limited.maximumItems = 3;
  EXPECT_EQ(discoverMediaFiles(tree.path("Many"), limited, logger).size(), 3u);
  EXPECT_TRUE(log.contains("after 3 media items"));

  // The item limit of 3 is still set but does not interfere, as only one file is reachable.
  // "Deep/1/2/3" is the third level below the location and is already refused at a limit of 3, so
  // deep.mkv is not found.
  limited.maximumDepth = 3;
  const std::vector<std::pair<Kind, std::string>> expected = {{Kind::file, "Deep/1/shallow.mkv"}};
  EXPECT_EQ(relative(discoverMediaFiles(tree.path("Deep"), limited, logger)), expected);
  EXPECT_TRUE(log.contains("Skipping folder nested too deeply: " + tree.path("Deep/1/2/3")));
}

TEST_F(Discovery, StopsWhenCancelled) {
  for (int index = 0; index < 5; ++index) tree.file("Many/" + std::to_string(index) + ".mkv");
  std::stop_source stop;
  // Requested before the walk starts, so the outcome does not depend on timing: not even one item
  // may be returned.
  stop.request_stop();
  EXPECT_TRUE(discoverMediaFiles(tree.path("Many"), rules(), logger, stop.get_token()).empty());
}

}  // namespace
}  // namespace marquelle
