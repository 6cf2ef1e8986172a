#include <chrono>
#include <future>

#include <fmt/format.h>

#include "maintenance/LibraryCleaner.h"
#include "MaintenanceHarness.h"
#include "support/HangCap.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

class CleanupConfirmLogTest : public MaintenanceTest {
 protected:
  void scanAndClearLog() {
    cleaner = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{store, locations, mapper, excluded},
                                               LibraryCleaner::Options{0ms, {}});
    auto ended = cleaner->startCleanupScan();
    ASSERT_EQ(ended.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
    log.clear();
  }
  // The cleaner's messages, in order, without the time, place and function of each line.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const std::string& line : log.fromCategory("LibraryCleaner")) {
      const auto arrow = line.find(" \u2192 ");
      result.push_back(arrow == std::string::npos ? line : line.substr(arrow + 5));
    }
    return result;
  }
  std::shared_ptr<LibraryCleaner> cleaner;
};

// A confirmation tells what it removes, title by title, between its start and completion lines:
// a film left without files, then an episode and the show it leaves empty, then a file whose film
// keeps another file (only the unlink), each file closing with its record line.
TEST_F(CleanupConfirmLogTest, ConfirmationLogsEachRemovedTitleInOrder) {
  tree.file("Films/kept.mkv");
  locations->addLocation(tree.folder("Films"));
  const auto lonely = movieWithFile("Lonely", "/Films/a-lonely.mkv");
  const auto lonelyFile = *store->read().getFile("/Films/a-lonely.mkv")->id;
  const auto series = show("Series");
  const auto episodeFile = fileRecord("/Films/b-episode.mkv");
  const auto pilot = episode(series, 1, 1);
  store->write().linkEpisodeToFile(pilot, episodeFile);
  const auto shared = movieWithFile("Shared", "/Films/kept.mkv");
  const auto sharedFile = fileRecord("/Films/c-shared.mkv");
  store->write().linkMovieToFile(shared, sharedFile);
  scanAndClearLog();
  ASSERT_EQ(cleaner->pendingCleanupResults()->orphanedFileIds,
            (std::vector<std::int64_t>{lonelyFile, episodeFile, sharedFile}));

  cleaner->confirmCleanup();
  const std::vector<std::string> expected = {
      "Confirming cleanup of 3 file(s)...",
      fmt::format("Unlinked file {} from movie {}", lonelyFile, lonely),
      fmt::format("Deleting empty movie {}", lonely),
      fmt::format("Deleted genres for movie {}", lonely),
      fmt::format("Deleted people for movie {}", lonely),
      fmt::format("Deleted play history for movie {}", lonely),
      fmt::format("Deleted movie {}", lonely),
      fmt::format("Deleted file record {}", lonelyFile),
      fmt::format("Unlinked file {} from episode {}", episodeFile, pilot),
      fmt::format("Deleting empty episode {}", pilot),
      fmt::format("Deleted play history for episode {}", pilot),
      fmt::format("Deleted episode {}", pilot),
      fmt::format("Deleting empty show {}", series),
      fmt::format("Deleted genres for show {}", series),
      fmt::format("Deleted people for show {}", series),
      fmt::format("Deleted show {}", series),
      fmt::format("Deleted file record {}", episodeFile),
      fmt::format("Unlinked file {} from movie {}", sharedFile, shared),
      fmt::format("Deleted file record {}", sharedFile),
      "Cleanup complete: deleted 3 missing file(s), 0 deleted-location file(s), 0 excluded-directory file(s), 0 "
      "image file(s), 1 movie(s), 1 show(s), 0 song(s), 0 album(s), 0 artist(s)",
  };
  EXPECT_EQ(messages(), expected);
  EXPECT_TRUE(store->read().getMovie(shared));
}

// A refused confirmation logs nothing: not even its start line.
TEST_F(CleanupConfirmLogTest, NothingPendingLogsNothing) {
  tree.file("Films/here.mkv");
  locations->addLocation(tree.folder("Films"));
  scanAndClearLog();
  ASSERT_FALSE(cleaner->pendingCleanupResults());
  EXPECT_THROW(cleaner->confirmCleanup(), LibraryCleanerError);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace marquelle::testing
