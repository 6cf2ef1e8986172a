#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// What the window says when a file cannot be written: words for a person, not the library's text.
TEST(FileUtil, FileProblemsInWordsForPeople) {
  const struct {
    int code;
    const char* words;
  } cases[] = {
      {EISDIR, "a folder has taken its place"},
      {EACCES, "permission was refused"},
      {EPERM, "permission was refused"},
      {ENOSPC, "the disk is full"},
      {EDQUOT, "the disk is full"},
      {EROFS, "the disk is read-only"},
      {ENOENT, "its folder is missing"},
      {ENOTDIR, "its folder is missing"},
      {EIO, "the disk reported an error"},
      {ENAMETOOLONG, "its path is too long"},
      {EMFILE, "too many files are open"},
      {ENODEV, "no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const fs::filesystem_error error("Cannot replace file", "/home/ann/.config/Marquelle/defaults.json",
                                     std::error_code(c.code, std::generic_category()));
    EXPECT_EQ(fileProblemInWords(error), c.words);
  }
  EXPECT_EQ(fileProblemInWords(std::runtime_error("the store said no")), "the store said no");

  // As a real write meets it: a folder where the file belongs.
  testing::TempHome home;
  const fs::path file = home.root() / "defaults.json";
  fs::create_directories(file / "in the way");
  try {
    writeFileAtomically(file, "{}");
    ADD_FAILURE() << "a file was written over a folder";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(fileProblemInWords(error), "a folder has taken its place") << error.what();
  }
}

}  // namespace
}  // namespace marquelle
