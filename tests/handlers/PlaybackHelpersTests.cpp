/*
 * Tests three helpers: the parser for disc paths, the send statistics, and the reader that lets a
 * coroutine consume a stream filled by another thread. The parser and statistics tests are plain
 * calls with exact expected values. The reader tests spawn the consumer on an event loop that runs
 * in the test thread, while a second thread produces or cancels. There the coroutine must be
 * spawned before the loop is run, as a loop without work returns at once.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/AsyncStreamReader.h"
#include "media/BDMVPath.h"
#include "handlers/PlaybackSendStatistics.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;

// The marker is matched with its case and must be followed by nothing or by a complete title
// number; other trailing text rejects the whole path instead of falling back to the disc.
TEST(BDMVPathTest, AcceptsDiscPathsAndTitleNumbersOnly) {
  struct Case {
    std::string path;
    // An empty outer value means the path is refused. An accepted path without a title number has
    // an empty inner value, which differs from title 0.
    std::optional<BDMVPathInfo> expected;
  };
  const std::vector<Case> cases = {
      {"/Movies/Disc#bdmv", BDMVPathInfo{"/Movies/Disc", std::nullopt}},
      {"/Movies/Disc#bdmv:title3", BDMVPathInfo{"/Movies/Disc", 3u}},
      {"/Movies/Disc#bdmv:title4294967295", BDMVPathInfo{"/Movies/Disc", 4294967295u}},
      // The last marker decides.
      {"/A#bdmv/B#bdmv:title1", BDMVPathInfo{"/A#bdmv/B", 1u}},
      {"/Movies/Disc#bdmv:title4294967296", std::nullopt},  // does not fit 32 bits
      {"/Movies/Disc#bdmv:title", std::nullopt},
      // One optional sign: a plus sign is read past, a minus sign only with a zero value.
      {"/Movies/Disc#bdmv:title+3", BDMVPathInfo{"/Movies/Disc", 3u}},
      {"/Movies/Disc#bdmv:title-0", BDMVPathInfo{"/Movies/Disc", 0u}},
      {"/Movies/Disc#bdmv:title-1", std::nullopt},
      {"/Movies/Disc#bdmv:title+", std::nullopt},
      {"/Movies/Disc#bdmv:title++3", std::nullopt},
      {"/Movies/Disc#bdmv:title+-3", std::nullopt},
      {"/Movies/Disc#bdmv:title3a", std::nullopt},
      {"/Movies/Disc#bdmv:chapter3", std::nullopt},
      {"/Movies/Disc#BDMV", std::nullopt},
      {"/Movies/Disc#bdmvx", std::nullopt},
      {"/Movies/film.mkv", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBDMVPath(c.path), c.expected) << c.path;
}

// Which sends are logged, whether the lag is measured, and the line's exact form.
TEST(PlaybackSendStatisticsTest, LogsFirstHundredthAndSlowSendsAndSamplesLagEveryTwentyFifth) {
  // The prefix ends in a blank because the session tags follow it directly in the logged line.
  PlaybackSendStatistics stats("stream_event=video_frame_send_metrics ", "lagFrames");
  std::vector<std::pair<std::uint64_t, std::string>> logged;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    const std::uint64_t sequence = n - 1;
    // Asked before the send is recorded, as the answer decides whether a produced count is passed
    // in. It is true for sends 1, 25, 50, 75 and 100.
    const bool sampled = stats.nextSendSamplesLag();
    EXPECT_EQ(sampled, n == 1 || n % 25 == 0) << n;
    // The session is 3 items ahead of what is being sent.
    const std::optional<std::uint64_t> produced = sampled ? std::optional<std::uint64_t>(sequence + 4) : std::nullopt;
    // Send 60 is no multiple of 25, so it is logged for its slowness alone and carries no lag
    // sample.
    const double latency = n == 60 ? 80.0 : 2.0;  // one slow send
    if (auto line = stats.record(latency, sequence, produced, "sessionID=S clientID=C")) logged.emplace_back(n, *line);
  }
  // The lag is the produced count minus the sequence minus one. For the first send that is 4 - 0 -
  // 1 = 3, and the maximum stays at 3 through the unsampled sends.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].first, 1u);
  EXPECT_EQ(logged[0].second,
            "stream_event=video_frame_send_metrics sessionID=S clientID=C count=1 latencyMs=2.00 avgMs=2.00 "
            "ewmaMs=2.00 maxMs=2.00 lagFrames=3 lagFramesMax=3");
  // A slow send that is not sampled shows lag 0.
  EXPECT_EQ(logged[1].first, 60u);
  EXPECT_NE(logged[1].second.find("latencyMs=80.00"), std::string::npos);
  EXPECT_NE(logged[1].second.find("lagFrames=0 lagFramesMax=3"), std::string::npos);
  EXPECT_EQ(logged[2].first, 100u);
  EXPECT_NE(logged[2].second.find("count=100 "), std::string::npos);
  EXPECT_NE(logged[2].second.find("maxMs=80.00 lagFrames=3"), std::string::npos);
  EXPECT_EQ(stats.count(), 100u);
  // 99 sends of 2 ms and one of 80 ms add up to 278 ms.
  EXPECT_DOUBLE_EQ(stats.latencySumMs(), 99 * 2.0 + 80.0);
}

TEST(PlaybackSendStatisticsTest, SmoothsLatencyAndNeverReportsNegativeLag) {
  PlaybackSendStatistics stats("stream_event=video_audio_send_metrics ", "lagPackets");
  // The counter has not moved past the item: no lag, not a wrapped-around huge number.
  auto first = stats.record(10.0, 7, std::uint64_t{5}, "t");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("lagPackets=0 lagPacketsMax=0"), std::string::npos);
  stats.record(20.0, 8, std::nullopt, "t");
  // The first latency seeds the average; the second then counts for a tenth: 0.1 * 20 + 0.9 * 10 =
  // 11 ms.
  EXPECT_DOUBLE_EQ(stats.smoothedMs(), 0.1 * 20.0 + 0.9 * 10.0);
  EXPECT_DOUBLE_EQ(stats.latencyMaxMs(), 20.0);
}

// A consumer coroutine takes everything a producer thread yields, in order, and sees the end.
TEST(AsyncStreamReaderTest, DeliversAllItemsFromAnotherThreadAndThenTheEnd) {
  asio::io_context io;
  // The producer ignores what yield reports, so the test relies on a stream without a limit to
  // hold up to 20000 waiting items.
  auto stream = std::make_shared<BoundedStream<int>>(BoundedStream<int>::kUnbounded);
  auto reader = AsyncStreamReader<int>::create(io.get_executor(), stream);
  constexpr int kCount = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      stream->yield(i);
      // Gives up the time slice now and then, so that producer and consumer have a chance to
      // interleave.
      if (i % 1000 == 0) std::this_thread::yield();
    }
    stream->finish();
  });
  auto result = asio::co_spawn(
      io,
      [reader]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          auto next = reader->next();
          std::optional<int> item = co_await std::move(next);
          // An empty item is the end of the stream, which comes after the producer has called
          // finish.
          if (!item) break;
          got.push_back(*item);
        }
        co_return got;
      },
      asio::use_future);
  // Runs the consumer in this thread and returns once the coroutine has ended, so the future is
  // ready when it is read below.
  io.run();
  producer.join();
  const std::vector<int> got = result.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

// Nothing is put into the stream before the cancel, so an ending wait must come from the cancel
// and not from an item.
TEST(AsyncStreamReaderTest, CancelEndsAPendingWaitAndFinishStopsTheProducer) {
  asio::io_context io;
  auto stream = std::make_shared<BoundedStream<int>>(4);
  auto reader = AsyncStreamReader<int>::create(io.get_executor(), stream);
  auto result = asio::co_spawn(
      io,
      [reader]() -> asio::awaitable<bool> {
        auto next = reader->next();
        std::optional<int> item = co_await std::move(next);
        co_return item.has_value();
      },
      asio::use_future);
  std::thread canceller([&] {
    // The pause gives the consumer time to start waiting, so that the cancel meets a pending wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader->cancel();
  });
  io.run();
  canceller.join();
  EXPECT_FALSE(result.get());
  reader->finish();
  // Once the reader is finished, yield reports that the stream has ended, which is how a producer
  // learns to stop.
  EXPECT_EQ(stream->yield(1).outcome, YieldOutcome::terminated);
}

}  // namespace
}  // namespace marquelle
