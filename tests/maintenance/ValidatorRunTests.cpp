#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "MaintenanceHarness.h"
#include "maintenance/LibraryValidator.h"
#include "media/GStreamerInitializer.h"
#include "support/BlurayFixtures.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

class ValidatorTest : public MaintenanceTest {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  // A run whose items must pass: the time limit is not what is judged, so it is the hang cap (a
  // loaded machine plays an item slowly, and a limit it reached would fail a good file).
  static constexpr std::chrono::milliseconds kNoJudgingLimit = kHangCap;
  std::shared_ptr<LibraryValidator> makeValidator(std::chrono::milliseconds timeLimit) {
    return std::make_shared<LibraryValidator>(LibraryValidator::Dependencies{store, mapper},
                                              LibraryValidator::Options{0ms, timeLimit, 10.0, {}});
  }
  static void run(LibraryValidator& validator) {
    auto ended = validator.startValidation();
    ASSERT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
  }
  void copyInto(const std::filesystem::path& fixture, const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(tree.path(relative)).parent_path());
    std::filesystem::copy_file(fixture, tree.path(relative));
  }
  static std::filesystem::path videoOnly() {
    return mediaFixture("video-only.mp4", videoTestSource(20.0) + " ! " + h264Encoder() + " ! mp4mux");
  }
  // A phone clip of the given length: H.264 pictures and AAC sound over the whole of it.
  static std::filesystem::path phoneClip(double seconds, double audioSeconds) {
    return mediaFixture(fmt::format("phone-{}s-audio-{}s.mp4", seconds, audioSeconds),
                        videoTestSource(seconds) + " ! " + h264Encoder() + " ! mux.  " + audioTestSource(audioSeconds) +
                            " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux");
  }
};

// Broken items of every kind record their outcome, survive a restart, and are not played again.
// A good item beside them passes however long its play takes beside the limit, for its pictures
// keep coming.
TEST_F(ValidatorTest, RecordsEachFailureAndResumesAfterRestart) {
  locations->addLocation(tree.folder("Films"));
  copyInto(textFileNamedMp4(), "Films/broken.mp4");
  copyInto(videoOnly(), "Films/videoonly.mp4");
  // Its sound stops after 4 of its 20 seconds: it never plays through, and once its pictures span
  // enough, nothing moves it towards a verdict: the time limit judges it.
  copyInto(phoneClip(20.0, 4.0), "Films/clip.mp4");
  discFolder("Films/BrokenDisc", /*complete=*/false);
  for (const auto* path : {"/Films/broken.mp4", "/Films/videoonly.mp4", "/Films/missing.mkv", "/Films/BrokenDisc#bdmv",
                           "/Films/BrokenDisc#bdmv:title1", "/Gone/x.mkv", "/Films/song.mp3", "/Films/cover.jpg"}) {
    fileRecord(path);
  }
  movieWithFile("Clip", "/Films/clip.mp4");

  auto validator = makeValidator(3s);
  run(*validator);
  const auto state = validator->state();
  EXPECT_FALSE(state.validationProgress);
  EXPECT_FALSE(state.lastRunFoundNothing);
  // A file without a sound track plays its pictures alone, and they alone are judged: they span
  // the 10 s asked for after more than the 3 s limit, and kept coming all along. "/Gone" is no
  // location: its file is the clean-up's, not validated.
  EXPECT_EQ(state.successCount, 1);
  ASSERT_EQ(state.failureCount, 4);
  std::vector<std::string> paths;
  for (const auto& failure : state.failureResults) paths.push_back(failure.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/Films/BrokenDisc#bdmv", "/Films/broken.mp4", "/Films/clip.mp4",
                                             "/Films/missing.mkv"}));
  const auto& failures = state.failureResults;
  EXPECT_EQ(failures[0].errorDescription, "Path is not a valid BDMV directory");
  EXPECT_FALSE(failures[1].errorDescription.empty());
  EXPECT_EQ(failures[2].mediaTitle, "Clip");
  EXPECT_TRUE(failures[2].errorDescription.starts_with("Timeout after 3s: audio span ")) << failures[2].errorDescription;
  // The result keeps its designed text; why the limit struck is in the log, beside the session.
  EXPECT_TRUE(failures[2].errorDescription.ends_with("s is below 10.00s")) << failures[2].errorDescription;
  const std::vector<std::string> judged = log.matching("the play was judged at its limit after");
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_TRUE(judged[0].find("no progress for 3 s") != std::string::npos) << judged[0];
  EXPECT_TRUE(judged[0].find("Validation session ") != std::string::npos) << judged[0];
  EXPECT_EQ(failures[3].errorDescription, "File not found on disk");
  EXPECT_TRUE(log.contains("Library validation complete: validated 5 file(s), failures: 4"));

  const auto saved = loadValidationState(validator->stateFile());
  EXPECT_FALSE(saved.contains("unresolved:/Gone/x.mkv"));
  EXPECT_TRUE(saved.contains(tree.path("Films/BrokenDisc") + "#bdmv"));

  validator.reset();
  auto restarted = makeValidator(3s);
  EXPECT_EQ(restarted->state().failureCount, 4);
  log.clear();
  run(*restarted);
  EXPECT_TRUE(log.contains("No files require validation (all candidate files already validated)"));
  EXPECT_FALSE(log.contains("Validation failed"));
  // The screen says so: the run had nothing left to do.
  EXPECT_TRUE(restarted->state().lastRunFoundNothing);
  EXPECT_EQ(restarted->state().failureCount, 4);

  restarted->clearValidationHistory();
  EXPECT_FALSE(std::filesystem::exists(restarted->stateFile()));
  EXPECT_EQ(restarted->state(), ValidatorState{});
}

// Clips shorter than the span the check asks for pass once they have played through, well inside
// the time limit: the time limit alone would fail every one of them with the spans they reached.
TEST_F(ValidatorTest, ShortClipsThatPlayThroughPass) {
  locations->addLocation(tree.folder("Phone"));
  copyInto(phoneClip(5.0, 5.0), "Phone/five.mp4");
  copyInto(phoneClip(10.0, 10.0), "Phone/ten.mp4");
  copyInto(h264AacMp4(), "Phone/two.mp4");
  for (const auto* path : {"/Phone/five.mp4", "/Phone/ten.mp4", "/Phone/two.mp4"}) fileRecord(path);

  auto validator = makeValidator(kNoJudgingLimit);
  run(*validator);
  const auto state = validator->state();
  for (const auto& failure : state.failureResults) ADD_FAILURE() << failure.path << ": " << failure.errorDescription;
  EXPECT_EQ(state.successCount, 3);
  EXPECT_TRUE(log.contains("Library validation complete: validated 3 file(s), failures: 0"));
}

// A location's new name: the recorded results name their files by the new path, on the screen and
// in the state file, so the history reads as the library does; other roots' results stay.
TEST_F(ValidatorTest, ResultsFollowALocationsNewName) {
  const auto when = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  ValidationState recorded;
  recorded["/srv/phone/clip.mp4"] = {false, "Transcoding pipeline error", "Clip", when, "/Phone/clip.mp4"};
  recorded["/srv/phone/ok.mp4"] = {true, "", "", when, "/Phone/ok.mp4"};
  recorded["/srv/phones/other.mp4"] = {false, "File not found on disk", "", when, "/Phones/other.mp4"};
  recorded["unresolved:/Phone/gone.mkv"] = {false, "Access denied: invalid virtual path", "", when,
                                            "/Phone/gone.mkv"};
  saveValidationState(defaultValidationStateFile(), recorded);
  auto validator = makeValidator(kNoJudgingLimit);
  ASSERT_EQ(validator->state().failureCount, 3);

  validator->moveVirtualRoots({{"Phone", "Phone clips"}});

  std::vector<std::string> paths;
  for (const auto& failure : validator->state().failureResults) paths.push_back(failure.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/Phone clips/clip.mp4", "/Phone clips/gone.mkv", "/Phones/other.mp4"}));
  EXPECT_EQ(validator->state().successCount, 1);
  const auto saved = loadValidationState(validator->stateFile());
  EXPECT_EQ(saved.at("/srv/phone/ok.mp4").virtualPath, "/Phone clips/ok.mp4");
  EXPECT_EQ(saved.at("/srv/phone/clip.mp4").errorDescription, "Transcoding pipeline error");
  EXPECT_FALSE(saved.contains("unresolved:/Phone/gone.mkv"));
  EXPECT_TRUE(saved.contains("unresolved:/Phone clips/gone.mkv"));
}

// Screen recordings have no sound track: their pictures alone decide. A short one passes once it
// has played through, a long one once its pictures span the check's span.
TEST_F(ValidatorTest, ScreenRecordingsWithoutSoundPassOnTheirPictures) {
  locations->addLocation(tree.folder("Screen"));
  for (const double seconds : {5.0, 12.0}) {
    copyInto(mediaFixture(fmt::format("screen-recording-{}s.mp4", seconds),
                          videoTestSource(seconds) + " ! " + h264Encoder() + " ! mp4mux"),
             fmt::format("Screen/recording-{}.mp4", seconds));
    fileRecord(fmt::format("/Screen/recording-{}.mp4", seconds));
  }
  copyInto(mediaFixture("screen-recording-5s.mkv", videoTestSource(5.0) + " ! " + h264Encoder() + " ! matroskamux"),
           "Screen/recording.mkv");
  fileRecord("/Screen/recording.mkv");

  auto validator = makeValidator(kNoJudgingLimit);
  run(*validator);
  const auto state = validator->state();
  for (const auto& failure : state.failureResults) ADD_FAILURE() << failure.path << ": " << failure.errorDescription;
  EXPECT_EQ(state.successCount, 3);
  EXPECT_TRUE(log.contains("Library validation complete: validated 3 file(s), failures: 0"));
}

// A good file passes; cancelling while an item plays records nothing for it, and the next run
// takes it again.
TEST_F(ValidatorTest, PassesAGoodFileAndCancelRecordsNothing) {
  locations->addLocation(tree.folder("Shows"));
  copyInto(h264AacMp4Long(), "Shows/Harbour/S02E05.mp4");
  const auto harbour = show("Harbour");
  store->write().linkEpisodeToFile(episode(harbour, 2, 5, "Low Tide"), fileRecord("/Shows/Harbour/S02E05.mp4"));

  auto validator = makeValidator(kNoJudgingLimit);
  std::promise<void> playing;
  std::atomic<bool> signalled = false;
  auto token = validator->observe([&](const ValidatorState& state) {
    if (state.validationProgress && state.validationProgress->currentPath == "/Shows/Harbour/S02E05.mp4" &&
        !signalled.exchange(true)) {
      playing.set_value();
    }
  });
  auto ended = validator->startValidation();
  ASSERT_EQ(playing.get_future().wait_for(kHangCap), std::future_status::ready) << "the run never reaches the file";
  // Cancelled once the item's play has begun (its pipeline transcodes).
  ASSERT_TRUE(eventually([&] { return log.contains("GStreamer pipeline started successfully and is now transcoding"); }))
      << "the file's play never began";
  validator->cancelValidation();
  ASSERT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
  EXPECT_FALSE(validator->state().validationProgress);
  EXPECT_FALSE(validator->state().hasValidationResults);
  EXPECT_TRUE(log.contains("Validation cancelled while processing: /Shows/Harbour/S02E05.mp4"));

  run(*validator);
  const auto state = validator->state();
  EXPECT_EQ(state.successCount, 1);
  EXPECT_EQ(state.failureCount, 0);
  const auto saved = loadValidationState(validator->stateFile());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.begin()->second.success);
  EXPECT_EQ(saved.begin()->second.mediaTitle, "Harbour - S2E5: Low Tide");
  EXPECT_TRUE(log.contains("Validation passed: /Shows/Harbour/S02E05.mp4"));
}

// A run cancelled as an item starts records nothing for that item, whatever its check then
// throws: a session stopped under its start fails with an engine error that says nothing about the
// file, and a cancelled run that lingers must not write results after the administrator has
// moved on (cleared the history, cleaned the library up). The next run takes the item again.
TEST_F(ValidatorTest, CancelAsAnItemStartsRecordsNothingForIt) {
  struct Case {
    const char* name;
    std::filesystem::path fixture;
    bool passes;
  };
  // A file without a sound track is judged on its pictures, which keep coming: it passes.
  const std::vector<Case> cases = {
      {"video-only clip", videoOnly(), true},
      {"text named .mp4", textFileNamedMp4(), false},
  };
  for (const auto& [name, fixture, passes] : cases) {
    SCOPED_TRACE(name);
    const auto folder = std::string("Films ") + name;
    locations->addLocation(tree.folder(folder));
    copyInto(fixture, folder + "/film.mp4");
    const auto virtualPath = "/" + folder + "/film.mp4";
    movieWithFile("Film", virtualPath);

    auto validator = makeValidator(3s);
    validator->clearValidationHistory();
    // Cancelled from the run's own thread the moment the item's progress is published, so the
    // stop always arrives before the item's session starts.
    std::atomic<bool> cancelled = false;
    auto token = validator->observe([&](const ValidatorState& state) {
      if (state.validationProgress && state.validationProgress->currentPath == virtualPath &&
          !cancelled.exchange(true)) {
        validator->cancelValidation();
      }
    });
    log.clear();
    auto ended = validator->startValidation();
    ASSERT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(validator->state().validationProgress);
    EXPECT_FALSE(validator->state().hasValidationResults);
    EXPECT_TRUE(loadValidationState(validator->stateFile()).empty());
    EXPECT_TRUE(log.contains("Validation cancelled while processing: " + virtualPath));
    EXPECT_FALSE(log.contains("Validation failed"));

    // The next run checks it for real and records its outcome.
    token.reset();
    run(*validator);
    if (passes) {
      EXPECT_EQ(validator->state().successCount, 1);
      EXPECT_EQ(validator->state().failureCount, 0);
      EXPECT_EQ(loadValidationState(validator->stateFile()).size(), 1u);
    } else {
      ASSERT_EQ(validator->state().failureCount, 1);
      EXPECT_EQ(validator->state().failureResults.front().path, virtualPath);
      EXPECT_EQ(validator->state().failureResults.front().mediaTitle, "Film");
    }
    locations->removeLocation(tree.path(folder));
    store->write().removeFileRecord(store->read().getAllFiles().front().id.value());
  }
}

// A new run started while the cancelled one is still ending its item: the cancelled run's last
// progress change and the new start meet without blocking each other for ever.
TEST_F(ValidatorTest, StartWhileACancelledRunEndsNeverDeadlocks) {
  // Holds the start between taking its own bookkeeping and going on, once armed.
  struct SlowCleaner final : CleanupActivity {
    bool isCleanupInProgress() const override {
      if (armed.exchange(false)) {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
      }
      return false;
    }
    mutable std::atomic<bool> armed = false;
    mutable std::promise<void> entered;
  };
  locations->addLocation(tree.folder("Films"));
  const std::string virtualPath = "/Films/gone.mkv";  // fails at once, before any session
  fileRecord(virtualPath);
  auto cleaner = std::make_shared<SlowCleaner>();
  auto validator = makeValidator(3s);
  validator->setLibraryCleaner(cleaner);
  auto startEntered = cleaner->entered.get_future();

  // The first run is cancelled from its own thread as it reaches the item; that thread then waits
  // (at most 2 s) until the second start is under way before it ends the item.
  std::promise<void> cancelled;
  std::atomic<bool> acted = false;
  auto token = validator->observe([&](const ValidatorState& state) {
    if (!state.validationProgress || state.validationProgress->currentPath != virtualPath || acted.exchange(true)) {
      return;
    }
    validator->cancelValidation();
    cancelled.set_value();
    startEntered.wait_for(2s);
  });
  auto first = validator->startValidation();
  cancelled.get_future().wait();
  cleaner->armed = true;
  auto second = std::async(std::launch::async, [&] { return validator->startValidation(); });
  if (second.wait_for(kHangCap) != std::future_status::ready) {
    std::fprintf(stderr, "The second start is blocked for good: the validator deadlocked\n");
    std::_Exit(1);  // the stuck threads can never be joined
  }
  const auto ended = second.get();
  ASSERT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
  ASSERT_EQ(first.wait_for(kHangCap), std::future_status::ready);
  // The second run checked the item for real.
  EXPECT_EQ(validator->state().failureCount, 1);
  EXPECT_FALSE(validator->state().validationProgress);
}

// All rows of one disc are one item, played through its main title.
TEST_F(ValidatorTest, ValidatesADiscOnceThroughItsMainTitle) {
  locations->addLocation(tree.folder("Films"));
  std::filesystem::copy(blurayDiscFixture(), tree.path("Films/Disc"), std::filesystem::copy_options::recursive);
  for (const auto* path : {"/Films/Disc#bdmv:title2", "/Films/Disc#bdmv", "/Films/Disc#bdmv:title1"}) fileRecord(path);
  auto validator = makeValidator(kNoJudgingLimit);
  run(*validator);
  const auto saved = loadValidationState(validator->stateFile());
  ASSERT_EQ(saved.size(), 1u);
  const auto& [key, entry] = *saved.begin();
  EXPECT_EQ(key, tree.path("Films/Disc") + "#bdmv");
  EXPECT_EQ(entry.virtualPath, "/Films/Disc#bdmv");
  EXPECT_TRUE(entry.success) << entry.errorDescription;
  EXPECT_TRUE(log.contains("Library validation complete: validated 1 file(s), failures: 0"));
}

// The queue's progress is published for the first, every hundredth and the last candidate.
TEST_F(ValidatorTest, QueueProgressIsPublishedEveryHundredCandidates) {
  locations->addLocation(tree.folder("Nowhere"));
  for (int i = 0; i < 250; ++i) fileRecord(fmt::format("/Nowhere/{:03}.mkv", i));
  auto validator = makeValidator(3s);
  std::mutex seenMutex;
  std::vector<std::int64_t> examined;
  auto token = validator->observe([&](const ValidatorState& state) {
    if (state.validationProgress && state.validationProgress->currentPath == "Preparing validation queue...") {
      std::lock_guard lock(seenMutex);
      examined.push_back(state.validationProgress->filesValidated);
    }
  });
  run(*validator);
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(examined, (std::vector<std::int64_t>{0, 1, 101, 201, 250}));
  EXPECT_EQ(validator->state().failureCount, 250);
  EXPECT_EQ(validator->state().failureResults.front().errorDescription, "File not found on disk");
}

// Only the files of the current locations are validated: a removed location's files wait for the
// clean-up, which the log names. The counts and failures are those of the library's files: a result
// whose file has left the library (cleaned away, or its location removed) is forgotten, at a run's
// start and when asked.
TEST_F(ValidatorTest, TakesOnlyTheFilesOfCurrentLocationsAndCountsOnlyTheLibrarysFiles) {
  const auto when = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  saveValidationState(defaultValidationStateFile(),
                      ValidationState{{"/srv/cleaned/away.mkv", {true, "", "", when, "/Cleaned/away.mkv"}}});
  locations->addLocation(tree.folder("Films"));
  const auto missing = fileRecord("/Films/missing.mkv");
  fileRecord("/Films/also-missing.mkv");
  fileRecord("/Gone/x.mkv");
  auto validator = makeValidator(3s);
  ASSERT_EQ(validator->state().successCount, 1);
  const auto failedPaths = [&] {
    std::vector<std::string> paths;
    for (const auto& failure : validator->state().failureResults) paths.push_back(failure.path);
    return paths;
  };

  run(*validator);
  EXPECT_EQ(failedPaths(), (std::vector<std::string>{"/Films/also-missing.mkv", "/Films/missing.mkv"}));
  EXPECT_EQ(validator->state().successCount, 0);
  EXPECT_TRUE(log.contains("Left out 1 video file(s) of removed locations: Clean Now removes them"));
  EXPECT_FALSE(log.contains("Validation failed: /Gone/x.mkv"));
  EXPECT_FALSE(log.contains("No location found for virtual root: Gone"));
  auto saved = loadValidationState(validator->stateFile());
  EXPECT_FALSE(saved.contains("unresolved:/Gone/x.mkv"));
  EXPECT_FALSE(saved.contains("/srv/cleaned/away.mkv"));

  store->write().removeFileRecord(missing);
  validator->forgetResultsOfFilesGone();
  EXPECT_EQ(failedPaths(), (std::vector<std::string>{"/Films/also-missing.mkv"}));
  EXPECT_EQ(validator->state().failureCount, 1);
  saved = loadValidationState(validator->stateFile());
  EXPECT_FALSE(saved.contains(tree.path("Films/missing.mkv")));
  EXPECT_TRUE(saved.contains(tree.path("Films/also-missing.mkv")));

  locations->removeLocation(tree.path("Films"));
  validator->forgetResultsOfFilesGone();
  EXPECT_EQ(validator->state().failureCount, 0);
  EXPECT_FALSE(validator->state().hasValidationResults);
}

TEST_F(ValidatorTest, StartIsRefusedWhileACleanupRuns) {
  struct Busy final : CleanupActivity {
    bool isCleanupInProgress() const override { return true; }
  };
  auto validator = makeValidator(3s);
  auto busy = std::make_shared<Busy>();
  validator->setLibraryCleaner(busy);
  try {
    validator->startValidation();
    FAIL();
  } catch (const LibraryValidatorError& e) {
    EXPECT_STREQ(e.what(), "Cannot start validation while cleanup is in progress");
  }
  busy.reset();
  EXPECT_FALSE(validator->isValidationRunning());
}

}  // namespace
}  // namespace marquelle::testing
