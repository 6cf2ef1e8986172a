#include <sys/stat.h>

#include <cstdlib>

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

}  // namespace
}  // namespace marquelle
