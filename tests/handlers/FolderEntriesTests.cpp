// Reading a folder's entries with their sizes and collation keys, alone and with helpers from a
// pool (idle, or busy so that the reader does it all).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "handlers/FolderEntries.h"
#include "platform/Text.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// What a reader must report for one name. For a link to a file or folder the type and size are
// those of the target.
struct Expected {
  bool isDirectory = false;
  bool isLink = false;
  std::int64_t size = 0;
};

// Every kind of entry a folder holds; `padding` plain files more, so that helpers take part.
std::map<std::string, Expected> makeFolder(const fs::path& folder, int padding) {
  // Creating "Sub" creates the folder above it as well.
  fs::create_directories(folder / "Sub");
  std::map<std::string, Expected> expected;
  const auto write = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'x');
    expected[name] = {false, false, static_cast<std::int64_t>(bytes)};
  };
  write("film.mkv", 1234);
  write("empty.mkv", 0);
  // The byte 0xff never occurs in valid UTF-8. The map is keyed by the raw bytes, and only the
  // sort key is made from cleaned-up text.
  write(std::string("bad\xff.mkv"), 7);
  // Left out of `expected` on purpose: the reader must skip names that start with a dot, and the
  // size comparison in the test catches it if it does not.
  std::ofstream(folder / ".hidden.mkv") << "x";
  expected["Sub"] = {true, false, 0};
  fs::create_symlink(folder / "film.mkv", folder / "link.mkv");
  expected["link.mkv"] = {false, true, 1234};
  fs::create_symlink(folder / "Sub", folder / "Link Folder");
  expected["Link Folder"] = {true, true, 0};
  fs::create_symlink(folder / "gone.mkv", folder / "dangling.mkv");
  expected["dangling.mkv"] = {false, true, 0};
  ::mkfifo((folder / "pipe").c_str(), 0600);
  // A pipe is no symbolic link, yet isLink is expected to be set for it, so callers cannot take
  // that flag to mean a symbolic link alone.
  expected["pipe"] = {false, true, 0};
  for (int i = 0; i < padding; ++i) write(fmt::format("Episode {}.mkv", i), static_cast<std::size_t>(i % 17));
  return expected;
}

TEST(FolderEntries, EveryVisibleEntryComesWithItsTypeSizeAndKey) {
  boost::asio::thread_pool idle(FolderEntries::kMaxHelpers);
  boost::asio::thread_pool busy(1);
  std::promise<void> release;
  // The pool's only thread waits here until the promise is set, so helpers posted to it stay in
  // the queue and the reader has to do all the work itself.
  boost::asio::post(busy, [until = release.get_future().share()] { until.wait(); });
  const std::vector<std::pair<std::string, boost::asio::any_io_executor>> pools{
      {"no pool", {}}, {"idle pool", idle.get_executor()}, {"busy pool", busy.get_executor()}};
  // The first round has only the few entries of every kind; the second has enough for each helper
  // and the reader to have a share of kHelpedFrom.
  for (const int padding : {0, static_cast<int>(FolderEntries::kHelpedFrom * (FolderEntries::kMaxHelpers + 1))}) {
    testing::TempHome home;
    const fs::path folder = home.root() / "Folder";
    const auto expected = makeFolder(folder, padding);
    for (const auto& [poolName, pool] : pools) {
      SCOPED_TRACE(fmt::format("{} more files, {}", padding, poolName));
      FolderEntries entries(pool);
      ASSERT_EQ(entries.read(folder), std::nullopt);
      entries.startDetails();
      entries.finishDetails();
      ASSERT_EQ(entries.entries().size(), expected.size());
      for (const FolderEntry& entry : entries.entries()) {
        // Entries are looked up by name because their order is not part of this test. With the
        // equal counts checked above, an unknown name fails here.
        const auto found = expected.find(entry.rawName);
        ASSERT_NE(found, expected.end()) << entry.rawName;
        EXPECT_EQ(entry.isDirectory, found->second.isDirectory) << entry.rawName;
        EXPECT_EQ(entry.isLink, found->second.isLink) << entry.rawName;
        EXPECT_EQ(entry.size, found->second.size) << entry.rawName;
        EXPECT_EQ(entry.sortKey, text::naturalSortKey(text::sanitizeUtf8(entry.rawName))) << entry.rawName;
      }
    }
  }
  // The promise has to be set before the join, which would otherwise wait forever for the blocked
  // thread. Helpers still queued there run only now, after the readers they were posted for are
  // gone.
  release.set_value();
  busy.join();
  idle.join();
}

TEST(FolderEntries, AFolderThatCannotBeOpenedGivesItsError) {
  testing::TempHome home;
  FolderEntries missing;
  EXPECT_EQ(missing.read(home.root() / "Missing"), std::make_error_code(std::errc::no_such_file_or_directory));
  std::ofstream(home.root() / "file") << "x";
  FolderEntries file;
  EXPECT_EQ(file.read(home.root() / "file"), std::make_error_code(std::errc::not_a_directory));
  // Ending without the details (the listing failed half-way) leaves no helper at work.
  const fs::path folder = home.root() / "Big";
  makeFolder(folder, static_cast<int>(FolderEntries::kHelpedFrom * 2));
  boost::asio::thread_pool pool(FolderEntries::kMaxHelpers);
  {
    // The reader is destroyed at the end of this block with its details started but not finished,
    // while the pool is still running. The join afterwards must return, and no helper may touch
    // the destroyed reader.
    FolderEntries abandoned(pool.get_executor());
    ASSERT_EQ(abandoned.read(folder), std::nullopt);
    abandoned.startDetails();
  }
  pool.join();
}

}  // namespace
}  // namespace marquelle
