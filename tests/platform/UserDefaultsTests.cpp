#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

TEST(UserDefaults, RoundTripsTypedValuesThroughTheFile) {
  testing::TempHome home;
  const auto file = home.configHome() / "Marquelle" / "defaults.json";
  {
    UserDefaults defaults(file);
    defaults.set("com.ostrel.Marquelle.serverPort", 20000);
    defaults.set("fileLoggingEnabled", true);
    defaults.set("fileLoggingEnabledAt", 1700000000.5);
    defaults.set("name", "Café");
    defaults.set("list", nlohmann::json::array({"a", "b"}));
    defaults.setData("blob", {0x00, 0xFF, 0x10});
  }
  UserDefaults reread(file);
  EXPECT_EQ(reread.integerValue("com.ostrel.Marquelle.serverPort"), 20000);
  EXPECT_EQ(reread.boolValue("fileLoggingEnabled"), true);
  EXPECT_DOUBLE_EQ(reread.doubleForKey("fileLoggingEnabledAt"), 1700000000.5);
  EXPECT_EQ(reread.stringValue("name"), "Café");
  EXPECT_EQ(reread.stringArrayValue("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reread.dataValue("blob"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_FALSE(reread.boolValue("name").has_value()) << "a string is not a bool";
  EXPECT_EQ(reread.integerForKey("missing"), 0);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
}

TEST(UserDefaults, RemoveAndNotifyOnlyOnChange) {
  testing::TempHome home;
  UserDefaults defaults(home.configHome() / "d.json");
  std::vector<std::string> changed;
  auto token = defaults.observe([&](const std::string& key) { changed.push_back(key); });
  defaults.set("a", 1);
  defaults.set("a", 1);
  defaults.remove("a");
  defaults.remove("a");
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "a"}));
  token.reset();
  defaults.set("b", 2);
  EXPECT_EQ(changed.size(), 2u);
}

TEST(UserDefaults, MalformedFileIsKeptAsideAndDefaultsStartEmpty) {
  testing::TempHome home;
  const auto file = home.configHome() / "bad.json";
  { std::ofstream(file) << "{ not json"; }
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.contains("anything"));
  ASSERT_TRUE(defaults.loadProblem().has_value());
  int asideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.configHome())) {
    if (entry.path().filename().string().starts_with("bad.json.malformed-")) {
      ++asideFiles;
      EXPECT_EQ(readWholeFile(entry.path()), "{ not json");
    }
  }
  EXPECT_EQ(asideFiles, 1);
}

TEST(UserDefaults, FailedWriteLeavesThePreviousFile) {
  testing::TempHome home;
  const auto folder = home.configHome() / "ro";
  std::filesystem::create_directories(folder);
  const auto file = folder / "defaults.json";
  UserDefaults defaults(file);
  defaults.set("kept", 1);
  const std::string before = readWholeFile(file);
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root ignores folder permissions";
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(defaults.set("lost", 2), std::filesystem::filesystem_error);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(readWholeFile(file), before);
}

TEST(UserDefaults, ConcurrentWritersLeaveAValidFile) {
  testing::TempHome home;
  const auto file = home.configHome() / "c.json";
  UserDefaults defaults(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) defaults.set("key" + std::to_string(t), i);
    });
  }
  for (auto& writer : writers) writer.join();
  UserDefaults reread(file);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.integerValue("key" + std::to_string(t)), 24);
}

}  // namespace
}  // namespace marquelle
