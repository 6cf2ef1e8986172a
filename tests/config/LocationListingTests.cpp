#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FolderTree.h"
#include "config/LocationListing.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

// Which location lists a file: the first added whose folder holds it, compared by resolved
// components. Each case gives the locations in the order they were added (relative to a real
// folder tree) and, for a few paths, the location that lists it and the path's place below it.
TEST(LocationListing, TheFirstLocationAddedThatHoldsAPathListsIt) {
  testing::TempHome home;
  const testing::FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};
  tree.file("srv/films/a.mkv");
  tree.file("srv/films/old/b.mkv");
  tree.file("srv/filmsy/c.mkv");
  tree.link("links/films", tree.path("srv/films"));
  tree.link("srv/films/elsewhere", tree.path("srv/filmsy"));
  tree.link("loop/one", "two");
  tree.link("loop/two", "one");
  struct Expected {
    std::string path;
    std::optional<std::size_t> location;  // none: no location lists it
    std::vector<std::string> below;
  };
  const struct {
    const char* what;
    std::vector<std::string> locations;
    std::vector<Expected> expected;
  } cases[] = {
      {"a prefix that is not a parent", {tree.path("srv/films")},
       {{tree.path("srv/films/a.mkv"), 0, {"a.mkv"}}, {tree.path("srv/filmsy/c.mkv"), std::nullopt, {}}}},
      {"a trailing slash on the location or the path", {tree.path("srv/films") + "/"},
       {{tree.path("srv/films/old/"), 0, {"old"}}, {tree.path("srv/films"), 0, {}}}},
      {"equal folders: the first added", {tree.path("srv/films"), tree.path("srv/films") + "//."},
       {{tree.path("srv/films/a.mkv"), 0, {"a.mkv"}}}},
      {"a location given through a link", {tree.path("links/films")},
       {{tree.path("srv/films/a.mkv"), 0, {"a.mkv"}}, {tree.path("links/films/old/b.mkv"), 0, {"old", "b.mkv"}}}},
      {"a file reached through a link lies where the link leads",
       {tree.path("srv/films"), tree.path("srv/filmsy")},
       {{tree.path("srv/films/elsewhere/c.mkv"), 1, {"c.mkv"}}}},
      {"an inner location added first keeps its files", {tree.path("srv/films/old"), tree.path("srv")},
       {{tree.path("srv/films/old/b.mkv"), 0, {"b.mkv"}}, {tree.path("srv/films/a.mkv"), 1, {"films", "a.mkv"}}}},
      {"an inner location added later lists nothing", {tree.path("srv"), tree.path("srv/films/old")},
       {{tree.path("srv/films/old/b.mkv"), 0, {"films", "old", "b.mkv"}}}},
      {"a location whose links loop holds nothing", {tree.path("loop/one"), "/"},
       {{tree.path("loop/one/x.mkv"), std::nullopt, {}}, {tree.path("srv/films/a.mkv"), 1, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const paths::LocationListing listing(c.locations);
    for (const Expected& e : c.expected) {
      SCOPED_TRACE(e.path);
      const auto place = listing.place(e.path);
      ASSERT_EQ(place.has_value(), e.location.has_value());
      if (!place) continue;
      EXPECT_EQ(place->location, *e.location);
      if (c.locations[place->location] != "/") {
        EXPECT_EQ(place->below, e.below);
      }
    }
  }
}

// How two locations' folders relate, and which location lists what lies in a location's folder.
TEST(LocationListing, FoldersHoldEachOtherOnlyByWholeComponents) {
  testing::TempHome home;
  const testing::FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};
  tree.folder("a/b/c");
  tree.folder("a/bc");
  tree.link("to-b", tree.path("a/b"));
  const paths::LocationListing listing(
      {tree.path("a/b/c"), tree.path("a/b"), tree.path("a/bc"), tree.path("to-b") + "/", tree.path("a")});
  const struct {
    std::size_t outer;
    std::size_t inner;
    bool holds;
  } pairs[] = {{1, 0, true}, {0, 1, false}, {1, 2, false}, {2, 1, false}, {3, 1, true},
               {1, 3, true}, {4, 2, true},  {1, 1, true}};
  for (const auto& p : pairs) {
    EXPECT_EQ(listing.holds(p.outer, p.inner), p.holds) << p.outer << " holds " << p.inner;
  }
  EXPECT_EQ(listing.between(4, 0), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(listing.between(3, 0), (std::vector<std::string>{"c"}));
  const std::vector<std::size_t> listers = {0, 1, 2, 1, 4};  // the link to b is b: b lists it
  for (std::size_t location = 0; location < listers.size(); ++location) {
    EXPECT_EQ(listing.listingOf(location), listers[location]) << location;
  }
}

}  // namespace
}  // namespace marquelle
