/*
 * Checks how ExcludedDirectoriesManager records folders to leave out and decides whether a path
 * lies inside one. The tests build real folders and links on disk, because paths are compared
 * after links are resolved. Exclusions are saved in the temporary home's defaults, so a second
 * manager made from them stands for a relaunch. Log lines tell apart outcomes that give the same
 * list, such as a duplicate being ignored.
 */
#include <gtest/gtest.h>

#include "FolderTree.h"
#include "support/LogCapture.h"
#include "config/ExcludedDirectoriesManager.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

struct ExclusionsFixture : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture logs;
  // The root is made canonical because a temporary folder may itself be reached through a link,
  // and the expected strings must equal resolved paths. It uses home, so it has to be declared
  // after it.
  testing::FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};

  std::unique_ptr<ExcludedDirectoriesManager> make() {
    return std::make_unique<ExcludedDirectoriesManager>(home.defaults());
  }
};

// A trailing slash and a "." component both name the folder already excluded. Each repeat is
// logged but neither adds an entry nor notifies observers, so one notification is expected from
// three calls.
TEST_F(ExclusionsFixture, AddingIgnoresATrailingSlashDuplicate) {
  auto manager = make();
  EXPECT_TRUE(logs.contains("No saved exclusion bookmarks found"));
  const auto extras = tree.folder("a/Movies/Extras");
  int notifications = 0;
  auto token = manager->observe([&] { ++notifications; });
  manager->addExclusion(extras);
  EXPECT_TRUE(logs.contains("Created exclusion bookmark for: " + extras));
  EXPECT_TRUE(logs.contains("Saved 1 exclusion bookmarks"));
  EXPECT_TRUE(logs.contains("Added exclusion with security scope: " + extras));
  manager->addExclusion(extras + "/");
  manager->addExclusion(tree.path("a/Movies/./Extras"));
  EXPECT_EQ(logs.count("Directory already excluded: "), 2u);
  EXPECT_EQ(manager->excludedDirectories(), std::vector<std::string>{extras});
  EXPECT_EQ(notifications, 1);
}

TEST_F(ExclusionsFixture, MatchingByComponentsAfterResolvingLinks) {
  auto manager = make();
  EXPECT_FALSE(manager->isExcluded("/anything")) << "no exclusions, nothing excluded";
  const auto extras = tree.folder("a/Movies/Extras");
  tree.folder("a/Movies/Extras2");
  tree.folder("elsewhere");
  const auto viaLink = tree.link("shortcut", extras);
  tree.link("a/Movies/Extras/escape", tree.path("elsewhere"));
  manager->addExclusion(extras);
  logs.clear();

  struct Case {
    std::string path;
    bool excluded;
  };
  // Extras2 shares its leading text with Extras but is another component, so it does not match. A
  // file that does not exist is still judged by its path, and ".." is resolved first:
  // Extras/../x.mkv is a file in Movies.
  const std::vector<Case> cases{
      {extras, true},
      {extras + "/x.mkv", true},
      {extras + "/deeper/not/there.mkv", true},
      {tree.path("a/Movies/Extras2/x.mkv"), false},
      {tree.path("a/Movies/x.mkv"), false},
      {viaLink + "/x.mkv", true},                    // reaches the folder through a link elsewhere
      {extras + "/escape/x.mkv", false},             // a link inside that leads outside
      {tree.path("a/Movies/Extras/../x.mkv"), false},
  };
  for (const auto& [path, excluded] : cases) {
    EXPECT_EQ(manager->isExcluded(path), excluded) << path;
  }
  // The log was cleared after the exclusion was added, so any line here would come from the
  // lookups.
  EXPECT_TRUE(logs.lines().empty()) << "isExcluded logs nothing";
}

TEST_F(ExclusionsFixture, RemovalAndRelaunch) {
  const auto one = tree.folder("One");
  const auto two = tree.folder("Two");
  {
    auto manager = make();
    manager->addExclusion(one);
    manager->addExclusion(two);
    // With two entries the valid indexes are 0 and 1, so -1 and 2 are both refused and the list
    // stays as it was. Removing index 0 then leaves folder Two.
    manager->removeExclusion(-1);
    manager->removeExclusion(2);
    EXPECT_EQ(logs.count("Invalid index for removal: "), 2u);
    manager->removeExclusion(0);
    EXPECT_TRUE(logs.contains("Removed exclusion and stopped security scope access: " + one));
    manager->stopAccessingAllResources();
    EXPECT_TRUE(logs.contains("Stopped accessing all security-scoped exclusion resources"));
  }
  logs.clear();
  auto relaunched = make();
  EXPECT_EQ(relaunched->excludedDirectories(), std::vector<std::string>{two});
  EXPECT_TRUE(logs.contains("Loaded exclusion bookmark: " + two));
  EXPECT_TRUE(logs.contains("Loaded 1 exclusions from bookmarks"));

  // Removing the last entry stores an empty list, so the next start reports zero loaded exclusions
  // and not that none were ever saved.
  relaunched->removeExclusion(0);
  logs.clear();
  auto empty = make();
  EXPECT_TRUE(logs.contains("Loaded 0 exclusions from bookmarks"));
}

// An exclusion whose folder has vanished, as when a disk is unmounted, stays in the list and still
// matches paths below it.
TEST_F(ExclusionsFixture, MissingFolderKeepsExcluding) {
  const auto extras = tree.folder("disk/Extras");
  make()->addExclusion(extras);
  std::filesystem::rename(tree.path("disk"), tree.path("unmounted"));
  logs.clear();
  auto manager = make();
  EXPECT_TRUE(logs.contains("Failed to resolve exclusion bookmark: " + extras));
  EXPECT_EQ(manager->excludedDirectories(), std::vector<std::string>{extras});
  EXPECT_TRUE(manager->isExcluded(extras + "/x.mkv"));
  // This save happens while the first folder is missing and must not drop it. Once the folder is
  // back, a new manager lists both, in the order they were added.
  manager->addExclusion(tree.folder("Other"));
  std::filesystem::rename(tree.path("unmounted"), tree.path("disk"));
  EXPECT_EQ(make()->excludedDirectories(), (std::vector<std::string>{extras, tree.path("Other")}));
}

}  // namespace
}  // namespace marquelle
