#include <fmt/ranges.h>

#include "library/ScannerHarness.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::ScannerTest;

class ScanDriver : public ScannerTest {
 protected:
  std::string refusal() {
    try {
      auto ended = theScanner().startScan();
      ended.wait();
      return "started";
    } catch (const LibraryScannerError& error) {
      return error.what();
    }
  }

  // Waits until the observer has seen a state that satisfies `condition`.
  template <typename Condition>
  bool waitForState(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangCap;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& state : observedStates()) {
        if (condition(state)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until the item at 1-based `position` is being processed (its progress is shown): the
  // probes of the files ahead may start before that.
  bool waitForItem(std::int64_t position) {
    return waitForState([position](const ScannerState& state) {
      return state.currentProgress && !state.currentProgress->isComplete &&
             state.currentProgress->filesScanned == position;
    });
  }
};

TEST_F(ScanDriver, RefusalsComeInTheirOrderAndChangeNothing) {
  auto cleaner = std::make_shared<testing::Activity>();
  auto validator = std::make_shared<testing::Activity>();
  theScanner().setLibraryCleaner(cleaner);
  theScanner().setLibraryValidator(validator);

  EXPECT_EQ(refusal(), "No library locations are configured");
  cleaner->running = true;
  EXPECT_EQ(refusal(), "Cannot start scan while cleanup is in progress");
  validator->running = true;
  EXPECT_EQ(refusal(), "Cannot start scan while library validation is running");
  cleaner->running = false;
  EXPECT_EQ(refusal(), "Cannot start scan while library validation is running");
  EXPECT_FALSE(log.contains("Starting library scan..."));
  EXPECT_TRUE(observedStates().empty());
  EXPECT_EQ(theScanner().state(), ScannerState{});

  // Gone maintenance objects no longer count.
  validator.reset();
  cleaner.reset();
  locations->addLocation(tree.root.string());
  EXPECT_EQ(refusal(), "started");
}

TEST_F(ScanDriver, AScanOfLocationsWithoutMediaStillCompletes) {
  tree.file("Empty/readme.txt");
  locations->addLocation(tree.path("Empty"));
  scan();

  const auto states = observedStates();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0].discoveryScanPath, tree.path("Empty"));
  EXPECT_EQ(states[1], ScannerState{});
  EXPECT_EQ(states[2].currentProgress, (ScanProgress{"", 0, 0, true}));
  EXPECT_TRUE(states[2].lastScanDate.has_value());
  EXPECT_FALSE(states.back().currentProgress.has_value());
  EXPECT_TRUE(theScanner().lastScanDate().has_value());
  EXPECT_FALSE(theScanner().isScanActive());
  EXPECT_TRUE(log.contains("Beginning library scan of 1 location(s)"));
  EXPECT_TRUE(log.contains("Discovered 0 media items"));
  EXPECT_TRUE(log.contains("Library scan completed. Processed 0 items."));
}

TEST_F(ScanDriver, ProgressCountsEveryDiscoveredItem) {
  video("Film (2001)/film.mkv");
  tree.file("Film (2001)/poster.jpg");
  tree.file("Disc (2002)/BDMV/index.bdmv");
  tree.folder("Disc (2002)/BDMV/STREAM");
  locations->addLocation(tree.root.string());
  scan();

  std::vector<std::int64_t> positions;
  std::set<std::string> paths;
  for (const auto& state : observedStates()) {
    if (state.currentProgress && !state.currentProgress->isComplete) {
      EXPECT_EQ(state.currentProgress->totalFiles, 3);
      positions.push_back(state.currentProgress->filesScanned);
      paths.insert(state.currentProgress->currentPath);
    }
  }
  EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(paths, (std::set<std::string>{tree.path("Film (2001)/film.mkv"), tree.path("Film (2001)/poster.jpg"),
                                          tree.path("Disc (2002)")}));
  EXPECT_TRUE(log.contains("Library scan completed. Processed 3 items."));
  EXPECT_EQ(probe->count(), 1);
}

TEST_F(ScanDriver, ACancelledScanFinishesItsItemAndStopsThere) {
  video("A (2001)/a.mkv");
  video("B (2002)/b.mkv");
  locations->addLocation(tree.root.string());
  probe->hold();
  auto ended = theScanner().startScan();
  ASSERT_TRUE(probe->waitForProbes(1));
  ASSERT_TRUE(waitForItem(1));

  theScanner().cancelScan();
  EXPECT_EQ(theScanner().state(), ScannerState{});
  EXPECT_FALSE(theScanner().isScanActive());
  probe->release();
  ASSERT_EQ(ended.wait_for(testing::kHangCap), std::future_status::ready);

  // The file after it may have been probed alongside, but only the item itself was indexed.
  EXPECT_LE(probe->count(), 2);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"1"});  // the item was finished
  EXPECT_EQ(theScanner().state(), ScannerState{});
  EXPECT_FALSE(log.contains("Library scan completed"));
  EXPECT_TRUE(log.contains("Library scan cancelled"));
}

TEST_F(ScanDriver, CancelledDuringTheLastItemTheScanStillCompletesWithoutItsPause) {
  video("A (2001)/a.mkv");
  locations->addLocation(tree.root.string());
  // A pause far longer than the wait below: a scan that took it could not end within the wait,
  // however fast or loaded the machine.
  makeScanner({std::chrono::milliseconds(3'600'000)});
  probe->hold();
  auto ended = theScanner().startScan();
  ASSERT_TRUE(probe->waitForProbes(1));
  ASSERT_TRUE(waitForItem(1));
  theScanner().cancelScan();
  probe->release();

  ASSERT_EQ(ended.wait_for(testing::kHangCap), std::future_status::ready);
  EXPECT_TRUE(waitForState([](const ScannerState& state) {
    return state.currentProgress && state.currentProgress->isComplete;
  }));
  EXPECT_TRUE(theScanner().lastScanDate().has_value());
  EXPECT_FALSE(theScanner().currentProgress().has_value());
  EXPECT_TRUE(log.contains("Library scan completed. Processed 1 items."));
}

TEST_F(ScanDriver, AStartDuringTheCompletionPauseIsRefused) {
  tree.folder("Empty");
  locations->addLocation(tree.path("Empty"));
  makeScanner({std::chrono::milliseconds(60'000)});
  auto ended = theScanner().startScan();
  ASSERT_TRUE(waitForState([](const ScannerState& state) {
    return state.currentProgress && state.currentProgress->isComplete;
  }));
  EXPECT_EQ(refusal(), "A library scan is already in progress");
  theScanner().cancelScan();
  ASSERT_EQ(ended.wait_for(testing::kHangCap), std::future_status::ready);
}

TEST_F(ScanDriver, AStartAfterACancelWaitsForTheCancelledScanToEnd) {
  video("A (2001)/a.mkv");
  video("B (2002)/b.mkv");
  locations->addLocation(tree.root.string());
  // One probe thread: a probe of the second scan running beside one of the first would show.
  makeScanner({std::chrono::milliseconds(0), 1});
  probe->hold();
  auto first = theScanner().startScan();
  ASSERT_TRUE(probe->waitForProbes(1));
  // Files are probed ahead of their items: the cancel comes once the scan is in the first item, not
  // merely probing it (cancelled before its first item, the scan would leave the film to the next).
  ASSERT_TRUE(waitForState([&](const ScannerState& state) {
    return state.currentProgress && state.currentProgress->currentPath == tree.path("A (2001)/a.mkv");
  }));
  theScanner().cancelScan();

  // Accepted at once, but the new scan does not begin while the old one is still in its item.
  auto second = theScanner().startScan();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("Beginning library scan of"), 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  probe->release();
  ASSERT_EQ(first.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  ASSERT_EQ(second.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  EXPECT_EQ(probe->maxActive(), 1);
  EXPECT_EQ(log.count("Beginning library scan of"), 2u);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movie_files"), std::vector<std::string>{"2"});
  // The second scan took the first film as indexed; the second film was probed by it, and
  // perhaps by the first scan ahead of its cancelled item.
  EXPECT_LE(probe->count(), 3);
  const auto probed = probe->probed();
  EXPECT_EQ(std::count(probed.begin(), probed.end(), tree.path("A (2001)/a.mkv")), 1);
}

TEST_F(ScanDriver, CancelledDuringDiscoveryNothingIsProcessed) {
  video("One/A (2001)/a.mkv");
  video("Two/B (2002)/b.mkv");
  locations->addLocation(tree.path("One"));
  locations->addLocation(tree.path("Two"));
  // An observer may cancel: the scan stops before the next location.
  auto cancelling = theScanner().observe([this](const ScannerState& state) {
    if (state.discoveryScanPath == tree.path("One")) scanner->cancelScan();
  });
  scan();
  EXPECT_EQ(probe->count(), 0);
  EXPECT_EQ(theScanner().state(), ScannerState{});
  EXPECT_FALSE(log.contains("Discovered "));
  for (const auto& state : observedStates()) EXPECT_NE(state.discoveryScanPath, tree.path("Two"));

  // Cancelled while walking the last location: its list is partial, so the scan does not complete.
  locations->removeLocation(tree.path("Two"));
  scan();
  EXPECT_EQ(probe->count(), 0);
  EXPECT_FALSE(theScanner().lastScanDate().has_value());
  EXPECT_FALSE(log.contains("Library scan completed"));
}

TEST_F(ScanDriver, CancelWithNothingRunningOnlyLogs) {
  theScanner().cancelScan();
  EXPECT_EQ(theScanner().state(), ScannerState{});
  EXPECT_TRUE(log.contains("Library scan cancelled"));
}

TEST_F(ScanDriver, WhenKnownPathsCannotBeReadEveryFileIsProcessedAgain) {
  video("A (2001)/a.mkv");
  locations->addLocation(tree.root.string());
  scan();
  ASSERT_EQ(probe->count(), 1);
  execute("DROP TABLE song_files");
  probe->reset();
  log.clear();

  scan();
  EXPECT_TRUE(log.contains("Pre-loaded 0 known file path(s) from database"));
  EXPECT_EQ(probe->count(), 1);
  EXPECT_TRUE(log.contains("Linked file to movie: A"));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM movies"), std::vector<std::string>{"1"});
}

TEST_F(ScanDriver, DestroyingTheScannerCancelsTheRunningScan) {
  video("A (2001)/a.mkv");
  video("B (2002)/b.mkv");
  locations->addLocation(tree.root.string());
  probe->hold();
  auto ended = theScanner().startScan();
  ASSERT_TRUE(probe->waitForProbes(1));
  std::thread releaser([this] {
    std::this_thread::sleep_for(100ms);
    probe->release();
  });
  scanner.reset();
  releaser.join();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_LE(probe->count(), 2);  // the probes running when it was destroyed, and no more
}

// Locations inside one another: each file is walked, counted and probed once, by the location
// that lists it (the first in the list that holds it, as the path mapper decides), whichever
// order the locations were added in.
TEST_F(ScanDriver, NestedLocationsWalkEachFileOnce) {
  video("Home/Media/Inner Film (2001)/inner.mkv");
  tree.file("Home/Media/Inner Film (2001)/poster.jpg");
  video("Home/Bulk/Bulk Film (2002)/bulk.mkv");
  video("Home/Own Film (2003)/own.mkv");
  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {{"Home/Media", "Home/Bulk", "Home"},
       {"/Bulk/Bulk Film (2002)/bulk.mkv", "/Home/Own Film (2003)/own.mkv", "/Media/Inner Film (2001)/inner.mkv"}},
      {{"Home", "Home/Media", "Home/Bulk"},
       {"/Home/Bulk/Bulk Film (2002)/bulk.mkv", "/Home/Media/Inner Film (2001)/inner.mkv",
        "/Home/Own Film (2003)/own.mkv"}},
      {{"Home/Media", "Home", "Home/Bulk"},
       {"/Home/Bulk/Bulk Film (2002)/bulk.mkv", "/Home/Own Film (2003)/own.mkv",
        "/Media/Inner Film (2001)/inner.mkv"}},
      // The inner location named through a link, the outer one with a trailing slash: the same folders.
      {{"Links/Media", "Home/", "Home/Bulk"},
       {"/Home/Bulk/Bulk Film (2002)/bulk.mkv", "/Home/Own Film (2003)/own.mkv",
        "/Media/Inner Film (2001)/inner.mkv"}},
  };
  tree.link("Links/Media", tree.path("Home/Media"));
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.order, ", "));
    for (const auto& location : locations->locations()) locations->removeLocation(location);
    for (const auto& location : c.order) locations->addLocation(tree.path(location));
    execute("DELETE FROM files");
    execute("DELETE FROM movies");
    probe->reset();
    {
      std::lock_guard lock(statesMutex);
      states.clear();
    }
    log.clear();

    scan();
    std::set<std::int64_t> totals;
    std::vector<std::string> processed;
    for (const auto& state : observedStates()) {
      if (!state.currentProgress || state.currentProgress->isComplete) continue;
      totals.insert(state.currentProgress->totalFiles);
      processed.push_back(state.currentProgress->currentPath);
    }
    EXPECT_EQ(totals, (std::set<std::int64_t>{4})) << what;
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(), processed.size()) << what;
    EXPECT_TRUE(log.contains("Discovered 4 media items")) << what;
    EXPECT_EQ(probe->count(), 3) << what;
    EXPECT_EQ(texts("SELECT path FROM files ORDER BY path"), c.records) << what;
  }
}

}  // namespace
}  // namespace marquelle
