// What constructing the composition root does before any listener starts.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "composition/ServerComposition.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits alone, without the file type, for comparison with octal values.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Constructing the server is enough to trigger the load. A count of exactly one catches a second
// load, which a plain search of the log would miss.
TEST(StartUpTest, TheExcludedFoldersAreLoadedOnce) {
  testing::TempHome home;
  testing::LogCapture log;
  ServerComposition server;
  EXPECT_EQ(log.count("No saved exclusion bookmarks found"), 1u);
}

TEST(StartUpTest, TheServersOwnFoldersArePrivateAndTheUsersMediaFoldersUntouched) {
  testing::TempHome home;
  const fs::path configuration = home.configHome() / "Marquelle";
  const fs::path media = home.root() / "Movies";
  // Both folders get the same open mode before the server is constructed, so the different modes
  // afterwards come from its constructor. The explicit chmod makes the starting mode independent
  // of the process's umask.
  for (const fs::path& folder : {configuration, media}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
  }
  testing::LogCapture log;
  ServerComposition server;
  EXPECT_EQ(modeOf(configuration), 0700u);
  EXPECT_EQ(modeOf(home.cacheHome() / "Marquelle"), 0700u);
  EXPECT_EQ(modeOf(home.dataHome() / "Marquelle"), 0700u);
  EXPECT_EQ(modeOf(media), 0755u);
  EXPECT_TRUE(log.contains("Made " + configuration.string() + " private: mode 0755 to 0700"));
}

}  // namespace
}  // namespace marquelle
