/*
 * Checks the mapping between the virtual paths clients use ("/Movies/a.mkv") and absolute paths on
 * disk. Towards the disk, the first component picks a root from the location table, the rest is
 * joined to that location's folder, and the result is cleaned, resolved through links and returned
 * only if it is still inside. The way back takes the first location in list order that contains
 * the resolved path. Root names and their order come from LocationsManager, so adding, renaming or
 * removing a location can change both directions.
 */
#include <gtest/gtest.h>

#include "FolderTree.h"
#include "support/LogCapture.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "platform/Text.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

struct MapperFixture : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture logs;
  // The mapper answers with resolved paths, so the tree's root is made canonical; otherwise the
  // expected values would differ wherever the temporary folder lies behind a link.
  testing::FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};
  std::shared_ptr<LocationsManager> locations = std::make_shared<LocationsManager>(home.defaults());
  VirtualPathMapper mapper{locations};
};

TEST_F(MapperFixture, VirtualToAbsoluteForms) {
  const auto movies = tree.folder("Volumes/Media/Movies");
  locations->addLocation(movies);
  struct Case {
    std::string virtualPath;
    std::optional<std::string> expected;
  };
  // The dots are cleaned as text, so "a" in "/Movies/a/../b.mkv" need not exist. In
  // "/Movies/../Movies2/x" the root stays Movies: the name is picked before the dots are removed,
  // and the result falls outside it.
  const std::vector<Case> cases{
      {"Movies/a.mkv", movies + "/a.mkv"},       {"/Movies/a.mkv", movies + "/a.mkv"},
      {"//Movies//a.mkv", movies + "/a.mkv"},    {"/Movies", movies},
      {"/Movies/", movies},                      {"/Movies/a/../b.mkv", movies + "/b.mkv"},
      {"/Movies/disc#bdmv:title1", movies + "/disc#bdmv:title1"},
      {"/Movies/..", std::nullopt},              {"/Movies/../Movies2/x", std::nullopt},
  };
  for (const auto& [virtualPath, expected] : cases) {
    EXPECT_EQ(mapper.virtualToAbsolute(virtualPath), expected) << virtualPath;
  }
}

TEST_F(MapperFixture, RefusalsAndTheirLogTexts) {
  const auto movies = tree.folder("Volumes/Media/Movies");
  locations->addLocation(movies);
  logs.clear();
  EXPECT_FALSE(mapper.virtualToAbsolute("/"));
  EXPECT_TRUE(logs.lines().empty()) << "\"/\" is the root list, not an error";

  EXPECT_FALSE(mapper.virtualToAbsolute(""));
  EXPECT_FALSE(mapper.virtualToAbsolute("///"));
  // "///" is refused like the empty text, although repeated slashes are ignored in front of a
  // name; a single "/" alone stands for the root list.
  EXPECT_EQ(logs.count("Invalid virtual path: "), 2u);

  EXPECT_FALSE(mapper.virtualToAbsolute("/Movies/../../etc/passwd"));
  EXPECT_TRUE(logs.contains("Path traversal attempt detected: /Movies/../../etc/passwd \u2192 " + movies +
                            "/../../etc/passwd"));

  EXPECT_FALSE(mapper.virtualToAbsolute("/movies/a.mkv"));
  EXPECT_TRUE(logs.contains("No location found for virtual root: movies"));
  EXPECT_FALSE(mapper.virtualToAbsolute("__photos__/asset/ABC"));
  EXPECT_TRUE(logs.contains("No location found for virtual root: __photos__"));

  // Client text cannot start a new log line.
  logs.clear();
  EXPECT_FALSE(mapper.virtualToAbsolute("/Fake\nroot"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].find('\n'), std::string::npos);
}

TEST_F(MapperFixture, LinksAreResolvedBeforeTheContainmentTest) {
  const auto movies = tree.folder("media/Movies");
  tree.folder("media/Movies/Real");
  tree.file("media/Movies/Real/film.mkv");
  tree.file("secret/passwd");
  tree.link("media/Movies/out", "../../secret");               // inside -> outside
  tree.link("media/Movies/film-link.mkv", "Real/film.mkv");    // inside -> inside
  tree.link("media/Movies/later", tree.path("secret/later"));  // dangling, pointing outside
  tree.link("media/Movies/broken", "Real/missing.mkv");        // dangling, pointing inside
  locations->addLocation(movies);

  // As text this path is inside Movies and the file exists; only following the link shows that it
  // lies in secret.
  EXPECT_FALSE(mapper.virtualToAbsolute("/Movies/out/passwd"));
  EXPECT_TRUE(logs.contains("Path traversal attempt detected: /Movies/out/passwd \u2192 " + movies + "/out/passwd"));
  EXPECT_FALSE(mapper.virtualToAbsolute("/Movies/out"));
  EXPECT_FALSE(mapper.virtualToAbsolute("/Movies/later")) << "a dangling link is followed too";

  const auto target = mapper.virtualToAbsolute("/Movies/film-link.mkv");
  // The answer names the link's target, not the link, so the way back gives
  // "/Movies/Real/film.mkv". A path through a link does not round-trip to itself.
  EXPECT_EQ(target, movies + "/Real/film.mkv");
  EXPECT_EQ(mapper.absoluteToVirtual(*target), "/Movies/Real/film.mkv");
  EXPECT_EQ(mapper.absoluteToVirtual(movies + "/film-link.mkv"), "/Movies/Real/film.mkv");
  // Only the place is judged, not whether a file is there: the target is missing but inside.
  EXPECT_EQ(mapper.virtualToAbsolute("/Movies/broken"), movies + "/Real/missing.mkv");

  logs.clear();
  EXPECT_FALSE(mapper.absoluteToVirtual(movies + "/out/passwd"));
  EXPECT_TRUE(logs.contains("Absolute path not in any configured location: " + movies + "/out/passwd"));
}

TEST_F(MapperFixture, LocationChosenThroughALink) {
  tree.folder("disk/Movies");
  tree.file("disk/Movies/a.mkv");
  const auto linked = tree.link("shortcut", tree.path("disk/Movies"));
  locations->addLocation(linked);
  // The root is named after the link, while files are reported under its target. Both the location
  // and the path have to be resolved before they are compared, or disk/Movies/a.mkv would not be
  // found under shortcut.
  EXPECT_EQ(mapper.virtualToAbsolute("/shortcut/a.mkv"), tree.path("disk/Movies/a.mkv"));
  EXPECT_EQ(mapper.absoluteToVirtual(tree.path("disk/Movies/a.mkv")), "/shortcut/a.mkv");
  EXPECT_EQ(mapper.absoluteToVirtual(linked + "/a.mkv"), "/shortcut/a.mkv");
}

TEST_F(MapperFixture, SiblingWithALongerNameAndUnicodeForms) {
  const auto movies = tree.folder("a/Movies");
  tree.file("a/Movies2/x.mkv");
  const auto cafe = tree.folder("b/Caf\u00e9");       // NFC on disk
  tree.file("b/Cafe\u0301/y.mkv");                    // NFD sibling: another folder
  locations->addLocation(movies);
  locations->addLocation(cafe);
  // "a/Movies2" begins with the text "a/Movies", so a plain prefix test would wrongly place it in
  // Movies.
  EXPECT_FALSE(mapper.absoluteToVirtual(tree.path("a/Movies2/x.mkv")));
  EXPECT_FALSE(mapper.virtualToAbsolute("/Movies/../Movies2/x.mkv"));
  // Folders on disk match by bytes, so the decomposed sibling stays outside. Only the root name in
  // a virtual path is compared by canonical equivalence, as below.
  EXPECT_FALSE(mapper.absoluteToVirtual(tree.path("b/Cafe\u0301/y.mkv")));
  EXPECT_EQ(mapper.absoluteToVirtual(cafe + "/z.mkv"), "/Caf\u00e9/z.mkv");
  // A client that writes the root name decomposed still names the same root.
  EXPECT_EQ(mapper.virtualToAbsolute("/Cafe\u0301/z.mkv"), cafe + "/z.mkv");
}

// Canonical equivalence is a relation between texts: bytes that are not UTF-8 are no root's name
// (a location's name is text), even where a root's name holds U+FFFD, the character such bytes
// would be shown as. Inside a location, names are bytes and match only themselves.
TEST_F(MapperFixture, BytesThatAreNotUtf8AreNoRootsName) {
  const auto replaced = tree.folder("R\uFFFDsum\uFFFD");
  locations->addLocation(replaced);
  // \xE9 is a lone byte that is not valid UTF-8. A hex escape swallows the hex digits after it, so
  // the next character of such a name must not be 0-9 or a-f.
  tree.file("R\uFFFDsum\uFFFD/Caf\xE9.mkv");
  struct Case {
    std::string virtualPath;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"/R\uFFFDsum\uFFFD/x.mkv", replaced + "/x.mkv"},
      {"/R\uFFFDsum\uFFFD/Caf\xE9.mkv", replaced + "/Caf\xE9.mkv"},
      {"/R\xE9sum\xE9/x.mkv", std::nullopt},
      {"/R\uFFFDsum\xE9/x.mkv", std::nullopt},
      {"/R\xE9sum\xE9", std::nullopt},
  };
  for (const auto& [virtualPath, expected] : cases) {
    EXPECT_EQ(mapper.virtualToAbsolute(virtualPath), expected) << text::escapeControlCharacters(virtualPath);
  }
}

TEST_F(MapperFixture, RootNamesWithCountersAndIcons) {
  const auto a = tree.folder("a/Movies");
  const auto b = tree.folder("b/Movies");
  const auto c = tree.folder("c/Movies");
  locations->addLocation(a);
  locations->addLocation(b);
  locations->addLocation(c);
  // The icon is set by folder, not by shown name: b is the second "Movies", so "Movies (2)" gets
  // it.
  locations->setCustomIcon("film", b);
  const std::vector<VirtualRoot> expected{{"Movies", "/Movies", "folder.fill"},
                                          {"Movies (2)", "/Movies (2)", "film"},
                                          {"Movies (3)", "/Movies (3)", "folder.fill"}};
  EXPECT_EQ(mapper.virtualRoots(), expected);

  // Display names written into the settings file by hand (the screens refuse a name another
  // location shows): the table counts names before suffixing.
  home.defaults()->set(LocationsManager::kDisplayNamesKey,
                       nlohmann::json{{a, "Movies"}, {b, "Movies"}, {c, "Movies (2)"}});
  auto edited = std::make_shared<LocationsManager>(home.defaults());
  VirtualPathMapper editedMapper{edited};
  // Counting goes by the stored names: a and b both say "Movies", so b becomes "Movies (2)", while
  // c is the first to say "Movies (2)" and gets no suffix. Two entries then share a name, and c's
  // files cannot be reached by a virtual path.
  const std::vector<RootTableEntry> table{{a, "Movies"}, {b, "Movies (2)"}, {c, "Movies (2)"}};
  EXPECT_EQ(editedMapper.rootTable(), table);
  EXPECT_EQ(editedMapper.virtualToAbsolute("/Movies (2)/x"), b + "/x") << "the first entry of a name wins";
}

TEST_F(MapperFixture, NestedLocationsFirstContainingEntryWins) {
  const auto media = tree.folder("Media");
  const auto movies = tree.folder("Media/Movies");
  locations->addLocation(media);
  locations->addLocation(movies);
  EXPECT_EQ(mapper.absoluteToVirtual(movies + "/x.mkv"), "/Media/Movies/x.mkv");
  EXPECT_EQ(mapper.absoluteToVirtual(movies), "/Media/Movies");
  EXPECT_EQ(mapper.absoluteToVirtual(media), "/Media") << "a location maps to its root, no trailing slash";

  // Adding it again puts Media at the end of the list, so Movies now comes first for the way back.
  locations->removeLocation(media);
  locations->addLocation(media);
  EXPECT_EQ(mapper.absoluteToVirtual(movies + "/x.mkv"), "/Movies/x.mkv");
  // The file can still be reached through the outer location: two virtual paths lead to it, and
  // the way back picks one.
  EXPECT_EQ(mapper.virtualToAbsolute("/Media/Movies/x.mkv"), movies + "/x.mkv");
}

// Removing a location moves its files' paths to the remaining location that lists them now, by
// the listing rule (the first location in list order whose folder holds them). Each case adds folders in order, removes
// one, and lists the moves; the last column is where one of the removed location's files is placed
// by the mapper afterwards, which the first move that fits it must agree with.
TEST_F(MapperFixture, MovesOnRemovalFollowTheListingRule) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::string removed;
    // Pairs of old and new virtual path prefix, without the leading slash. The first one that fits
    // a path applies, so their order matters.
    LocationsManager::RootRenames moves;
    std::string file;        // below the removed folder
    std::string placedAfter;  // its virtual path once the location has gone, or "" for none
  };
  // In the third case "Bulk/Sub/a.mkv" fits "Bulk/Sub" first and becomes "Sub/a.mkv". With the
  // pairs swapped, "Bulk" would turn it into "Home/Bulk/Sub/a.mkv", against the mapper. In the
  // fourth case Home stands before Sub in the list, so that swapped order is the right one.
  const Case cases[] = {
      {"inner goes, outer holds it", {"Home/Bulk", "Home"}, "Home/Bulk", {{"Bulk", "Home/Bulk"}}, "a.mkv",
       "/Home/Bulk/a.mkv"},
      {"outer goes, inner keeps its own", {"Home", "Home/Bulk"}, "Home", {{"Home/Bulk", "Bulk"}}, "Bulk/a.mkv",
       "/Bulk/a.mkv"},
      {"a location inside the removed one comes first",
       {"Home/Bulk", "Home/Bulk/Sub", "Home"},
       "Home/Bulk",
       {{"Bulk/Sub", "Sub"}, {"Bulk", "Home/Bulk"}},
       "Sub/a.mkv",
       "/Sub/a.mkv"},
      {"an outer location earlier in the list takes all",
       {"Home/Bulk", "Home", "Home/Bulk/Sub"},
       "Home/Bulk",
       {{"Bulk", "Home/Bulk"}, {"Bulk/Sub", "Sub"}},
       "Sub/a.mkv",
       "/Home/Bulk/Sub/a.mkv"},
      {"a sibling goes: nothing holds its files", {"Home/Bulk", "Away"}, "Home/Bulk", {}, "a.mkv", ""},
      // The second was named "Movies (2)" as it was added, and keeps that name.
      {"the same name", {"x/Movies", "y/Movies"}, "x/Movies", {}, "a.mkv", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome caseHome;
    testing::FolderTree caseTree{std::filesystem::canonical(caseHome.root()) / "tree"};
    auto caseLocations = std::make_shared<LocationsManager>(caseHome.defaults());
    VirtualPathMapper caseMapper{caseLocations};
    for (const auto& folder : c.added) caseLocations->addLocation(caseTree.folder(folder));
    caseTree.file(c.removed + "/" + c.file);
    // This snapshot has to keep showing the list with the location in it after the removal;
    // movesOnRemoval() works from the difference between the two.
    const auto before = caseLocations->snapshot();
    caseLocations->removeLocation(caseTree.path(c.removed));
    EXPECT_EQ(VirtualPathMapper::movesOnRemoval(*before, *caseLocations->snapshot()), c.moves);
    const auto placed = caseMapper.absoluteToVirtual(caseTree.path(c.removed + "/" + c.file));
    EXPECT_EQ(placed.value_or(""), c.placedAfter);
  }
}

TEST_F(MapperFixture, CacheAnswersRepeatsAndIsEmptiedWhenLocationsChange) {
  const auto movies = tree.folder("Movies");
  const auto shows = tree.folder("Shows");
  locations->addLocation(movies);
  logs.clear();
  EXPECT_FALSE(mapper.absoluteToVirtual(shows + "/s.mkv"));
  EXPECT_FALSE(mapper.absoluteToVirtual(shows + "/s.mkv"));
  EXPECT_EQ(logs.count("Absolute path not in any configured location: "), 1u) << "the second answer is cached";

  // The cached refusal has to go here, or the new location would stay invisible for paths asked
  // about before.
  locations->addLocation(shows);
  EXPECT_EQ(mapper.absoluteToVirtual(shows + "/s.mkv"), "/Shows/s.mkv");

  // Renaming or removing a location can never leave an old answer behind.
  EXPECT_EQ(mapper.absoluteToVirtual(movies + "/m.mkv"), "/Movies/m.mkv");
  locations->setCustomDisplayName("Films", movies);
  EXPECT_EQ(mapper.absoluteToVirtual(movies + "/m.mkv"), "/Films/m.mkv");
  locations->removeLocation(movies);
  EXPECT_FALSE(mapper.absoluteToVirtual(movies + "/m.mkv"));
  EXPECT_FALSE(mapper.virtualToAbsolute("/Films/m.mkv"));
}

TEST_F(MapperFixture, RoundTripsEveryFileOfATree) {
  const auto root = tree.folder("Library");
  // Spaces, brackets, "#" and ":" are plain characters in a path and must come through unescaped.
  for (const auto* file : {"a.mkv", "Film (2001)/film.mkv", "Show/Season 1/e01.mkv", "disc/BDMV/index.bdmv",
                           "Caf\u00e9 #1/x:y.mp3"}) {
    tree.file(std::string("Library/") + file);
  }
  locations->addLocation(root);
  // The iterator visits folders as well as files. The tree has no links, which is what lets a path
  // come back unchanged.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto virtualPath = mapper.absoluteToVirtual(entry.path().string());
    ASSERT_TRUE(virtualPath.has_value()) << entry.path();
    EXPECT_EQ(mapper.virtualToAbsolute(*virtualPath), entry.path().string());
  }
}

}  // namespace
}  // namespace marquelle
