// GStreamer on a machine whose temporary folders are on a full file system. Its code generator
// (ORC) would compile into a file mapped from the first of $XDG_RUNTIME_DIR, $HOME, $TMPDIR and
// /tmp where it can create one; on a full disk the file is created but its pages cannot be backed,
// and the first write into them ends the process with SIGBUS. Each case runs in a fresh process
// (a death test re-runs this test), since the generator chooses its memory once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "support/FullDisk.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

// Makes one thumbnail with every temporary folder on the full disk; exits 0 when it was made.
[[noreturn]] void makeThumbnailOnAFullDisk(const fs::path& full, const std::string& clip) {
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "TMPDIR"}) ::setenv(name, full.c_str(), 1);
  GStreamerInitializer::shared().initialize();
  int status = 3;
  try {
    const std::string jpeg = GStreamerThumbnailGenerator().generateThumbnail(clip, 1.0, 160, 120, 80);
    status = jpeg.empty() ? 2 : 0;
  } catch (const std::exception&) {
    status = 1;
  }
  std::_Exit(status);
}

TEST(FullDiskMediaTest, AThumbnailWithTheTemporaryFoldersOnAFullDiskIsMadeWithoutCrashing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string clip =
      fixtures::mediaFixture("full-disk-thumbs.mkv", fixtures::videoTestSource(2.0, 320, 240, 10) + " ! " +
                                                          fixtures::h264Encoder(10) + " ! h264parse ! matroskamux")
          .string();
  const fixtures::FullDiskForDeathTest disk;
  if (!disk.usable()) GTEST_SKIP() << disk.refusal();
  EXPECT_EXIT(makeThumbnailOnAFullDisk(disk.folder(), clip), ::testing::ExitedWithCode(0), "");
}

// With the temporary folders on a disk with room, the generator stays on (pictures of the less
// common kinds convert at about twice the speed with it); exits 0 when it is on.
[[noreturn]] void initializeWithRoom(const fs::path& roomy) {
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "TMPDIR"}) ::setenv(name, roomy.c_str(), 1);
  ::unsetenv("ORC_CODE");
  GStreamerInitializer::shared().initialize();
  std::_Exit(std::getenv("ORC_CODE") == nullptr ? 0 : 1);
}

TEST(FullDiskMediaTest, WithRoomInTheTemporaryFoldersTheCodeGeneratorStaysOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fixtures::TempHome home;
  EXPECT_EXIT(initializeWithRoom(home.tmpDir()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marquelle
