/*
 * Checks two parts of a photo channel: the seeded shuffle that orders entries and the collection
 * of entries it can draw on. The shuffle tests call seededShuffle and SplitMix64 with fixed seeds.
 * The collection tests share a fixture that puts real files under a temporary home, registers a
 * folder as a location, fills a fake photo library and hands both to
 * PhotoChannelScheduler::buildCollection. File entries are virtual paths and album entries carry
 * the "__photos__/asset/" prefix, with files first. Log lines are checked too, since they carry
 * counts the returned list does not show.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../config/FolderTree.h"
#include "FakePhotosLibrary.h"
#include "channels/PhotoChannelScheduler.h"
#include "config/LocationsManager.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle::testing {
namespace {

using Entries = std::vector<std::string>;

TEST(SeededShuffle, FixedOrdersForFixedSeeds) {
  struct Case {
    std::uint64_t seed;
    Entries input;
    Entries expected;
  };
  // The orders are spelled out, so a change in the generator or in the order of the swaps fails
  // here even when the result is still a valid shuffle. Lists of one and of none come back as they
  // were.
  const std::vector<Case> cases = {
      {0, {"a", "b", "c", "d", "e"}, {"e", "c", "b", "a", "d"}},
      {1, {"a", "b", "c", "d", "e"}, {"c", "d", "e", "b", "a"}},
      {12345, {"only"}, {"only"}},
      {12345, {}, {}},
  };
  for (const auto& c : cases) {
    Entries entries = c.input;
    seededShuffle(entries, c.seed);
    EXPECT_EQ(entries, c.expected) << "seed " << c.seed;
  }
  Entries first(100), second;
  for (int i = 0; i < 100; ++i) first[static_cast<std::size_t>(i)] = std::to_string(i);
  second = first;
  seededShuffle(first, 0xDEADBEEFCAFEF00DULL);
  seededShuffle(second, 0xDEADBEEFCAFEF00DULL);
  EXPECT_EQ(first, second);
  // Order no longer matters from here on, so both sides are sorted as strings ("10" before "2"); a
  // lost or doubled entry would show as a difference.
  std::sort(second.begin(), second.end());
  Entries sorted(100);
  for (int i = 0; i < 100; ++i) sorted[static_cast<std::size_t>(i)] = std::to_string(i);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(second, sorted) << "a permutation";
}

TEST(SeededShuffle, BoundedDrawsStayInRangeForAwkwardBounds) {
  SplitMix64 generator(99);
  // Bound 1 leaves 0 as the one legal result. For 2^63 + 1, nearly half of the 64-bit values lie
  // beyond the last whole multiple of the bound.
  for (std::uint64_t bound : {1ull, 2ull, 3ull, 7ull, (1ull << 63) + 1, ~0ull}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(generator.nextBelow(bound), bound);
  }
}

class PhotoCollection : public ::testing::Test {
 protected:
  Entries build(const Entries& paths, const Entries& albums) {
    return PhotoChannelScheduler::buildCollection(paths, albums, mapper, photos);
  }

  TempHome home;
  LogCapture log;
  // Declared after home because its initializer reads home.root(). The canonical path has symbolic
  // links resolved, so the file-system paths built from it do not depend on how the temporary
  // folder is reached.
  FolderTree tree{std::filesystem::canonical(home.root()) / "tree"};
  std::shared_ptr<LocationsManager> locations = std::make_shared<LocationsManager>(home.defaults());
  // Shares the locations object with the tests, so a location added after the mapper was built is
  // still found.
  VirtualPathMapper mapper{locations};
  FakePhotosLibrary photos;
};

TEST_F(PhotoCollection, ImagesBelowTheFoldersSortedThenAlbumImages) {
  locations->addLocation(tree.folder("Pictures"));
  // An upper-case extension counts as an image; the dot file, the text file, the name without an
  // extension and the file in a dot folder do not. Other/e.jpg lies outside the requested folder.
  for (const char* name : {"Pictures/Trip/b.JPG", "Pictures/Trip/a.png", "Pictures/Trip/.hidden.jpg",
                           "Pictures/Trip/notes.txt", "Pictures/Trip/raw", "Pictures/Trip/.cache/c.jpg",
                           "Pictures/Trip/Day 2/d.heic", "Pictures/Other/e.jpg"}) {
    tree.file(name);
  }
  photos.addAsset("album-1", "Z/L0/001");
  photos.addAsset("album-1", "B/L0/001");
  photos.addAsset("album-1", "V/L0/001", PhotoMediaType::video);

  const auto collection = build({"/Pictures/Trip", "/Nowhere/x"}, {"album-1", "missing-album"});
  // "Day 2" precedes "a.png" because upper-case letters sort before lower-case ones. Asset Z was
  // added before B, so the order of the last two comes from sorting.
  EXPECT_EQ(collection, (Entries{"/Pictures/Trip/Day 2/d.heic", "/Pictures/Trip/a.png", "/Pictures/Trip/b.JPG",
                                 "__photos__/asset/B/L0/001", "__photos__/asset/Z/L0/001"}));
  EXPECT_TRUE(log.contains("Could not resolve virtual path: /Nowhere/x"));
  EXPECT_TRUE(log.contains("Built photo collection: 3 filesystem + 2 iCloud = 5 total"));
}

// Names are ordered by their composed spelling: "e" + combining acute is "\u00e9", which comes after
// "f", although its first byte ("e") comes before. The entry keeps the name's own bytes.
TEST_F(PhotoCollection, DecomposedNamesSortWhereTheirComposedSpellingDoes) {
  locations->addLocation(tree.folder("Pictures"));
  const std::string decomposed = "Pictures/e\u0301t\u00e9.jpg";
  for (const std::string& name : {std::string("Pictures/f.jpg"), decomposed, std::string("Pictures/d.jpg"),
                                  std::string("Pictures/\u00e9a.jpg")}) {
    tree.file(name);
  }
  // Once composed, both accented names begin with the same letter, so "a" before "t" decides
  // between them. Raw bytes would put the decomposed name between d and f.
  EXPECT_EQ(build({"/Pictures"}, {}), (Entries{"/Pictures/d.jpg", "/Pictures/f.jpg", "/Pictures/\u00e9a.jpg",
                                               "/" + decomposed}));
}

// The window's folder picker stores a folder by its file-system path: inside a location it gives
// the same pictures as its virtual path; outside every location it gives none and is not walked.
TEST_F(PhotoCollection, FoldersNamedByTheirFileSystemPathInsideALocation) {
  locations->addLocation(tree.folder("Pictures"));
  for (const char* name : {"Pictures/Trip/b.JPG", "Pictures/Trip/a.png", "Pictures/Trip/Day 2/d.heic",
                           "Pictures/Other/e.jpg", "Elsewhere/x.jpg"}) {
    tree.file(name);
  }
  const std::string trip = tree.folder("Pictures/Trip");
  const std::string elsewhere = tree.folder("Elsewhere");
  const std::string leadingOut = tree.link("Pictures/Out", elsewhere);
  const Entries fromTrip = {"/Pictures/Trip/Day 2/d.heic", "/Pictures/Trip/a.png", "/Pictures/Trip/b.JPG"};

  EXPECT_EQ(build({trip}, {}), fromTrip);
  EXPECT_EQ(build({"/Pictures/Trip"}, {}), fromTrip);
  // Two spellings of one folder are not merged: three images each, six in all.
  EXPECT_EQ(build({trip + "/", "/Pictures/Trip"}, {}).size(), 6u);
  // Outside the locations, directly, through "..", or through a link that leads out: nothing.
  EXPECT_TRUE(build({elsewhere, trip + "/../../Elsewhere", leadingOut}, {}).empty());
  EXPECT_TRUE(log.contains("Could not resolve virtual path: " + elsewhere));
}

TEST_F(PhotoCollection, NothingToGatherAndDuplicatesKept) {
  EXPECT_TRUE(build({}, {}).empty());
  EXPECT_TRUE(log.contains("Built photo collection: 0 filesystem + 0 iCloud = 0 total"));

  locations->addLocation(tree.folder("Pictures"));
  tree.file("Pictures/a.jpg");
  photos.addAsset("one", "X");
  photos.addAsset("two", "X");
  EXPECT_EQ(build({"/Pictures", "/Pictures"}, {"one", "two"}),
            (Entries{"/Pictures/a.jpg", "/Pictures/a.jpg", "__photos__/asset/X", "__photos__/asset/X"}));
}

TEST_F(PhotoCollection, CappedWithFilesFirst) {
  locations->addLocation(tree.folder("Pictures"));
  const auto folder = std::filesystem::path(tree.folder("Pictures/Many"));
  // Five padded digits make name order equal number order, which the checks on the first and last
  // entry need.
  for (int i = 0; i < 10005; ++i) std::ofstream(folder / fmt::format("img{:05}.jpg", i)) << "x";
  for (const char* id : {"A", "B", "C"}) photos.addAsset("album", id);
  const auto collection = build({"/Pictures/Many"}, {"album"});
  // 10005 files and 3 assets make 10008; the cut keeps the first 10000, so img10000 to img10004
  // and all three assets drop out.
  ASSERT_EQ(collection.size(), 10000u);
  EXPECT_EQ(collection.front(), "/Pictures/Many/img00000.jpg");
  EXPECT_EQ(collection.back(), "/Pictures/Many/img09999.jpg");
  EXPECT_TRUE(log.contains("Photo collection has 10008 items, truncating to 10000"));
  // The two parts are counted before the cut and the total after it.
  EXPECT_TRUE(log.contains("Built photo collection: 10005 filesystem + 3 iCloud = 10000 total"));
}

}  // namespace
}  // namespace marquelle::testing
