/*
 * Stores movie records in a cache on disk under a temporary home and checks the files as well as
 * the values read back. The tests use set to create an entry and cacheFilePath to find its file,
 * which they then inspect, overwrite or block. Reading and writing fail differently: a bad entry
 * is logged, deleted and reported as absent, while a failed write is logged and thrown to the
 * caller. Log capture is shared by the fixture, so tests clear it before the step whose messages
 * they count.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "providers/MetadataCache.h"
#include "providers/MetadataModels.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// Member order matters: folder is computed from home.root(), so home has to be declared, and thus
// constructed, before it.
class MetadataCacheTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::LogCapture logs;
  fs::path folder = home.root() / "cache-root";
};

MovieMetadata movieNamed(std::string title) {
  MovieMetadata movie;
  movie.title = std::move(title);
  return movie;
}

// Keeps just the permission bits, since st_mode also holds the file type. The struct starts
// zeroed, so a failed stat yields 0 and the comparisons with 0600 or 0700 fail.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(MetadataCacheTest, EntryFileIsNamedBySha256OfTheKey) {
  MetadataCache cache(folder);
  // The first two hex digits of the hash name a sub-folder and the full hash names the file, so
  // 9f56... lies in 9f.
  EXPECT_EQ(cache.cacheFilePath("show-search-lost"),
            folder / "9f" / "9f56d3812af608016a537201e7cceed5f5be985ad49f6909faa4ab1eabcac8a6.json");
  EXPECT_EQ(cache.cacheFilePath(""),
            folder / "e3" / "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
  // Keys are hashed as they are, so a change of case alone gives another entry.
  EXPECT_NE(cache.cacheFilePath("show-search-Lost"), cache.cacheFilePath("show-search-lost"));
}

TEST_F(MetadataCacheTest, StoresExactJsonPrivatelyAndReplacesEarlierValue) {
  MetadataCache cache(folder);
  cache.set("show-search-lost", movieNamed("First"));
  cache.set("show-search-lost", movieNamed("Second"));
  const auto file = cache.cacheFilePath("show-search-lost");
  // An exact text comparison, so it also fixes the key order and the absence of unset optional
  // fields.
  EXPECT_EQ(readWholeFile(file), R"({"castMembers":[],"genres":[],"keywords":[],"title":"Second"})");
  EXPECT_EQ(cache.get<MovieMetadata>("show-search-lost"), movieNamed("Second"));
  EXPECT_TRUE(logs.contains("Cache hit for key: show-search-lost"));
  EXPECT_TRUE(logs.contains("Cached value for key: show-search-lost"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // A temporary file left behind by either write would raise this count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(MetadataCacheTest, MissingEntryIsAbsentSilentlyAndCreatesNothing) {
  MetadataCache cache(folder);
  // Drops anything logged during construction, so the emptiness check below concerns the read
  // alone.
  logs.clear();
  EXPECT_FALSE(cache.get<MovieMetadata>("never-written").has_value());
  EXPECT_TRUE(logs.lines().empty());
  // A lookup must not make the sub-folder; that is left to the write.
  EXPECT_FALSE(fs::exists(cache.cacheFilePath("never-written").parent_path()));
}

TEST_F(MetadataCacheTest, DamagedEntryIsLoggedRemovedAndAbsent) {
  MetadataCache cache(folder);
  const std::pair<const char*, const char*> damaged[] = {
      {"truncated", R"({"title":"A","genres":[)"},
      {"not json", "hello"},
      {"wrong type", R"({"title":"A","genres":[],"castMembers":[],"keywords":"x"})"},
  };
  for (const auto& [key, text] : damaged) {
    SCOPED_TRACE(key);
    // Writing a good entry first creates the sub-folder and the file, as the stream below cannot
    // create missing folders.
    cache.set(key, movieNamed("placeholder"));
    // The unnamed stream is destroyed at the end of this statement, which flushes the damaged text
    // before the cache reads it.
    std::ofstream(cache.cacheFilePath(key), std::ios::trunc) << text;
    logs.clear();
    EXPECT_FALSE(cache.get<MovieMetadata>(key).has_value());
    EXPECT_EQ(logs.count(std::string("Failed to read cache for key ") + key + ": "), 1u);
    EXPECT_FALSE(fs::exists(cache.cacheFilePath(key)));
    // The key must stay usable after its damaged file was removed.
    cache.set(key, movieNamed("again"));
    EXPECT_EQ(cache.get<MovieMetadata>(key), movieNamed("again"));
  }
}

TEST_F(MetadataCacheTest, RecreatesDeletedFolderOnWrite) {
  MetadataCache cache(folder);
  // Deletes the folder after the cache was constructed, so set cannot rely on folders made
  // earlier.
  fs::remove_all(folder);
  cache.set("k", movieNamed("A"));
  EXPECT_EQ(cache.get<MovieMetadata>("k"), movieNamed("A"));
}

TEST_F(MetadataCacheTest, WriteFailureIsLoggedAndThrown) {
  MetadataCache cache(folder);
  // A file where the entry's sub-folder should be: the folder cannot be made, the write fails.
  std::ofstream(cache.cacheFilePath("k").parent_path()) << "in the way";
  logs.clear();
  EXPECT_ANY_THROW(cache.set("k", movieNamed("A")));
  EXPECT_TRUE(logs.contains("Failed to write cache for key k: "));
}

TEST_F(MetadataCacheTest, TextThatCannotBeEncodedFailsTheWrite) {
  MetadataCache cache(folder);
  // The bytes FF and FE never occur in valid UTF-8, so the title cannot be written as JSON. The
  // failure must leave no file under the key.
  EXPECT_ANY_THROW(cache.set("k", movieNamed("\xff\xfe")));
  EXPECT_TRUE(logs.contains("Failed to write cache for key k: "));
  EXPECT_FALSE(fs::exists(cache.cacheFilePath("k")));
}

}  // namespace
}  // namespace marquelle
