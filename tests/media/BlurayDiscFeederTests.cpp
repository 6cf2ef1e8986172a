/*
 * Runs the disc feeding loop against a generated disc, with a recorder standing where the
 * transcoder would be. runBlurayFeeding() opens the disc, selects the title, seeks if an offset is
 * given, then reads chunks and hands each to the recorder's push callback. The number that
 * callback returns steers the loop: 0 accepts the chunk, -2 means flushing, -3 means end of
 * stream, and -5 serves as an error. The tests compare the recorded chunks, times, failures and
 * log lines with what the disc holds. The cancel flag is shared by the runs within a test, so
 * their order matters once it is set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/BlurayDiscFeeder.h"
#include "media/BlurayDiscReader.h"
#include "support/BlurayFixtures.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

const AppLogger kLogger("BDMVSession[FEEDTEST]");

// Records what the feeding task does to its transcoder; `answer` decides each push's flow.
struct RecordingTarget {
  std::vector<std::string> chunks;
  std::vector<double> times;
  int pushCalls = 0;
  int endOfStream = 0;
  std::vector<std::string> failures;
  bool stopped = false;
  std::optional<double> preScanAudio;
  std::optional<double> domainOffset;
  // Receives the call number counted from 1 and accepts every chunk unless a test replaces it.
  std::function<std::int32_t(int call)> answer = [](int) { return 0; };

  // The callbacks capture this, so the recorder must stay in place and outlive the feeding run
  // that uses them.
  BlurayFeedTarget target() {
    BlurayFeedTarget t;
    t.push = [this](std::string_view chunk, double pts) {
      // Refused pushes count in pushCalls but leave no entry in chunks or times, so the two counts
      // differ by the number of refusals.
      const std::int32_t flow = answer(++pushCalls);
      if (flow == 0) {
        // The chunk arrives as a view, so its bytes are copied here to be compared after the run.
        chunks.emplace_back(chunk);
        times.push_back(pts);
      }
      return flow;
    };
    t.signalEndOfStream = [this] { ++endOfStream; };
    t.fail = [this](const std::string& message) { failures.push_back(message); };
    t.isStoppedOrFailed = [this] { return stopped; };
    t.preScan.setPreScanPTS = [this](double audio, std::optional<double>) { preScanAudio = audio; };
    t.preScan.setStreamDomainOffset = [this](double offset) { domainOffset = offset; };
    t.preScan.setPreIDRVideoGap = [](double) {};
    return t;
  }
};

struct MainTitle {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;
};

// Finds playlist 1 and the size its stream should have. It throws instead of using ASSERT macros,
// because those work only in functions that return void.
MainTitle mainTitle() {
  auto reader = BlurayDiscReader::open(testing::blurayDiscFixture().string());
  if (!reader) throw std::runtime_error("the generated disc did not open");
  for (const auto& title : reader->getTitles(120)) {
    if (title.playlist != 1) continue;
    MainTitle main{title.index, 0};
    // Each packet takes 192 bytes on disc. The count is widened first so that the product is
    // computed in 64 bits.
    for (const auto& clip : title.clips) main.bytes += std::uint64_t{clip.packetCount} * 192;
    return main;
  }
  throw std::runtime_error("no main title");
}

BlurayFeedingParameters parameters(std::uint32_t title, double offset = 0) {
  BlurayFeedingParameters p;
  p.sessionID = "FEEDTEST-0000";
  p.discPath = testing::blurayDiscFixture().string();
  p.titleIndex = title;
  p.startOffset = offset;
  p.videoCodecName = "h264";
  p.videoPID = testing::kBlurayFixtureVideoPID;
  p.audioPID = testing::kBlurayFixtureAudioPID;
  return p;
}

TEST(BlurayDiscFeeder, FeedsTheWholeTitleFromItsStartThenSignalsTheEnd) {
  testing::LogCapture logs;
  const MainTitle main = mainTitle();
  RecordingTarget recorder;
  std::atomic<bool> cancelled{false};
  runBlurayFeeding(parameters(main.index), recorder.target(), cancelled, kLogger);

  EXPECT_TRUE(recorder.failures.empty());
  EXPECT_EQ(recorder.endOfStream, 1);
  std::uint64_t total = 0;
  for (const auto& chunk : recorder.chunks) {
    // 61440 is 320 packets of 192 bytes, so a full chunk ends on a packet boundary.
    EXPECT_LE(chunk.size(), 61440u);
    total += chunk.size();
  }
  EXPECT_EQ(total, main.bytes);
  // At least four chunks must have gone through, or the missing log line for chunk 4 below would
  // prove nothing.
  ASSERT_GE(recorder.times.size(), 4u);
  EXPECT_TRUE(std::is_sorted(recorder.times.begin(), recorder.times.end()));
  EXPECT_LT(recorder.times.front(), 2.0);
  EXPECT_GT(recorder.times.back(), 120.0);
  EXPECT_FALSE(recorder.preScanAudio) << "no pre-scan without an offset";
  EXPECT_FALSE(logs.contains("BDMV seek applied"));
  EXPECT_TRUE(logs.contains("BDMV feed chunk #1: pushed 61440 bytes to appsrc (readerTime="));
  EXPECT_TRUE(logs.contains("BDMV feed chunk #3: pushed"));
  EXPECT_FALSE(logs.contains("BDMV feed chunk #4:"));
  EXPECT_TRUE(logs.contains("End of BDMV stream signaled to appsrc"));
}

TEST(BlurayDiscFeeder, AResumedStartPreScansThenStreamsFromTheSameSeekPoint) {
  testing::LogCapture logs;
  const MainTitle main = mainTitle();
  RecordingTarget recorder;
  recorder.answer = [](int call) { return call <= 2 ? 0 : -3; };  // the pipeline ends after two chunks
  std::atomic<bool> cancelled{false};
  runBlurayFeeding(parameters(main.index, 70.0), recorder.target(), cancelled, kLogger);

  EXPECT_TRUE(recorder.failures.empty());
  EXPECT_EQ(recorder.endOfStream, 0) << "an end-of-stream answer is not signalled back";
  EXPECT_TRUE(logs.contains("BDMV appsrc push reported EOS after 2 chunks"));
  EXPECT_TRUE(logs.contains("BDMV seek applied: requested=70.000s, tellTime="));
  EXPECT_TRUE(logs.contains("M2TS PES PTS DIAGNOSTIC SUMMARY"));
  ASSERT_TRUE(recorder.preScanAudio);
  // Both optionals are asserted before use, since reading an empty one is undefined.
  ASSERT_TRUE(recorder.domainOffset);
  EXPECT_NEAR(*recorder.domainOffset, 0.0, 0.5);

  // Streaming starts where a fresh seek to the offset starts, not where the pre-scan stopped.
  auto reader = BlurayDiscReader::open(testing::blurayDiscFixture().string());
  ASSERT_TRUE(reader);
  (void)reader->getTitles(120);
  ASSERT_TRUE(reader->selectTitle(main.index));
  ASSERT_GE(reader->seek(70.0), 0);
  ASSERT_EQ(recorder.chunks.size(), 2u);
  // This read also moves the reader on by one chunk, so it must come before the tellTime() call
  // below, which is compared with the time recorded for the first push.
  EXPECT_EQ(recorder.chunks[0], reader->read(61440));
  // Each chunk goes with the reader's time after reading it.
  EXPECT_DOUBLE_EQ(recorder.times[0], static_cast<double>(reader->tellTime()) / 90000.0);
  // A seek may land a little before the requested 70 s, so the bound leaves room below it.
  EXPECT_GT(recorder.times[0], 69.0);
}

TEST(BlurayDiscFeeder, ReportsFailuresWithTheirTexts) {
  const MainTitle main = mainTitle();
  std::atomic<bool> cancelled{false};
  struct Case {
    std::string name;
    BlurayFeedingParameters parameters;
    // A null answer leaves the recorder's default in place; those cases fail before the first
    // push.
    std::function<std::int32_t(int)> answer;
    std::string expected;
  };
  BlurayFeedingParameters missingDisc = parameters(main.index);
  missingDisc.discPath = "/nonexistent/Disc";
  const std::vector<Case> cases{
      {"unopenable disc", missingDisc, nullptr, "Failed to open BlurayDiscReader at: /nonexistent/Disc"},
      {"title outside the list", parameters(7), nullptr, "Failed to select title 7"},
      {"offset beyond the disc clock", parameters(main.index, 1e12), nullptr,
       "Failed to seek Blu-ray title " + std::to_string(main.index) + " to 1000000000000.000s"},
      {"push error", parameters(main.index), [](int) { return -5; },
       "appsrc push failed for BDMV session FEEDTEST-0000: flow=-5 chunk=1 bytes=61440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTarget recorder;
    if (c.answer) recorder.answer = c.answer;
    runBlurayFeeding(c.parameters, recorder.target(), cancelled, kLogger);
    EXPECT_EQ(recorder.failures, std::vector<std::string>{c.expected});
    EXPECT_EQ(recorder.endOfStream, 0);
    // Also holds for the push error, because the recorder keeps only accepted chunks.
    EXPECT_TRUE(recorder.chunks.empty());
  }
}

TEST(BlurayDiscFeeder, RetriesFlushingAnswersUpToTheLimit) {
  testing::LogCapture logs;
  const MainTitle main = mainTitle();
  std::atomic<bool> cancelled{false};
  BlurayFeedingParameters p = parameters(main.index);
  p.flushingLimit = 5;

  // Four flushing answers, then the pipeline takes data again: the counter starts over.
  RecordingTarget recovering;
  // Calls 2 to 5 and 7 to 10 are refused, two runs of four with call 6 accepted between them. If
  // call 6 did not reset the counter, call 7 would be the fifth refusal and end the session.
  recovering.answer = [](int call) { return (call >= 2 && call <= 5) || (call >= 7 && call <= 10) ? -2 : 0; };
  runBlurayFeeding(p, recovering.target(), cancelled, kLogger);
  EXPECT_TRUE(recovering.failures.empty());
  EXPECT_EQ(recovering.endOfStream, 1);
  std::uint64_t total = 0;
  for (const auto& chunk : recovering.chunks) total += chunk.size();
  // Eight refusals lose eight full chunks, 491520 bytes, because a refused chunk is not offered
  // again.
  EXPECT_EQ(total + 8u * 61440u, main.bytes) << "each flushing answer drops its chunk";
  EXPECT_TRUE(logs.contains("BDMV appsrc push returned flushing flow=-2 (consecutive=3); retrying"));
  EXPECT_FALSE(logs.contains("(consecutive=4); retrying")) << "only the first three of a run are logged";

  // Five in a row: the session fails, unless it has stopped already.
  RecordingTarget stuck;
  stuck.answer = [](int) { return -2; };
  runBlurayFeeding(p, stuck.target(), cancelled, kLogger);
  // The text says chunk=1 after five pushes, so the chunk number does not advance on a flushing
  // answer.
  EXPECT_EQ(stuck.failures,
            std::vector<std::string>{"BDMV appsrc remained in flushing state for too long (consecutive=5, chunk=1)"});
  EXPECT_EQ(stuck.pushCalls, 5);

  // A stopped session's flushing answer is the stop itself: the feeding ends at it, quietly.
  testing::LogCapture stopLogs;
  RecordingTarget stopped;
  // The flag is set before the run starts, yet one push is still made: it takes effect when the
  // flushing answer arrives.
  stopped.stopped = true;
  stopped.answer = [](int) { return -2; };
  runBlurayFeeding(p, stopped.target(), cancelled, kLogger);
  EXPECT_TRUE(stopped.failures.empty());
  EXPECT_EQ(stopped.pushCalls, 1);

  // So is the flushing answer to the push under way when the session is cancelled (its stop).
  RecordingTarget cancelledDuringPush;
  // Here stopped stays false, so the cancel flag alone has to silence the answer. It remains set
  // afterwards, so a later run in this test would push nothing.
  cancelledDuringPush.answer = [&cancelled](int call) {
    if (call < 3) return 0;
    cancelled = true;
    return -2;
  };
  runBlurayFeeding(p, cancelledDuringPush.target(), cancelled, kLogger);
  EXPECT_TRUE(cancelledDuringPush.failures.empty());
  EXPECT_EQ(cancelledDuringPush.pushCalls, 3);
  EXPECT_EQ(cancelledDuringPush.endOfStream, 0);
  // Looks only at stopLogs, since the earlier runs did log retries.
  EXPECT_FALSE(stopLogs.contains("retrying"));
}

TEST(BlurayDiscFeeder, StopsQuietlyWhenCancelledAndWarnsAboutABlockedPush) {
  testing::LogCapture logs;
  const MainTitle main = mainTitle();
  std::atomic<bool> cancelled{false};
  RecordingTarget recorder;
  // The first push sleeps long enough to trigger the warning. The second sets the flag but still
  // accepts its chunk, so the loop has to notice the flag itself before a third push.
  recorder.answer = [&cancelled](int call) {
    if (call == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (call == 2) cancelled = true;
    return 0;
  };
  runBlurayFeeding(parameters(main.index), recorder.target(), cancelled, kLogger);
  EXPECT_EQ(recorder.pushCalls, 2);
  EXPECT_TRUE(recorder.failures.empty());
  EXPECT_EQ(recorder.endOfStream, 0);
  // The sleep lasts at least 1.1 s and may run slightly over, so only the leading digits are
  // matched here and the rest of the line is matched separately.
  EXPECT_TRUE(logs.contains("BDMV appsrc push blocked for 1.1"));
  EXPECT_TRUE(logs.contains("s (chunk=1, bytes=61440)"));

  // Cancelled before anything is read: nothing is pushed.
  RecordingTarget early;
  // The flag is still set from the run above.
  runBlurayFeeding(parameters(main.index), early.target(), cancelled, kLogger);
  EXPECT_EQ(early.pushCalls, 0);
  EXPECT_TRUE(early.failures.empty());
}

}  // namespace
}  // namespace marquelle
