#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AppPaths.h"
#include "platform/FileUtil.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(AppPaths, FoldersFollowTheXdgVariables) {
  testing::TempHome home;
  EXPECT_EQ(AppPaths::applicationSupportDirectory(), home.dataHome() / "Marquelle");
  EXPECT_EQ(AppPaths::cachesDirectory(), home.cacheHome() / "Marquelle");
  EXPECT_EQ(AppPaths::logsDirectory(), home.cacheHome() / "Marquelle" / "Logs");
  EXPECT_EQ(AppPaths::configurationDirectory(), home.configHome() / "Marquelle");
  EXPECT_EQ(AppPaths::temporaryDirectory(), home.tmpDir());

  // Unset or relative XDG values fall back to the home folder (the XDG rule).
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(AppPaths::applicationSupportDirectory(), home.root() / ".local/share/Marquelle");
  EXPECT_EQ(AppPaths::cachesDirectory(), home.root() / ".cache/Marquelle");
  EXPECT_EQ(AppPaths::configurationDirectory(), home.root() / ".config/Marquelle");
  EXPECT_EQ(AppPaths::temporaryDirectory(), "/tmp");
}

TEST(AppPaths, EnsureDirectoryMakesPrivateFoldersAndRefusesFiles) {
  testing::TempHome home;
  const auto deep = home.root() / "a" / "b" / "c";
  EXPECT_EQ(AppPaths::ensureDirectory(deep), deep);
  EXPECT_EQ(modeOf(home.root() / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_NO_THROW(AppPaths::ensureDirectory(deep)) << "an existing folder is fine";

  writeFileAtomically(home.root() / "file", "x");
  EXPECT_THROW(AppPaths::ensureDirectory(home.root() / "file"), std::filesystem::filesystem_error);
  EXPECT_THROW(AppPaths::ensureDirectory(home.root() / "file" / "below"), std::filesystem::filesystem_error);
}

// Folders that an older run (or the user) made open to others are the server's own all the same:
// start-up makes them and their sub-folders 0700. The user's media folders, a link standing in for
// one of them and what it points to are left as they are.
TEST(AppPaths, SecureOwnFoldersTightensOnlyTheServersOwnFolders) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const auto makeFolder = [](const fs::path& folder, unsigned mode) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), mode);
  };
  const fs::path configuration = home.configHome() / "Marquelle";
  const fs::path logs = home.cacheHome() / "Marquelle" / "Logs";
  const fs::path data = home.dataHome() / "Marquelle";
  const fs::path movies = home.root() / "Movies";
  makeFolder(configuration, 0755);
  makeFolder(logs, 0755);
  ::chmod(logs.parent_path().c_str(), 0775);
  makeFolder(data / "AlbumArt", 0750);
  ::chmod(data.c_str(), 0711);
  makeFolder(movies, 0755);

  const std::vector<std::string> changes = AppPaths::secureOwnFolders();
  for (const fs::path& folder : {configuration, logs.parent_path(), logs, data, data / "AlbumArt"}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(modeOf(movies), 0755u);
  EXPECT_EQ(modeOf(home.configHome()), 0700u) << "the XDG folder itself is the user's, made by the test home";
  EXPECT_EQ(changes.size(), 5u);
  EXPECT_TRUE(AppPaths::secureOwnFolders().empty()) << "nothing left to change";

  // A folder that is a link is not followed: what it points to is not the server's to change.
  fs::remove_all(data);
  makeFolder(home.root() / "elsewhere", 0755);
  fs::create_directory_symlink(home.root() / "elsewhere", data);
  const std::vector<std::string> linked = AppPaths::secureOwnFolders();
  EXPECT_EQ(modeOf(home.root() / "elsewhere"), 0755u);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_NE(linked[0].find("a link"), std::string::npos) << linked[0];

  // Missing folders are made private.
  fs::remove_all(configuration);
  EXPECT_NO_THROW(AppPaths::secureOwnFolders());
  EXPECT_EQ(modeOf(configuration), 0700u);
}

}  // namespace
}  // namespace marquelle
