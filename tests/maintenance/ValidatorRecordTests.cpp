/*
 * Checks how a validation run reaches its verdict and how verdicts are kept on disk. The tracker
 * tests feed in timestamps, stream ends and announcements by hand, then read the verdict, the
 * progress counter or the time limit text, so no media is played. The state file tests save or
 * hand-write JSON in the fixture's home, load it back and compare the entries, including what
 * happens when the file is malformed or absent.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "MaintenanceHarness.h"
#include "maintenance/ValidationRecords.h"
#include "maintenance/ValidationStreamTracker.h"

namespace marquelle::testing {
namespace {

using Clock = std::chrono::system_clock;

// Turns the tracker's state into one string that a table can compare. Asking isFinished first
// matters: waitForResult blocks until there is a result, so an undecided case would hang the test.
// A failure arrives as an exception, and its message becomes the outcome.
std::string outcome(ValidationStreamTracker& tracker) {
  if (!tracker.isFinished()) return "undecided";
  try {
    tracker.waitForResult();
    return "success";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ValidationStreamTracker, DecidesOnTheExtremesOfBothSpans) {
  struct Case {
    const char* name;
    std::vector<double> video;
    std::vector<double> audio;
    std::string expected;
  };
  // A span is the largest timestamp minus the smallest, whatever the order of arrival: 4, 10, 0
  // gives 10 and 3, 13, 7 gives 10, so that case passes. The ten-second bound is inclusive, 9.99
  // falls short, and both streams have to reach it.
  const Case cases[] = {
      {"exactly ten seconds each", {0.0, 10.0}, {5.0, 15.0}, "success"},
      {"video a hair short", {0.0, 9.99}, {0.0, 10.0}, "undecided"},
      {"audio a hair short", {0.0, 10.0}, {0.0, 9.99}, "undecided"},
      {"out of order", {4.0, 10.0, 0.0}, {3.0, 13.0, 7.0}, "success"},
      {"video alone", {0.0, 30.0}, {}, "undecided"},
  };
  for (const auto& c : cases) {
    ValidationStreamTracker tracker;
    for (const double t : c.video) tracker.recordVideoTimestamp(t);
    for (const double t : c.audio) tracker.recordAudioTimestamp(t);
    EXPECT_EQ(outcome(tracker), c.expected) << c.name;
  }
}

// A source shorter than the required span passes once both streams have ended having reached its
// length; a stream cut short, one still running, or an unknown length leaves it to the time limit.
// A file the session announces without a sound track is judged on its pictures; a sound track
// that ends without a single sample is not taken for one, whatever the length.
TEST(ValidationStreamTracker, PlayedThroughShortSourcePasses) {
  struct Case {
    const char* name;
    // In seconds; 0.0 stands for a length that is not known.
    double duration;
    std::vector<double> video;
    std::vector<double> audio;
    bool videoEnded;
    bool audioEnded;
    std::string expected;
    bool soundTrack = true;  // what the session's initialization announces
  };
  // Ending close to the length is enough: 4.0 of 5.0 seconds passes, while 6.0 of 10.0 or 4.0 of
  // 20.0 does not. With an unknown length, ended streams decide nothing and only a full ten-second
  // span can pass.
  const Case cases[] = {
      {"ten-second clip, both ended", 10.0, {0.0, 9.96}, {0.0, 9.89}, true, true, "success"},
      {"five-second clip, both ended", 5.0, {0.0, 4.96}, {0.02, 4.97}, true, true, "success"},
      {"last frame a second short", 5.0, {0.0, 4.0}, {0.0, 4.97}, true, true, "success"},
      {"video ended, audio still running", 5.0, {0.0, 4.96}, {0.0, 4.97}, true, false, "undecided"},
      {"audio ended, video still running", 5.0, {0.0, 4.96}, {0.0, 4.97}, false, true, "undecided"},
      {"video cut off early", 10.0, {0.0, 6.0}, {0.0, 9.9}, true, true, "undecided"},
      {"audio cut off early", 20.0, {0.0, 19.96}, {0.0, 4.0}, true, true, "undecided"},
      {"length unknown", 0.0, {0.0, 4.96}, {0.0, 4.97}, true, true, "undecided"},
      {"no sound track, played through", 5.0, {0.0, 4.96}, {}, true, true, "success", false},
      {"no sound track, pictures cut off", 20.0, {0.0, 6.0}, {}, true, true, "undecided", false},
      {"no sound track, ten seconds of pictures", 0.0, {0.0, 10.0}, {}, false, true, "success", false},
      {"no sound track, pictures through, sound stream still open", 5.0, {0.0, 4.96}, {}, true, false, "success",
       false},
      {"sound still to come, ten seconds of pictures", 0.0, {0.0, 10.0}, {}, false, false, "undecided"},
      {"sound track that gives nothing, played through", 5.0, {0.0, 4.96}, {}, true, true, "undecided"},
      {"sound track that gives nothing, ten seconds of pictures", 0.0, {0.0, 10.0}, {}, false, true, "undecided"},
      {"sound track that gives nothing, long source played through", 600.0, {0.0, 599.96}, {}, true, true,
       "undecided"},
      {"no pictures at all", 5.0, {}, {0.0, 4.97}, true, true, "undecided"},
  };
  for (const auto& c : cases) {
    // Each case runs with the length told before the timestamps and again after the stream ends.
    // The verdict must be the same, so the tracker has to judge again when the announcement comes
    // last.
    for (const bool lengthFirst : {true, false}) {
      ValidationStreamTracker tracker;
      // The initialization tells the length and whether there is a sound track in one message.
      const auto announce = [&] {
        tracker.recordDuration(c.duration);
        // Without this call the tracker goes on expecting sound, even after the sound stream has
        // ended empty.
        if (!c.soundTrack) tracker.recordNoSoundTrack();
      };
      if (lengthFirst) announce();
      for (const double t : c.video) tracker.recordVideoTimestamp(t);
      for (const double t : c.audio) tracker.recordAudioTimestamp(t);
      if (c.videoEnded) tracker.videoEnded();
      if (c.audioEnded) tracker.audioEnded();
      if (!lengthFirst) announce();
      EXPECT_EQ(outcome(tracker), c.expected) << c.name << (lengthFirst ? "" : " (length told last)");
    }
  }
  // A failure decided before the streams end stands.
  ValidationStreamTracker failed;
  failed.recordDuration(5.0);
  failed.recordVideoTimestamp(4.96);
  failed.recordAudioTimestamp(4.97);
  failed.finish(std::make_exception_ptr(ValidationRuntimeError("Transcoding pipeline error")));
  failed.videoEnded();
  failed.audioEnded();
  EXPECT_EQ(outcome(failed), "Transcoding pipeline error");
}

TEST(ValidationStreamTracker, FirstDecidedResultWins) {
  ValidationStreamTracker failedFirst;
  failedFirst.finish(std::make_exception_ptr(ValidationRuntimeError("Transcoding pipeline error")));
  // Both spans reach 20 seconds here, which would be a success had the error not come first.
  failedFirst.recordVideoTimestamp(0);
  failedFirst.recordVideoTimestamp(20);
  failedFirst.recordAudioTimestamp(0);
  failedFirst.recordAudioTimestamp(20);
  EXPECT_EQ(outcome(failedFirst), "Transcoding pipeline error");
  // Nothing is recorded after the result.
  EXPECT_EQ(failedFirst.timeoutMessage(30), "Timeout after 30s: no video frames or audio samples received");

  ValidationStreamTracker succeededFirst;
  succeededFirst.recordVideoTimestamp(0);
  succeededFirst.recordAudioTimestamp(0);
  succeededFirst.recordVideoTimestamp(10);
  // This sample brings the second span to ten seconds and decides success, so the error that
  // follows is ignored.
  succeededFirst.recordAudioTimestamp(10);
  succeededFirst.finish(std::make_exception_ptr(ValidationRuntimeError("late error")));
  EXPECT_EQ(outcome(succeededFirst), "success");

  // A waiter that arrives before the result is woken by it.
  ValidationStreamTracker waited;
  std::thread decider([&] {
    // The pause gives the main thread time to start waiting. If it is slower than that, the test
    // still passes, because the result is kept for a later waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waited.finish(std::make_exception_ptr(ValidationRuntimeError("boom")));
  });
  EXPECT_THROW(waited.waitForResult(), ValidationRuntimeError);
  // The thread holds a reference to the tracker, and destroying a thread that is still joinable
  // ends the program, so it is joined before either leaves scope.
  decider.join();
}

// What the time limit waits on: progress towards a verdict, not any stream moving.
TEST(ValidationStreamTracker, ProgressIsMovementTowardsAVerdict) {
  ValidationStreamTracker tracker;
  std::uint64_t before = tracker.progress();
  // Compares with the previous check, not with the start, and then moves the mark. Each
  // expectation below therefore covers only the calls made since the one before it.
  const auto moved = [&] {
    const bool changed = tracker.progress() != before;
    before = tracker.progress();
    return changed;
  };
  tracker.recordVideoTimestamp(0.0);
  EXPECT_TRUE(moved()) << "the first picture";
  tracker.recordVideoTimestamp(4.0);
  EXPECT_TRUE(moved()) << "a later picture of a span still short";
  // Lies inside the span 0 to 4 already seen, so it widens nothing.
  tracker.recordVideoTimestamp(3.0);
  EXPECT_FALSE(moved()) << "an earlier picture";
  tracker.recordVideoTimestamp(10.0);
  EXPECT_TRUE(moved()) << "the picture that completes the span";
  // The span is complete at 10, so further pictures bring no verdict closer; counting them would
  // let a silent sound stream put off the time limit.
  tracker.recordVideoTimestamp(11.0);
  EXPECT_FALSE(moved()) << "pictures beyond the span, while the sound gives nothing";
  tracker.recordAudioTimestamp(0.5);
  EXPECT_TRUE(moved()) << "the first sound";
  tracker.recordAudioTimestamp(2.5);
  EXPECT_TRUE(moved()) << "later sound of a span still short";
  tracker.audioEnded();
  EXPECT_TRUE(moved()) << "the end of a stream";
}

TEST(ValidationStreamTracker, TimeLimitTexts) {
  struct Case {
    std::vector<double> video;
    std::vector<double> audio;
    std::string text;
  };
  // A stream that gave nothing is reported before a short one: pictures at 1.0 and 2.0 span only
  // one second, but the text names just the absent sound. A single timestamp counts as received,
  // with a span of 0.00.
  const Case cases[] = {
      {{}, {}, "Timeout after 30s: no video frames or audio samples received"},
      {{1.0, 2.0}, {}, "No audio samples received within 30s"},
      {{}, {1.0}, "No video frames received within 30s"},
      {{0.0, 12.0}, {0.0, 2.0}, "Timeout after 30s: audio span 2.00s is below 10.00s"},
      {{0.0, 2.0}, {0.0, 12.0}, "Timeout after 30s: video span 2.00s is below 10.00s"},
      {{0.0, 3.5}, {1.0, 3.0}, "Timeout after 30s: video span 3.50s and audio span 2.00s are below 10.00s"},
      {{4.0}, {4.0}, "Timeout after 30s: video span 0.00s and audio span 0.00s are below 10.00s"},
  };
  for (const auto& c : cases) {
    // Whether the sound stream has ended or is still open changes nothing in the text.
    for (const bool soundEnded : {false, true}) {
      ValidationStreamTracker tracker;
      for (const double t : c.video) tracker.recordVideoTimestamp(t);
      for (const double t : c.audio) tracker.recordAudioTimestamp(t);
      if (soundEnded) tracker.audioEnded();
      EXPECT_EQ(tracker.timeoutMessage(30.0), c.text) << (soundEnded ? "sound stream ended" : "");
    }
  }
  // A file without a sound track is judged on its pictures: the text names only them, and a
  // missing sound is not blamed on it.
  const Case silent[] = {
      {{0.0, 2.0}, {}, "Timeout after 30s: video span 2.00s is below 10.00s"},
      {{}, {}, "No video frames received within 30s"},
  };
  for (const auto& c : silent) {
    ValidationStreamTracker tracker;
    for (const double t : c.video) tracker.recordVideoTimestamp(t);
    tracker.recordNoSoundTrack();
    EXPECT_EQ(tracker.timeoutMessage(30.0), c.text);
  }
}

class ValidationStateFile : public MaintenanceTest {
 protected:
  // The state folder is not created here: write makes it for hand-written files, and in the round
  // trip the save has to make it.
  std::filesystem::path file = home.root() / "state" / "validation-state.json";
  void write(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before a test loads it. Earlier content is replaced.
    std::ofstream(file) << text;
  }
};

TEST_F(ValidationStateFile, RoundTripIsSortedPrivateAndKeepsNonUtf8Paths) {
  // Equals 2023-11-14T22:13:20Z, the text looked for below. It is a whole second because the saved
  // form carries no fraction, and the loaded entries are compared for equality.
  const auto when = Clock::from_time_t(1'700'000'000);
  const std::string oddKey = std::string("/films/caf\xe9.mkv");  // Latin-1 byte: not UTF-8
  ValidationState state;
  // The values are positional: success, error description, media title, validation time and
  // optional virtual path. This key is inserted before the one ending in a.mkv, so the order check
  // below does not merely repeat insertion order.
  state["/films/b.mkv"] = {true, "", "B", when, "/Films/b.mkv"};
  state[oddKey] = {false, "File not found on disk", "", when, std::string("/Films/caf\xe9.mkv")};
  state["/films/a.mkv"] = {false, "Transcoding pipeline error", "A", when, std::nullopt};
  saveValidationState(file, state);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream stream(file);
  const std::string text((std::istreambuf_iterator<char>(stream)), {});
  EXPECT_LT(text.find("\"/films/a.mkv\""), text.find("\"/films/b.mkv\""));
  EXPECT_NE(text.find("\"validatedAt\": \"2023-11-14T22:13:20Z\""), std::string::npos);
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(file.parent_path()), {}, [](const auto&) { return true; }),
            1);  // no temporary file left behind

  auto loaded = loadValidationState(file);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded.at("/films/b.mkv"), state.at("/films/b.mkv"));
  EXPECT_EQ(loaded.at("/films/a.mkv"), state.at("/films/a.mkv"));
  // The key has to come back byte for byte, although JSON text cannot hold the lone byte directly.
  ASSERT_TRUE(loaded.contains(oddKey));
  EXPECT_EQ(loaded.at(oddKey).errorDescription, "File not found on disk");
}

TEST_F(ValidationStateFile, MalformedFileGivesAnEmptyStateAndStays) {
  // In turn: an entry without mediaTitle, an entry whose date cannot be read, and text that is not
  // JSON. One bad entry is enough to give an empty state.
  const std::string cases[] = {
      R"({"/a.mkv": {"success": true, "errorDescription": "", "validatedAt": "2024-01-02T03:04:05Z"}})",
      R"({"/a.mkv": {"success": true, "errorDescription": "", "mediaTitle": "", "validatedAt": "yesterday"}})",
      "not json",
  };
  for (const auto& text : cases) {
    log.clear();
    write(text);
    EXPECT_TRUE(loadValidationState(file).empty()) << text;
    EXPECT_TRUE(log.contains("Failed to load validation state, starting fresh: ")) << text;
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  // A file that does not exist also gives an empty state, but without the warning. The log is
  // cleared first because the cases above have already written that message.
  std::filesystem::remove(file);
  log.clear();
  EXPECT_TRUE(loadValidationState(file).empty());
  EXPECT_FALSE(log.contains("Failed to load validation state"));
}

TEST_F(ValidationStateFile, ValidatedAtReadsTheInternetDateTimeFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> epochSeconds;  // absent: the file is refused
  };
  // An offset is subtracted to get UTC: 00:13:20 at +02:00 is 22:13:20 the day before, and
  // 17:43:20 at -04:30 is 22:13:20 the same day. Refused are days and hours that do not exist, an
  // absent offset or one without its colon, a one-digit month, and trailing text.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000},
      {"2023-11-15T00:13:20+02:00", 1'700'000'000},
      {"2023-11-14T17:43:20-04:30", 1'700'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day: not rolled over into March
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-1-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    // Everything around the date is a valid entry, so a refusal can only come from the date.
    write(R"({"/a.mkv": {"success": true, "errorDescription": "", "mediaTitle": "", "validatedAt": ")" + c.text +
          R"("}})");
    const auto loaded = loadValidationState(file);
    if (!c.epochSeconds) {
      EXPECT_TRUE(loaded.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(loaded.size(), 1u) << c.text;
    EXPECT_EQ(loaded.at("/a.mkv").validatedAt, Clock::from_time_t(*c.epochSeconds)) << c.text;
  }
}

TEST_F(ValidationStateFile, KeysAndOptionalPathAreReadAsWritten) {
  struct Case {
    std::string json;
    std::string key;
    std::optional<std::string> virtualPath;
  };
  // The fields every case shares, so that the cases differ only in their key and virtualPath.
  const std::string entry = R"("success": false, "errorDescription": "E", "mediaTitle": "", )"
                            R"("validatedAt": "2024-01-02T03:04:05Z")";
  // A null virtualPath and an absent one both load as no value. After the hex: prefix each pair of
  // digits is one byte, so 2f61 becomes /a; zz is not hexadecimal, and that key is kept literally
  // instead of the file being refused.
  const Case cases[] = {
      {R"({"/a.mkv": {)" + entry + R"(, "virtualPath": null}})", "/a.mkv", std::nullopt},
      {R"({"/a.mkv": {)" + entry + R"(, "virtualPath": "/Films/a.mkv"}})", "/a.mkv", "/Films/a.mkv"},
      {R"({"hex:zz": {)" + entry + "}}", "hex:zz", std::nullopt},  // not one of our encoded keys
      {R"({"hex:2f61": {)" + entry + "}}", "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.json);
    const auto loaded = loadValidationState(file);
    ASSERT_EQ(loaded.size(), 1u) << c.json;
    ASSERT_TRUE(loaded.contains(c.key)) << c.json;
    EXPECT_EQ(loaded.at(c.key).virtualPath, c.virtualPath) << c.json;
  }
}

}  // namespace
}  // namespace marquelle::testing
