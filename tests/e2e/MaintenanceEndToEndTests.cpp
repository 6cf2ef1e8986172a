/*
 * Runs a clean-up scan over a store holding a record whose file is not on disk, and tries to start
 * a library scan and a validation before the clean-up's future is ready. Both attempts must fall
 * in the short span when the progress already reads complete but has not yet cleared. Afterwards
 * the pending results must name just that record.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "library/LibraryScanner.h"
#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "store/SQLiteDataStore.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

// The composed server's maintenance services: the cleaner is scheduled, and the scanner, cleaner
// and validator refuse to start while one of the others runs.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MaintenanceEndToEnd, CleanerScannerAndValidatorExcludeEachOther) {
  testing::TempHome home;
  testing::LogCapture log;
  const fs::path media = home.root() / "Media";
  fs::create_directories(media);
  std::ofstream(media / "here.mkv") << "x";
  ServerComposition server(ServerComposition::Options{.port = 0, .ioThreads = 1, .blockingThreads = 1});
  server.locationsManager()->addLocation(media.string());
  server.start();
  ASSERT_NE(server.libraryCleaner(), nullptr);
  ASSERT_NE(server.libraryValidator(), nullptr);
  EXPECT_TRUE(log.contains("Starting cleanup scheduler (runs daily at 3 AM)"));
  MediaFile gone;
  gone.path = "/Media/gone.mkv";
  // No such file was created in the media folder, so the clean-up has one orphan to find.
  const auto goneId = *server.dataStore()->write().createOrGetFile(gone).id;

  // The completed scan's progress stays shown for two seconds: both others are refused meanwhile.
  auto ended = server.libraryCleaner()->startCleanupScan();
  // Polls for the completed progress, with the 1 ms wait as the pause between looks. A future that
  // is ready first means the span was missed, so the test stops.
  while (!(server.libraryCleaner()->cleanupProgress() && server.libraryCleaner()->cleanupProgress()->isComplete)) {
    ASSERT_NE(ended.wait_for(1ms), std::future_status::ready);
  }
  EXPECT_THROW(server.libraryScanner()->startScan(), LibraryScannerError);
  // Caught by hand because the error's code matters too: it must give the clean-up as the reason.
  try {
    server.libraryValidator()->startValidation();
    FAIL() << "a validation must not start during a clean-up";
  } catch (const LibraryValidatorError& e) {
    EXPECT_EQ(e.code(), LibraryValidatorErrorCode::cleanupInProgress);
  }
  ASSERT_EQ(ended.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  ASSERT_TRUE(server.libraryCleaner()->pendingCleanupResults());
  // Compares the whole list, so an extra orphan would fail as well as a missing one.
  EXPECT_EQ(server.libraryCleaner()->pendingCleanupResults()->orphanedFileIds, std::vector<std::int64_t>{goneId});
  server.stop(5s);
}

}  // namespace
}  // namespace marquelle
