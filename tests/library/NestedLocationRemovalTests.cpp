#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScannerHarness.h"
#include "library/LibraryLocationChanges.h"
#include "maintenance/LibraryCleaner.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

// A location inside another: while the inner one is in the list its files are listed (and
// recorded) under it; once it is removed they belong to the outer one, which holds their folder.
class NestedLocationRemoval : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    cleaner = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{store, locations, mapper, excluded},
                                               LibraryCleaner::Options{0ms, {}});
    locations->setRemovalGuard(makeLibraryRemovalGuard(LibraryWork{store, {}, cleaner, {}}, {}));
  }

  CleanupScanResult cleanupScan() {
    auto ended = cleaner->startCleanupScan();
    EXPECT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
    return cleaner->pendingCleanupResults().value_or(CleanupScanResult{});
  }
  std::int64_t fileId(const std::string& path) {
    const auto file = store->read().getFile(path);
    EXPECT_TRUE(file && file->id) << path;
    return file && file->id ? *file->id : -1;
  }

  std::shared_ptr<LibraryCleaner> cleaner;
};

// Bulk (added first) lists its films; Home, added after it, holds Bulk's folder. Removing Bulk
// moves its films' records, with their play history, under Home: the clean-up offers none of
// them, and a scan finds them indexed. A removed location that no other holds (Away) leaves its
// file to the clean-up, which offers it.
TEST_F(NestedLocationRemoval, FilesTheOuterLocationHoldsKeepTheirRecordsAndHistory) {
  video("Home/Bulk/Inner Film (2001)/film.mkv");
  video("Home/Bulk/Second Film (2002)/film.mkv");
  video("Home/Outer Film (2003)/film.mkv");
  video("Away/Away Film (2004)/film.mkv");
  locations->addLocation(tree.path("Home/Bulk"));
  locations->addLocation(tree.path("Away"));
  locations->addLocation(tree.path("Home"));
  scan();
  ASSERT_EQ(texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"/Away/Away Film (2004)/film.mkv", "/Bulk/Inner Film (2001)/film.mkv",
                                      "/Bulk/Second Film (2002)/film.mkv", "/Home/Outer Film (2003)/film.mkv"}));
  const auto inner = fileId("/Bulk/Inner Film (2001)/film.mkv");
  const auto second = fileId("/Bulk/Second Film (2002)/film.mkv");
  const auto away = fileId("/Away/Away Film (2004)/film.mkv");
  const auto innerMovie = store->read().getMovieIdForFile(inner);
  ASSERT_TRUE(innerMovie);
  store->write().upsertPlayHistory("client", "/Bulk/Inner Film (2001)/film.mkv", "movie", 42.0, innerMovie,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const auto films = texts("SELECT title FROM movies ORDER BY title");
  ASSERT_EQ(films.size(), 4u);

  ASSERT_EQ(locations->removeLocationIfAllowed(tree.path("Home/Bulk")), std::nullopt);
  ASSERT_EQ(locations->removeLocationIfAllowed(tree.path("Away")), std::nullopt);

  // The same records, under the location that lists them now.
  EXPECT_EQ(fileId("/Home/Bulk/Inner Film (2001)/film.mkv"), inner);
  EXPECT_EQ(fileId("/Home/Bulk/Second Film (2002)/film.mkv"), second);
  EXPECT_EQ(store->read().getMovieIdForFile(inner), innerMovie);
  EXPECT_EQ(texts("SELECT file_path || ' ' || offset_seconds FROM play_history"),
            (std::vector<std::string>{"/Home/Bulk/Inner Film (2001)/film.mkv 42.0"}));

  const auto found = cleanupScan();
  EXPECT_EQ(found.deletedLocationFileIds, (std::vector<std::int64_t>{away}));
  EXPECT_TRUE(found.orphanedFileIds.empty());
  EXPECT_EQ(found.totalFileCount(), 1u);

  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.deletedLocationFilesDeleted, 1);
  EXPECT_EQ(summary.moviesDeleted, 1);
  EXPECT_EQ(texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"/Home/Bulk/Inner Film (2001)/film.mkv", "/Home/Bulk/Second Film (2002)/film.mkv",
                                      "/Home/Outer Film (2003)/film.mkv"}));
  EXPECT_EQ(texts("SELECT file_path FROM play_history"),
            (std::vector<std::string>{"/Home/Bulk/Inner Film (2001)/film.mkv"}));

  // Home now walks Bulk's folder and finds its films indexed: no record is made twice.
  probe->reset();
  scan();
  EXPECT_EQ(texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"/Home/Bulk/Inner Film (2001)/film.mkv", "/Home/Bulk/Second Film (2002)/film.mkv",
                                      "/Home/Outer Film (2003)/film.mkv"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movies"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(cleanupScan().totalEntryCount(), 0u);
}

}  // namespace
}  // namespace marquelle::testing
