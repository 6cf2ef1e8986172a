// Whether the media libraries' code generator may run: on where the folder it maps its code from
// has room to spare, off where a full disk could end the process.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/CodeGeneration.h"
#include "support/FullDisk.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t kGiB = 1024ull * 1024 * 1024;

struct Folder {
  bool usable = true;
  std::uintmax_t freeBytes = 0;
};

CodeGenerationEnvironment fakeEnvironment(std::map<std::string, std::string> variables,
                                          std::map<std::string, Folder> folders) {
  return {[variables](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional(found->second);
          },
          [folders](const std::string& folder) -> std::optional<std::uintmax_t> {
            const auto found = folders.find(folder);
            if (found == folders.end() || !found->second.usable) return std::nullopt;
            return found->second.freeBytes;
          }};
}

TEST(CodeGenerationTest, TheGeneratorRunsOnlyWhereTheFolderItWouldUseHasRoomToSpare) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    std::map<std::string, Folder> folders;
    bool generatorOn;
    std::string folder;
    std::string orcCode;
  };
  const std::uintmax_t nearlyFull = kCodeGenerationHeadroomBytes - 1;
  const std::vector<Case> cases = {
      {"runtime folder first", {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"HOME", "/home/u"}},
       {{"/run/user/1", {true, kGiB}}, {"/home/u", {true, 0}}}, true, "/run/user/1", ""},
      {"a full runtime folder switches it off, though home has room",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"HOME", "/home/u"}},
       {{"/run/user/1", {true, nearlyFull}}, {"/home/u", {true, 10 * kGiB}}}, false, "/run/user/1", "backup,emulate"},
      {"an unusable runtime folder is passed over, as the generator passes it",
       {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"HOME", "/home/u"}},
       {{"/run/user/1", {false, kGiB}}, {"/home/u", {true, 0}}}, false, "/home/u", "backup,emulate"},
      {"no runtime folder: home", {{"HOME", "/home/u"}, {"TMPDIR", "/scratch"}},
       {{"/home/u", {true, kCodeGenerationHeadroomBytes}}, {"/scratch", {true, 0}}}, true, "/home/u", ""},
      {"only the temporary folder", {{"TMPDIR", "/scratch"}}, {{"/scratch", {true, kGiB}}}, true, "/scratch", ""},
      {"last of all /tmp", {{"HOME", "/nowhere"}}, {{"/tmp", {true, 0}}}, false, "/tmp", "backup,emulate"},
      {"no folder at all: anonymous memory, which a disk cannot fail", {{"HOME", "/nowhere"}}, {}, true, "", ""},
      {"the user's own choice is kept", {{"ORC_CODE", "debug"}, {"HOME", "/home/u"}}, {{"/home/u", {true, 0}}},
       true, "", "debug"},
      {"the user's own switch is kept", {{"ORC_CODE", "backup"}, {"HOME", "/home/u"}},
       {{"/home/u", {true, kGiB}}}, false, "", "backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodeGenerationChoice choice = decideCodeGeneration(fakeEnvironment(c.variables, c.folders));
    EXPECT_EQ(choice.generatorOn, c.generatorOn);
    EXPECT_EQ(choice.folder, c.folder);
    EXPECT_EQ(choice.orcCode, c.orcCode);
    EXPECT_FALSE(choice.explanation.empty());
  }
}

TEST(CodeGenerationTest, AFolderIsMeasuredAsTheGeneratorWouldUseIt) {
  const testing::TempHome home;
  const auto probe = CodeGenerationEnvironment::system().usableFolderFreeBytes;

  const std::optional<std::uintmax_t> roomy = probe(home.tmpDir().string());
  ASSERT_TRUE(roomy.has_value());
  EXPECT_GT(*roomy, 0u);
  EXPECT_FALSE(probe((home.root() / "missing").string()).has_value());
  // Nothing is left behind: the probe's file is removed as soon as it is made.
  EXPECT_TRUE(fs::is_empty(home.tmpDir()));

  // A full disk still lets the file be made and mapped (which is what makes it dangerous): it is
  // usable, with no room.
  testing::FullDisk full(home.root() / "full");
  if (!full.mounted()) GTEST_SKIP() << full.refusal();
  const std::optional<std::uintmax_t> none = probe(full.folder().string());
  ASSERT_TRUE(none.has_value());
  EXPECT_LT(*none, 64u * 1024);

  // Code cannot be mapped executable from a file system mounted without execution: passed over.
  const fs::path noexec = home.root() / "noexec";
  fs::create_directories(noexec);
  if (::mount("marquelle-noexec", noexec.c_str(), "tmpfs", MS_NOEXEC, "size=1m,mode=0700") != 0) return;
  EXPECT_FALSE(probe(noexec.string()).has_value());
  ::umount2(noexec.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace marquelle
