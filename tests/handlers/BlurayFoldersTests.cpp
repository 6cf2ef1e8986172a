/*
 * Checks how Blu-ray folders are recognised and measured, using small made-up folder trees in a
 * temporary home. The files hold filler bytes, so recognition has to rest on the layout and not on
 * the contents.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "media/BlurayFolders.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, so a test can name a deep file directly.
void writeBytes(const fs::path& file, std::size_t count) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(count, 'x');
}

TEST(BlurayFoldersTest, RecognisesTheDiscLayoutOnly) {
  testing::TempHome home;
  const fs::path disc = home.root() / "Disc";
  writeBytes(disc / "BDMV" / "index.bdmv", 10);
  fs::create_directories(disc / "BDMV" / "STREAM");
  EXPECT_TRUE(isBlurayFolder(disc));

  const fs::path noStream = home.root() / "NoStream";
  writeBytes(noStream / "BDMV" / "index.bdmv", 10);
  EXPECT_FALSE(isBlurayFolder(noStream));

  // Here STREAM exists but is a regular file, so checking for the name alone would not be enough.
  const fs::path streamFile = home.root() / "StreamFile";
  writeBytes(streamFile / "BDMV" / "index.bdmv", 10);
  writeBytes(streamFile / "BDMV" / "STREAM", 10);
  EXPECT_FALSE(isBlurayFolder(streamFile));

  const fs::path noIndex = home.root() / "NoIndex";
  fs::create_directories(noIndex / "BDMV" / "STREAM");
  EXPECT_FALSE(isBlurayFolder(noIndex));

  EXPECT_FALSE(isBlurayFolder(home.root() / "Missing"));
}

TEST(BlurayFoldersTest, SizeCountsVisibleRegularFilesBelowTheFolder) {
  testing::TempHome home;
  const fs::path disc = home.root() / "Disc";
  writeBytes(disc / "a", 10);
  writeBytes(disc / "BDMV" / "b", 20);
  writeBytes(disc / "BDMV" / "STREAM" / "c.m2ts", 30);
  writeBytes(disc / ".hidden", 1000);
  writeBytes(disc / ".hiddenFolder" / "d", 1000);
  fs::create_symlink(disc / "BDMV" / "b", disc / "link-to-b");
  // 10 + 20 + 30 = 60. Counting the link's target again would give 80, and either hidden file
  // would add 1000.
  EXPECT_EQ(calculateDirectorySize(disc), 60);

  fs::create_directories(home.root() / "Empty");
  EXPECT_EQ(calculateDirectorySize(home.root() / "Empty"), 0);
  EXPECT_EQ(calculateDirectorySize(home.root() / "Missing"), 0);
}

}  // namespace
}  // namespace marquelle
