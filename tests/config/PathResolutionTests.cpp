/*
 * Checks how paths are cleaned as text, resolved through symbolic links and tested for lying
 * inside a folder. The first test uses made-up strings with no folders behind them; the other two
 * build a real tree in a temporary home, because links and byte-exact names need a file system.
 * Containment rests on resolution: a path is judged by where its links lead, and one that cannot
 * be resolved counts as outside.
 */
#include <gtest/gtest.h>

#include "FolderTree.h"
#include "config/PathResolution.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

TEST(Paths, StandardizedRemovesDotSegmentsAndSlashes) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays; "/../etc" drops it because the root has no parent.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a/./b/../c/", "/a/c"}, {"//a//b", "/a/b"},  {"/../etc", "/etc"}, {"/", "/"},
      {"a/../../b", "../b"},     {"/a/b/..", "/a"},   {"", "."},          {"/Movies (2)/x#bdmv", "/Movies (2)/x#bdmv"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(paths::standardized(input), expected) << input;
  }
  EXPECT_EQ(paths::lastComponent("/a/Movies/"), "Movies");
  EXPECT_EQ(paths::lastComponent("/"), "/");
}

TEST(Paths, ResolvesEveryLinkIncludingDanglingAndChained) {
  testing::TempHome home;
  testing::FolderTree tree{home.root() / "tree"};
  // The temporary folder may itself lie behind a link, so the expected strings are built from
  // canonical paths.
  const std::string real = std::filesystem::canonical(tree.folder("media/Movies")).string();
  const std::string outside = std::filesystem::canonical(tree.folder("secret")).string();
  tree.link("media/Movies/out", "../../secret");
  tree.link("media/Movies/chain", "out");
  tree.link("media/Movies/dangling", outside + "/not-yet");
  tree.link("media/Movies/loop1", "loop2");
  tree.link("media/Movies/loop2", "loop1");

  EXPECT_EQ(paths::resolved(real + "/out/x"), outside + "/x");
  EXPECT_EQ(paths::resolved(real + "/chain"), outside);
  EXPECT_EQ(paths::resolved(real + "/dangling"), outside + "/not-yet") << "a dangling link still points somewhere";
  EXPECT_EQ(paths::resolved(real + "/missing/../a.mkv"), real + "/a.mkv") << "dots go before links resolve";
  EXPECT_FALSE(paths::resolved(real + "/loop1/x").has_value());

  EXPECT_TRUE(paths::isContained(real + "/a.mkv", real));
  EXPECT_TRUE(paths::isContained(real, real + "/")) << "a folder contains itself";
  EXPECT_FALSE(paths::isContained(real + "/out/x", real));
  EXPECT_FALSE(paths::isContained(real + "/dangling", real));
  EXPECT_FALSE(paths::isContained(real + "/loop1", real)) << "what cannot be resolved is outside";
  // The text of real is a prefix here, but "Movies2" is a sibling, so a match must end at a
  // component boundary.
  EXPECT_FALSE(paths::isContained(real + "2/x", real));
  EXPECT_EQ(paths::relativePath(real, real + "/a/b.mkv"), "a/b.mkv");
  EXPECT_EQ(paths::relativePath(real, real), "");
  EXPECT_FALSE(paths::relativePath(real, outside).has_value());
}

TEST(Paths, ComponentsCompareByteForByte) {
  testing::TempHome home;
  testing::FolderTree tree{home.root() / "tree"};
  const std::string composed = tree.folder("Caf\u00e9");     // NFC
  const std::string decomposed = tree.folder("Cafe\u0301");  // NFD: a different folder on Linux
  tree.file("Cafe\u0301/x.mkv");
  EXPECT_TRUE(paths::isContained(composed + "/x.mkv", composed));
  EXPECT_FALSE(paths::isContained(decomposed + "/x.mkv", composed));
  EXPECT_FALSE(paths::isContained(tree.path("cafe\u0301/x.mkv"), decomposed)) << "case matters";
}

}  // namespace
}  // namespace marquelle
