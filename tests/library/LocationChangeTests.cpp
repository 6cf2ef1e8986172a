#include <future>
#include <thread>

#include "library/LibraryLocationChanges.h"
#include "library/ScannerHarness.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::kHangCap;
using testing::ScannerTest;

// A validator that is never running, whose next check runs `hook` first: a test's way in at the
// moment something checks the library's work.
class HookedValidation final : public ValidationActivity {
 public:
  void setHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  bool isValidationRunning() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(hook_, {});
    }
    if (hook) hook();
    return false;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::function<void()> hook_;  // guarded by mutex_
};

class LocationChanges : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    video("Shelf/Shelf Film (2001)/film.mkv");
    video("Kept/Kept Film (2002)/film.mkv");
    shelf = tree.path("Shelf");
    locations->addLocation(shelf);
    locations->addLocation(tree.path("Kept"));
    sharedScanner = std::make_shared<LibraryScanner>(
        LibraryScanner::Dependencies{store, locations, mapper, excluded, probe, metadata},
        LibraryScanner::Options{0ms});
    sharedScanner->setLibraryValidator(validator);
    locations->setRootMover(makeLibraryRootMover(work()));
    locations->setRemovalGuard(makeLibraryRemovalGuard(
        work(), [this](const std::lock_guard<std::mutex>&, const LocationsManager::RootRenames&) {
          if (afterRemoval) afterRemoval();
        }));
  }
  void TearDown() override {
    probe->release();
    if (scanEnded.valid()) {
      EXPECT_EQ(scanEnded.wait_for(kHangCap), std::future_status::ready);
    }
    sharedScanner.reset();
    ScannerTest::TearDown();
  }

  LibraryWork work() { return LibraryWork{store, sharedScanner, {}, validator}; }
  bool hasShelf() const {
    const auto all = locations->locations();
    return std::find(all.begin(), all.end(), shelf) != all.end();
  }
  std::optional<std::string> change(LocationChange kind) {
    if (kind == LocationChange::removal) return locations->removeLocationIfAllowed(shelf);
    return locations->setCustomDisplayName("Renamed Shelf", shelf);
  }

  std::string shelf;
  std::shared_ptr<HookedValidation> validator = std::make_shared<HookedValidation>();
  std::shared_ptr<LibraryScanner> sharedScanner;
  std::shared_future<void> scanEnded;
  std::function<void()> afterRemoval;  // what follows a removal, inside the guard
};

// A scan asked for at the very moment a removal has found the library idle (a client's request,
// or the daily clean-up's) waits until the removal is done: it never runs over a location that is
// being removed, and walks the locations as they are after it.
TEST_F(LocationChanges, AScanAskedForDuringARemovalWaitsForIt) {
  probe->hold();
  std::future<void> lateStart;
  bool startedDuringTheRemoval = false;
  validator->setHook([&] {
    // Another thread asks: it gets through only when no change of the locations holds the gate.
    std::thread([&] {
      if (libraryWorkStartMutex().try_lock()) {
        libraryWorkStartMutex().unlock();
        startedDuringTheRemoval = true;
        scanEnded = sharedScanner->startScan();
      }
    }).join();
    if (!startedDuringTheRemoval) {
      lateStart = std::async(std::launch::async, [&] { scanEnded = sharedScanner->startScan(); });
    }
  });
  std::optional<bool> scanRunningAtTheRemoval;
  afterRemoval = [&] {
    EXPECT_FALSE(hasShelf());
    scanRunningAtTheRemoval = sharedScanner->isScanRunning();
  };

  EXPECT_EQ(locations->removeLocationIfAllowed(shelf), std::nullopt);
  ASSERT_TRUE(scanRunningAtTheRemoval.has_value());
  EXPECT_FALSE(*scanRunningAtTheRemoval) << "a scan started between the removal's check and the removal";
  EXPECT_FALSE(startedDuringTheRemoval);
  EXPECT_FALSE(hasShelf());

  ASSERT_TRUE(lateStart.valid());
  ASSERT_EQ(lateStart.wait_for(kHangCap), std::future_status::ready);
  lateStart.get();
  probe->release();
  ASSERT_EQ(scanEnded.wait_for(kHangCap), std::future_status::ready);
  EXPECT_EQ(texts("SELECT path FROM files"), (std::vector<std::string>{"/Kept/Kept Film (2002)/film.mkv"}));
}

// While a scan's start holds the gate (its checks still running), a removal or a rename waits for
// it and is then refused with its reason: the scan runs.
TEST_F(LocationChanges, AChangeIsRefusedWhileAScanIsStarting) {
  struct Case {
    LocationChange kind;
    const char* refusal;
  };
  const Case cases[] = {
      {LocationChange::removal, "The library is being scanned. Remove the location when the scan has finished."},
      {LocationChange::rename, "The library is being scanned. Rename the location when the scan has finished."},
  };
  int films = 0;
  for (const auto& c : cases) {
    // A film the scan has not seen, so each case's scan stops at the held probe (the files of an
    // earlier case are known and would let it end at once).
    video("Kept/New Film " + std::to_string(++films) + " (2003)/film.mkv");
    probe->hold();
    std::promise<void> entered;
    std::promise<void> release;
    validator->setHook([&] {
      entered.set_value();
      release.get_future().wait();
    });
    auto starting = std::async(std::launch::async, [&] { scanEnded = sharedScanner->startScan(); });
    ASSERT_EQ(entered.get_future().wait_for(kHangCap), std::future_status::ready);
    auto changing = std::async(std::launch::async, [&] { return change(c.kind); });
    release.set_value();
    ASSERT_EQ(changing.wait_for(kHangCap), std::future_status::ready);
    EXPECT_EQ(changing.get(), std::optional<std::string>(c.refusal));
    EXPECT_TRUE(hasShelf());
    EXPECT_EQ(locations->customDisplayNames().at(LocationsManager::locationKey(shelf)), "Shelf");
    starting.get();
    EXPECT_TRUE(sharedScanner->isScanRunning());
    probe->release();
    ASSERT_EQ(scanEnded.wait_for(kHangCap), std::future_status::ready);
  }
}

}  // namespace
}  // namespace marquelle
