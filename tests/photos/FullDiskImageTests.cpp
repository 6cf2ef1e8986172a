// Picture thumbnails on a machine whose temporary folders are on a full file system: libvips uses
// the same run-time code generator as GStreamer, which must not map code into a file the full disk
// cannot back (see platform/CodeGeneration.h). A death test, so the picture is made in a fresh
// process that chooses its code memory with the full disk in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "photos/ImageThumbnailer.h"
#include "support/FullDisk.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

// Makes one thumbnail with every temporary folder on the full disk; exits 0 when it was made.
[[noreturn]] void makePictureThumbnailOnAFullDisk(const fs::path& full, const fs::path& picture) {
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "TMPDIR"}) ::setenv(name, full.c_str(), 1);
  int status = 3;
  try {
    image_thumbnailer::initialize();
    status = image_thumbnailer::render(picture, 160, 120, 80).empty() ? 2 : 0;
  } catch (const std::exception&) {
    status = 1;
  }
  std::_Exit(status);
}

TEST(FullDiskImageTest, APictureThumbnailWithTheTemporaryFoldersOnAFullDiskIsMadeWithoutCrashing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Large enough that the picture is reduced, which is where the generated code runs.
  const fs::path picture = fixtures::mediaFixture(
      "full-disk-photo.jpg", "videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,width=1600,height=1200 ! jpegenc");
  const fixtures::FullDiskForDeathTest disk;
  if (!disk.usable()) GTEST_SKIP() << disk.refusal();
  EXPECT_EXIT(makePictureThumbnailOnAFullDisk(disk.folder(), picture), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marquelle
