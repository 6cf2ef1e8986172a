/*
 * Runs the location manager against real folders and a real settings file under a temporary home,
 * and checks what it lists, what it stores and what it logs. A test builds folders, drives a
 * manager through its public calls and compares those views. A restart is played by building
 * another manager over the same settings, and an unplugged disk by renaming a parent folder so
 * that the stored path stops resolving. The last test adds a callback that takes part in a rename,
 * and follows refusals and failures through the manager, the settings file and the path mapper.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FolderTree.h"
#include "support/LogCapture.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

// The member order matters: the tree's root is computed from the temporary home, so the home has
// to be constructed first. GoogleTest builds a new fixture for each test, so settings, folders and
// captured lines do not carry over between tests.
struct LocationsFixture : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture logs;
  // The home is resolved before use because the tests compare paths as exact strings, and a
  // temporary directory reached through a link would have two spellings. The home must already
  // exist for that, while the "tree" folder below it is created on demand.
  testing::FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};

  // Each call gives a separate manager over the same stored settings, so a second call within one
  // test stands for the next start of the program.
  std::unique_ptr<LocationsManager> make() { return std::make_unique<LocationsManager>(home.defaults()); }
  // A key that was never stored reads as JSON null, so a comparison with the expected value fails
  // as an ordinary mismatch.
  nlohmann::json stored(std::string_view key) { return home.defaults()->value(key).value_or(nullptr); }
  // A settings file that does not exist yet reads as an empty string, so a before-and-after
  // comparison also works when nothing has been saved.
  std::string readWholeFileOrEmpty() {
    return std::filesystem::exists(home.defaults()->file()) ? readWholeFile(home.defaults()->file()) : std::string();
  }
};

// The folders share their last component, so the display names need a number: the first stays
// plain and counting starts at 2. Removing the holder of "Movies (2)" frees that number, and the
// next folder takes it rather than "Movies (4)".
TEST_F(LocationsFixture, UniqueDisplayNamesCountUpAndReuseFreedNumbers) {
  auto manager = make();
  const auto a = tree.folder("a/Movies");
  const auto b = tree.folder("b/Movies");
  const auto c = tree.folder("c/Movies");
  const auto d = tree.folder("d/Movies");
  manager->addLocation(a);
  manager->addLocation(b);
  manager->addLocation(c);
  const std::map<std::string, std::string> expected{{a, "Movies"}, {b, "Movies (2)"}, {c, "Movies (3)"}};
  EXPECT_EQ(manager->customDisplayNames(), expected);
  EXPECT_EQ(stored(LocationsManager::kDisplayNamesKey), nlohmann::json(expected));
  EXPECT_EQ(logs.count("Added location: "), 3u);

  manager->removeLocation(b);
  manager->addLocation(d);
  EXPECT_EQ(manager->customDisplayNames().at(d), "Movies (2)");
  // The reused number does not bring back the old position: the new folder goes to the end of the
  // list.
  EXPECT_EQ(manager->locations(), (std::vector<std::string>{a, c, d}));
}

// The two names look the same but differ in bytes: one has a single U+00E9, the other an "e"
// followed by the combining accent U+0301. They must count as equal when looking for a free name,
// yet the second keeps its own spelling in front of " (2)".
TEST_F(LocationsFixture, CanonicallyEquivalentNamesAreTaken) {
  auto manager = make();
  manager->addLocation(tree.folder("a/Caf\u00e9"));
  const auto decomposed = tree.folder("b/Cafe\u0301");
  manager->addLocation(decomposed);
  EXPECT_EQ(manager->customDisplayNames().at(decomposed), "Cafe\u0301 (2)");
}

TEST_F(LocationsFixture, DuplicatesAndTrailingSlashes) {
  auto manager = make();
  const auto movies = tree.folder("Movies");
  manager->addLocation(movies);
  // The whole file is kept as text, so any rewrite that changes its content would show up after
  // the second add.
  const auto before = readWholeFileOrEmpty();
  logs.clear();
  manager->addLocation(movies);
  EXPECT_TRUE(logs.contains("Location already exists: " + movies));
  EXPECT_EQ(readWholeFileOrEmpty(), before) << "nothing written";

  // Removal does not tidy the path it is given: with a slash at the end it matches no location,
  // and the list stays as it was.
  manager->removeLocation(movies + "/");
  EXPECT_TRUE(logs.contains("Location not found for removal: " + movies + "/"));
  EXPECT_EQ(manager->locations().size(), 1u);
}

TEST_F(LocationsFixture, AFolderNameWithAnyCharactersIsItsDisplayName) {
  auto manager = make();
  const auto folder = tree.folder("Films & TV.2024");
  manager->addLocation(folder);
  EXPECT_EQ(manager->locations(), std::vector<std::string>{folder});
  EXPECT_EQ(manager->customDisplayNames().at(folder), "Films & TV.2024");
  // One bookmark is stored, so the unusual characters do not hinder saving either.
  EXPECT_EQ(stored(LocationsManager::kBookmarksKey).size(), 1u);
}

// Any text is a name, but for what would break a path: clients browse the locations as folders.
// A refusal says why, for the screen to show.
TEST_F(LocationsFixture, DisplayNameRules) {
  auto manager = make();
  const auto folder = tree.folder("Films");
  manager->addLocation(folder);
  // For an accepted input, the stored text may differ from what was typed: surrounding white space
  // is cut and invalid bytes are replaced. The reason is compared only for refused inputs, so
  // accepted rows leave it empty.
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // absent: refused, with `reason`
    std::string reason;
  };
  const std::string hundred(100, 'x');
  std::string hundredGraphemes;
  // Each round adds one visible character made of two code points and three bytes. The result is
  // 100 characters for a reader but 300 bytes, so a limit counted in bytes or code points would
  // wrongly refuse it.
  for (int i = 0; i < 100; ++i) hundredGraphemes += "e\u0301";
  const std::vector<Case> cases{
      {"   ", std::nullopt, "A location name cannot be empty."},
      {"  Kids' Films (HD)\n", "Kids' Films (HD)", ""},
      {"Films & TV", "Films & TV", ""},
      {"v1.0", "v1.0", ""},
      {"Tom + Jerry: \"Best\"; 50% #1 @home!", "Tom + Jerry: \"Best\"; 50% #1 @home!", ""},
      {"Фильмы_2024-новые", "Фильмы_2024-новые", ""},
      {"e\u0301te\u0301", "e\u0301te\u0301", ""},  // marks are allowed
      {"🎬 Films", "🎬 Films", ""},
      {hundred, hundred, ""},
      {hundredGraphemes, hundredGraphemes, ""},  // counted as the reader sees them
      {hundred + "y", std::nullopt, "A location name can have at most 100 characters."},
      {"Films/TV", std::nullopt, "A location name cannot contain \"/\": clients browse the locations as folders."},
      {"Films\tTV", std::nullopt, "A location name cannot contain tabs, line breaks or other control characters."},
      {"Films\nTV", std::nullopt, "A location name cannot contain tabs, line breaks or other control characters."},
      {".", std::nullopt, "A location name cannot be \".\" or \"..\"."},
      {" .. ", std::nullopt, "A location name cannot be \".\" or \"..\"."},
      {"bad \xff byte", "bad \uFFFD byte", ""},  // bytes that are no text become U+FFFD
  };
  for (const auto& [input, expected, reason] : cases) {
    // The name goes back to "Films" before each case, so a refused input can be recognised by that
    // name still being there. The log is cleared after this reset, so the lines checked below come
    // from the case itself.
    manager->setCustomDisplayName("Films", folder);
    logs.clear();
    const std::optional<std::string> refusal = manager->setCustomDisplayName(input, folder);
    EXPECT_EQ(manager->customDisplayNames().at(folder), expected.value_or("Films")) << input;
    if (expected) {
      EXPECT_FALSE(refusal) << input << ": " << refusal.value_or("");
      EXPECT_TRUE(logs.contains("Set custom display name")) << input;
    } else {
      EXPECT_EQ(refusal.value_or("(accepted)"), reason) << input;
      EXPECT_TRUE(logs.contains("Display name refused")) << input;
    }
  }
  // The key is the standardised path, and the URL need not be a location.
  manager->setCustomDisplayName("Other", tree.path("Films/../Elsewhere/"));
  // The key is worked out from the text of the path: "Films/../Elsewhere/" becomes "Elsewhere"
  // without the slash. That folder was neither created nor added, and the name is stored all the
  // same.
  EXPECT_EQ(manager->customDisplayNames().at(tree.path("Elsewhere")), "Other");
}

// Two locations never share a display name, whether the other one's name is its folder name or a
// custom one; a location may keep (re-enter) its own name.
TEST_F(LocationsFixture, DisplayNameTakenByAnotherLocationIsRefused) {
  auto manager = make();
  const auto films = tree.folder("Films");
  const auto shows = tree.folder("Shows");
  manager->addLocation(films);
  manager->addLocation(shows);
  // Both names here are the ones given on adding, taken from the folders, and they block each
  // other just as typed names do.
  EXPECT_EQ(manager->setCustomDisplayName("Shows", films),
            std::optional<std::string>("Another location is already named \"Shows\". Two locations cannot share a name."));
  EXPECT_EQ(manager->customDisplayNames().at(films), "Films");
  EXPECT_TRUE(logs.contains("Display name refused for " + films));
  manager->setCustomDisplayName("Series", shows);
  // The surrounding spaces are cut before the comparison, so they cannot be used to get a second
  // "Series".
  EXPECT_TRUE(manager->setCustomDisplayName(" Series ", films).has_value());
  EXPECT_EQ(manager->customDisplayNames().at(films), "Films");
  EXPECT_FALSE(manager->setCustomDisplayName("Shows", films));  // freed by the rename
  EXPECT_EQ(manager->customDisplayNames().at(films), "Shows");
  EXPECT_FALSE(manager->setCustomDisplayName("Series", shows));  // its own name again
  EXPECT_EQ(manager->customDisplayNames().at(shows), "Series");
}

// An icon name is trimmed and may have up to 100 characters. Being one character too long, or
// holding a space or a slash, or being blank gets it refused, and the icon set before stays.
TEST_F(LocationsFixture, SymbolRules) {
  auto manager = make();
  const auto folder = tree.folder("Films");
  manager->addLocation(folder);
  const std::string hundred(100, 'a');
  manager->setCustomIcon(" film.fill ", folder);
  EXPECT_EQ(manager->customIcons().at(folder), "film.fill");
  manager->setCustomIcon(hundred, folder);
  EXPECT_EQ(manager->customIcons().at(folder), hundred);
  // Cleared after the accepted icons, so that the check for an empty log covers the refused ones
  // alone.
  logs.clear();
  for (const std::string& bad : std::vector<std::string>{hundred + "a", "film fill", "a/b", "  "}) {
    manager->setCustomIcon(bad, folder);
    EXPECT_EQ(manager->customIcons().at(folder), hundred) << bad;
  }
  EXPECT_TRUE(logs.lines().empty()) << "refused symbols are not logged";
  // An absent value is the way to remove an icon; a blank string is refused instead, as the loop
  // above shows. After the removal the stored value is an empty object, not a missing key.
  manager->setCustomIcon(std::nullopt, folder);
  EXPECT_TRUE(manager->customIcons().empty());
  EXPECT_EQ(stored(LocationsManager::kIconsKey), nlohmann::json::object());
}

TEST_F(LocationsFixture, RelaunchRestoresOrderNamesAndSymbols) {
  const auto a = tree.folder("x/Movies");
  const auto b = tree.folder("y/Shows");
  {
    // The inner scope destroys the first manager before the second is built, so what the second
    // one knows can only come from the settings.
    auto manager = make();
    manager->addLocation(a);
    manager->addLocation(b);
    manager->setCustomIcon("tv", b);
  }
  logs.clear();
  auto relaunched = make();
  EXPECT_EQ(relaunched->locations(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(relaunched->customIcons().at(b), "tv");
  EXPECT_EQ(relaunched->customDisplayNames().at(a), "Movies");
  EXPECT_TRUE(logs.contains("Loaded 2 locations from bookmarks"));
  // A bookmark holds the folder's device and inode besides its path, which lets a later start
  // notice that another folder now sits at the same path.
  const auto bookmark = stored(LocationsManager::kBookmarksKey)[0];
  EXPECT_EQ(bookmark["path"], a);
  EXPECT_TRUE(bookmark["device"].is_number_unsigned());
  EXPECT_TRUE(bookmark["inode"].is_number_unsigned());
}

TEST_F(LocationsFixture, StoredBookmarkForms) {
  {
    // An empty array is a valid saved state and counts as loaded, unlike the malformed array in
    // the next block.
    home.defaults()->set(LocationsManager::kBookmarksKey, nlohmann::json::array());
    auto manager = make();
    EXPECT_TRUE(logs.contains("Loaded 0 locations from bookmarks"));
  }
  {
    logs.clear();
    const auto folder = tree.folder("Movies");
    // One element that is not an object spoils the whole array: the well-formed entry before it is
    // not loaded either, and the log speaks of no saved bookmarks.
    home.defaults()->set(LocationsManager::kBookmarksKey,
                         nlohmann::json::array({{{"path", folder}, {"device", 1}, {"inode", 2}}, "not a bookmark"}));
    auto manager = make();
    EXPECT_TRUE(manager->locations().empty());
    EXPECT_TRUE(logs.contains("No saved bookmarks found"));
    manager->addLocation(folder);
    EXPECT_EQ(stored(LocationsManager::kBookmarksKey).size(), 1u) << "the next save replaces the array";
  }
  {
    logs.clear();
    const auto folder = tree.folder("Movies");
    // Here both elements are objects, so they are judged one by one. The first has a device and
    // inode that do not fit the folder, which makes it stale but still usable through its path;
    // the second has no path and is dropped alone.
    home.defaults()->set(LocationsManager::kBookmarksKey,
                         nlohmann::json::array({{{"path", folder}, {"device", 1}, {"inode", 2}}, {{"bogus", true}}}));
    auto manager = make();
    EXPECT_EQ(manager->locations(), std::vector<std::string>{folder});
    EXPECT_TRUE(logs.contains("Bookmark is stale for: " + folder));
    EXPECT_TRUE(logs.contains("Failed to resolve bookmark: "));
    EXPECT_TRUE(logs.contains("Loaded 1 locations from bookmarks"));
  }
}

TEST_F(LocationsFixture, MissingFolderAtStartUpIsKeptAsUnavailable) {
  const auto disk = tree.folder("disk/Movies");
  const auto other = tree.folder("Other");
  {
    auto manager = make();
    manager->addLocation(disk);
    manager->addLocation(other);
    manager->setCustomDisplayName("Big Disk", disk);
    manager->setCustomIcon("externaldrive", disk);
    // A name left behind by a location removed long ago.
    home.defaults()->set(LocationsManager::kIconsKey, nlohmann::json{{disk, "externaldrive"}, {"/gone", "x"}});
  }
  // Renaming the parent makes the stored path vanish while the folder itself survives, much as
  // when a disk is unmounted.
  std::filesystem::rename(tree.path("disk"), tree.path("unmounted"));
  logs.clear();
  auto manager = make();
  EXPECT_TRUE(logs.contains("Failed to resolve bookmark: " + disk));
  // Only the icon of "/gone" is an orphan. The missing disk still has a bookmark, so its name and
  // icon must survive the cleaning.
  EXPECT_TRUE(logs.contains("Cleaned 1 orphaned custom icons"));
  EXPECT_EQ(manager->locations(), std::vector<std::string>{other}) << "nothing scans or serves it";
  // The full list keeps the missing folder in its old place with a false flag, while the plain
  // list above leaves it out.
  EXPECT_EQ(manager->allLocations(),
            (std::vector<LocationsManager::Location>{{disk, false}, {other, true}}));
  EXPECT_EQ(manager->customDisplayNames().at(disk), "Big Disk");
  EXPECT_EQ(manager->customIcons(), (std::map<std::string, std::string>{{disk, "externaldrive"}}));

  // Changes to other locations keep its bookmark; once the disk is back the next start finds it.
  manager->addLocation(tree.folder("Third"));
  manager.reset();
  std::filesystem::rename(tree.path("unmounted"), tree.path("disk"));
  auto later = make();
  // The returned folder is first again, ahead of the one added during its absence, so saving in
  // the meantime kept the order as well as the bookmark.
  EXPECT_EQ(later->locations(), (std::vector<std::string>{disk, other, tree.path("Third")}));
  EXPECT_EQ(later->customDisplayNames().at(disk), "Big Disk");

  // The screen can still forget it while it is missing.
  std::filesystem::rename(tree.path("disk"), tree.path("unmounted"));
  auto again = make();
  // The index counts in the full list, unavailable locations included: 0 is the missing disk, not
  // the first folder that can be served. Three locations become two.
  again->removeLocationAt(0);
  EXPECT_EQ(again->allLocations().size(), 2u);
  EXPECT_FALSE(again->customDisplayNames().contains(disk));
}

TEST_F(LocationsFixture, BookmarkThatCannotBeMade) {
  auto manager = make();
  // This path is never created, so there is no folder to take a bookmark from. The location works
  // for this run but nothing about it is saved, which is why it is absent from the list after the
  // relaunch below.
  const auto nowhere = tree.path("never-created");
  manager->addLocation(nowhere);
  EXPECT_TRUE(logs.contains("Failed to create bookmark for " + nowhere + ": No such file or directory"));
  EXPECT_TRUE(logs.contains("Saved 0 bookmarks"));
  EXPECT_EQ(manager->locations(), std::vector<std::string>{nowhere}) << "kept for this run";

  // A folder that vanishes while the server runs keeps the bookmark it had: it comes back as
  // unavailable at the next start instead of being forgotten.
  const auto disk = tree.folder("disk/Movies");
  manager->addLocation(disk);
  std::filesystem::rename(tree.path("disk"), tree.path("unmounted"));
  // Adding another folder saves the bookmarks of all locations again, and that is when the
  // vanished one fails. Its earlier bookmark has to be written back in place of a new one, or the
  // location would be lost at the next start.
  manager->addLocation(tree.folder("Shows"));
  EXPECT_TRUE(logs.contains("Failed to create bookmark for " + disk + ": "));
  manager.reset();
  auto relaunched = make();
  EXPECT_EQ(relaunched->allLocations(),
            (std::vector<LocationsManager::Location>{{disk, false}, {tree.path("Shows"), true}}));
}

TEST_F(LocationsFixture, RemovalByIndexAndOrphans) {
  auto manager = make();
  const auto a = tree.folder("A");
  manager->addLocation(a);
  logs.clear();
  // With one location the only valid index is 0, so -1 and 1 test both sides of the range. Each is
  // logged and changes nothing.
  manager->removeLocationAt(-1);
  manager->removeLocationAt(1);
  EXPECT_TRUE(logs.contains("Invalid index for removal: -1"));
  EXPECT_TRUE(logs.contains("Invalid index for removal: 1"));
  EXPECT_EQ(manager->locations().size(), 1u);

  logs.clear();
  manager->cleanOrphanedMetadata();
  EXPECT_TRUE(logs.lines().empty()) << "no orphans: nothing written or logged";

  manager->removeLocationAt(0);
  EXPECT_TRUE(logs.contains("Removed location and stopped security scope access: " + a));
  EXPECT_TRUE(manager->customDisplayNames().empty());
  // Removing the last location stores an empty array, the form that a later start reads as zero
  // locations.
  EXPECT_EQ(stored(LocationsManager::kBookmarksKey), nlohmann::json::array());
  manager->stopAccessingAllResources();
  EXPECT_TRUE(logs.contains("Stopped accessing all security-scoped resources"));
}

TEST_F(LocationsFixture, UnreadableFolderIsStillAdded) {
  // Permission bits do not stop root from reading a folder, so the failure this test waits for
  // could not occur.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every folder";
  }
  auto manager = make();
  const auto locked = tree.folder("Locked");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  manager->addLocation(locked);
  // Access is given back before the checks, so the folder does not stay locked if one of them
  // fails.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_TRUE(logs.contains("Failed to access security-scoped resource: " + locked));
  EXPECT_EQ(manager->locations(), std::vector<std::string>{locked});
}

// After one real addition, five calls follow that leave the locations as they were: a duplicate,
// the same name again, a refused name, an unknown removal and a plain save. The count must stay at
// 1 until the actual rename.
TEST_F(LocationsFixture, ObserversHearOnlyRealChanges) {
  auto manager = make();
  int notifications = 0;
  auto token = manager->observe([&] { ++notifications; });
  const auto a = tree.folder("A");
  manager->addLocation(a);
  EXPECT_EQ(notifications, 1);
  manager->addLocation(a);
  manager->setCustomDisplayName("A", a);
  manager->setCustomDisplayName("bad/name", a);
  manager->removeLocation("/nowhere");
  manager->saveBookmarks();
  EXPECT_EQ(notifications, 1);
  // The number is copied out before the rename, since it is compared with the one in a later
  // snapshot: a change has to raise it.
  const auto generation = manager->snapshot()->generation;
  manager->setCustomDisplayName("Renamed", a);
  EXPECT_EQ(notifications, 2);
  EXPECT_GT(manager->snapshot()->generation, generation);
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// A rename hands the root mover the roots whose names change, old and new, and the name is stored
// only inside the mover's own change: a refusal or a failure there keeps the old name, in the
// manager and in the settings file.
TEST_F(LocationsFixture, ARenameMovesTheLibraryWithTheName) {
  auto manager = make();
  const auto phone = tree.folder("Phone");
  const auto films = tree.folder("Films");
  manager->addLocation(phone);
  manager->addLocation(films);
  LocationsManager::RootRenames told;
  int calls = 0;
  std::string seenOnceStored;  // the name readers see right after the mover stored it
  const std::string clip = phone + "/clip.mp4";
  std::ofstream(clip) << "x";
  // The mapper wants a shared pointer, but the test owns the manager through a unique one. The
  // empty deleter keeps the mapper from destroying it, so the mapper must not be asked anything
  // once the manager has been reset further down.
  VirtualPathMapper mapper(std::shared_ptr<const LocationsManager>(manager.get(), [](const LocationsManager*) {}));
  std::optional<std::string> mappedBeforeFailure;
  // The callback below reads this variable by reference, so each step picks the mover's behaviour
  // by setting it before the rename.
  enum class Answer { move, refuse, fail, settingsUnwritable } answer = Answer::move;
  // A folder in the settings file's place: no new settings file can be put there, not even by root.
  const std::filesystem::path settings = home.defaults()->file();
  const std::filesystem::path settingsAside = settings.string() + ".aside";
  // The mover gets the old and new root names and a function that stores the name. Returning
  // nothing accepts the rename, returning text refuses it with that text, and an exception counts
  // as a failure.
  manager->setRootMover([&](const LocationsManager::RootRenames& renames,
                            const std::function<void()>& storeName) -> std::optional<std::string> {
    ++calls;
    told = renames;
    switch (answer) {
      case Answer::move:
        storeName();
        seenOnceStored = manager->customDisplayNames().at(phone);
        return std::nullopt;
      case Answer::refuse: return "The library is busy.";
      case Answer::fail:
        // The name is stored before the throw, so the manager has to take it back. Asking the
        // mapper in between makes it answer under the name that is about to be undone.
        storeName();
        mappedBeforeFailure = mapper.absoluteToVirtual(clip);  // cached under the new name
        throw std::runtime_error("disk full");
      case Answer::settingsUnwritable:
        std::filesystem::rename(settings, settingsAside);
        // The folder is given a child so that it is not empty: a file cannot be renamed over it,
        // whatever the user's rights.
        std::filesystem::create_directories(settings / "in the way");
        try {
          storeName();
        } catch (...) {
          // The real settings file returns before the exception travels on, so the manager and the
          // checks after the step find the earlier settings in place.
          std::filesystem::remove_all(settings);
          std::filesystem::rename(settingsAside, settings);
          throw;
        }
        // Reached only if storing the name did not throw, which would mean the blocked settings
        // file went unnoticed.
        ADD_FAILURE() << "a settings file that cannot be written took the name";
        return std::nullopt;
    }
    return std::nullopt;
  });

  struct Step {
    const char* name;
    Answer answer;
    std::optional<std::string> refusal;  // how the refusal begins
    std::string shownAfter;              // the location's name once the step is over
  };
  // The failing steps come first and the successful one last, because each step starts from the
  // name "Phone" and only success changes it.
  const Step steps[] = {
      {"refused while busy", Answer::refuse, "The library is busy.", "Phone"},
      {"the move fails", Answer::fail, "The library could not be moved to the new name: disk full", "Phone"},
      {"the settings file cannot be written", Answer::settingsUnwritable,
       "The location keeps its name: the settings file " + settings.string() +
           " could not be saved, because a folder has taken its place.",
       "Phone"},
      {"moved", Answer::move, std::nullopt, "Phone clips"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    answer = step.answer;
    // Emptied before each rename, so the comparison below proves that the mover was called in this
    // very step and not in an earlier one.
    told.clear();
    const std::optional<std::string> refusal = manager->setCustomDisplayName("  Phone clips ", phone);
    ASSERT_EQ(refusal.has_value(), step.refusal.has_value()) << refusal.value_or("");
    if (refusal && step.answer == Answer::settingsUnwritable) {
      // A sentence for the person at the window, not the file library's text.
      EXPECT_EQ(*refusal, *step.refusal);
    } else if (refusal) {
      EXPECT_TRUE(refusal->starts_with(*step.refusal)) << *refusal;
    }
    // The mover sees the trimmed name, and only the root that changes: "Films" is not in the list.
    EXPECT_EQ(told, (LocationsManager::RootRenames{{"Phone", "Phone clips"}}));
    EXPECT_EQ(manager->customDisplayNames().at(phone), step.shownAfter);
    EXPECT_EQ(stored(LocationsManager::kDisplayNamesKey).at(phone), step.shownAfter);
    // A new reader is opened on the file, because the shared settings object could show the right
    // value while the file holds another.
    EXPECT_EQ(UserDefaults(settings).value(LocationsManager::kDisplayNamesKey).value_or(nullptr).at(phone),
              step.shownAfter)
        << "the settings file as a next start reads it";
    // The mapper is asked after each step: "/Phone/clip.mp4" following a refusal or failure,
    // "/Phone clips/clip.mp4" following the move. An answer remembered from inside the failed step
    // would show the new name too early.
    EXPECT_EQ(mapper.absoluteToVirtual(clip), "/" + step.shownAfter + "/clip.mp4") << "no answer of a name undone";
  }
  EXPECT_EQ(mappedBeforeFailure, "/Phone clips/clip.mp4");
  EXPECT_TRUE(logs.contains("Location renamed: clients now see \"Phone\" as \"Phone clips\""));
  // Readers see the new name inside the mover's change, before anything it holds off can start.
  EXPECT_EQ(seenOnceStored, "Phone clips");

  // A name refused by the rules, or no change at all, never reaches the mover.
  calls = 0;
  // The three calls end before the mover for different reasons: the name belongs to another
  // location, it contains a slash, and it is already this location's own name, which is accepted
  // without any work.
  EXPECT_TRUE(manager->setCustomDisplayName("Films", phone).has_value());
  EXPECT_TRUE(manager->setCustomDisplayName("a/b", phone).has_value());
  EXPECT_EQ(manager->setCustomDisplayName("Phone clips", phone), std::nullopt);
  EXPECT_EQ(calls, 0);

  // A location that is unavailable keeps its records under its name: they move with it too.
  manager->setRootMover({});
  manager.reset();
  std::filesystem::rename(tree.path("Phone"), tree.path("Unplugged"));
  auto later = make();
  // The folder was renamed away while no manager was running, so the new one lists it as
  // unavailable. This must hold first, or the rename below would only repeat the ordinary case.
  ASSERT_EQ(later->allLocations().front(), (LocationsManager::Location{phone, false}));
  // The mover belongs to one manager object and is not part of the settings, so the new manager
  // needs its own.
  later->setRootMover([&](const LocationsManager::RootRenames& renames,
                          const std::function<void()>& storeName) -> std::optional<std::string> {
    told = renames;
    storeName();
    return std::nullopt;
  });
  EXPECT_EQ(later->setCustomDisplayName("Old phone", phone), std::nullopt);
  EXPECT_EQ(told, (LocationsManager::RootRenames{{"Phone clips", "Old phone"}}));
}

}  // namespace
}  // namespace marquelle
