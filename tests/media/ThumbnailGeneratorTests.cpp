#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerThumbnailGenerator.h"
#include "media/ThumbnailGenerationQueue.h"
#include "support/DecodedMedia.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"
#include "support/LogCapture.h"
#include "support/SourceClips.h"
#include "support/StallingFileSource.h"
#include "support/TempHome.h"
#include "support/TricklingFile.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
namespace fixtures = marquelle::testing;
using namespace std::chrono_literals;

// Ten seconds of 320x240 video with a key frame every second.
std::string tenSecondClip() {
  return fixtures::mediaFixture("thumbs.mkv", fixtures::videoTestSource(10.0, 320, 240, 10) +
                                                  " ! x264enc key-int-max=10 speed-preset=ultrafast ! h264parse ! "
                                                  "matroskamux")
      .string();
}

bool isJpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Width and height from the first start-of-frame marker of a JPEG.
std::pair<int, int> jpegSize(const std::string& bytes) {
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    if (byte(i) != 0xFF) return {0, 0};
    const unsigned marker = byte(i + 1);
    const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
    if (marker >= 0xC0 && marker <= 0xC2) return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
    i += 2 + length;
  }
  return {0, 0};
}

class ThumbnailGeneratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  GStreamerThumbnailGenerator generator;
};

TEST_F(ThumbnailGeneratorTest, SingleImageFitsTheBoundsAndNeverUpscales) {
  const std::string clip = tenSecondClip();
  const std::string small = generator.generateThumbnail(clip, 3.0, 160, 160, 70);
  ASSERT_TRUE(isJpeg(small));
  EXPECT_EQ(jpegSize(small), std::make_pair(160, 120));
  // Bounds beyond the limit are clamped, and a picture smaller than the bounds keeps its size.
  const std::string large = generator.generateThumbnail(clip, 3.0, 100000, 100000, 500);
  EXPECT_EQ(jpegSize(large), std::make_pair(320, 240));
  // Zero and negative bounds are clamped to one pixel rather than failing.
  EXPECT_TRUE(isJpeg(generator.generateThumbnail(clip, -4.0, 0, -5, -1)));
}

TEST_F(ThumbnailGeneratorTest, SingleImageFailures) {
  const std::string clip = tenSecondClip();
  try {
    generator.generateThumbnail("/nonexistent/file.mkv", 1, 64, 64, 50);
    FAIL();
  } catch (const GStreamerThumbnailError& error) {
    EXPECT_STREQ(error.what(), "Media file not found: /nonexistent/file.mkv");
  }
  EXPECT_THROW(generator.generateThumbnail(clip, std::nan(""), 64, 64, 50), GStreamerThumbnailError);
  const std::string notMedia = fixtures::byteFixture("not-media.mkv", "just some text, no video here").string();
  EXPECT_THROW(generator.generateThumbnail(notMedia, 1, 64, 64, 50), GStreamerThumbnailError);
}

// A pipeline that refuses PAUSED outright fails with the fixed text, single and batch alike; the
// bus's own error only goes to the log. A folder exists but cannot be read as a file.
TEST_F(ThumbnailGeneratorTest, RefusedPausedStateFailsWithTheFixedText) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  const std::string expected = "Failed to create GStreamer pipeline: Failed to set pipeline to PAUSED";
  try {
    generator.generateThumbnail(folder, 1, 64, 64, 50);
    FAIL();
  } catch (const GStreamerThumbnailError& error) {
    EXPECT_EQ(error.what(), expected);
  }
  const std::vector<double> offsets{1.0};
  try {
    generator.generateBatchThumbnails(folder, offsets, 64, 64, 50, [](double, std::string) { return true; });
    FAIL();
  } catch (const GStreamerThumbnailError& error) {
    EXPECT_EQ(error.what(), expected);
  }
}

// A transport stream seeks to a byte position, not to a key frame: a frame asked for between key
// frames must still be a whole picture (here all blue), never the grey of missing references.
TEST_F(ThumbnailGeneratorTest, FramesBetweenKeyFramesOfATransportStreamAreWholePictures) {
  const std::string clip =
      fixtures::mediaFixture("thumbs-blue.m2ts", fixtures::videoTestSource(6.0, 160, 90, 24, "blue") +
                                                     " ! x264enc speed-preset=ultrafast tune=zerolatency bframes=0 "
                                                     "key-int-max=48 ! h264parse ! mpegtsmux m2ts-mode=true")
          .string();
  const auto isBlue = [](const std::string& jpeg) {
    const std::optional<fixtures::AverageColour> colour = fixtures::jpegPictureColour(jpeg);
    return colour && colour->blue > 200 && colour->red < 60 && colour->green < 60;
  };
  const std::vector<double> offsets = {1.5, 3.7, 4.9};
  for (const double offset : offsets) {
    EXPECT_TRUE(isBlue(generator.generateThumbnail(clip, offset, 80, 60, 70))) << offset;
  }
  std::vector<double> made;
  generator.generateBatchThumbnails(clip, offsets, 80, 60, 70, [&](double offset, std::string jpeg) {
    EXPECT_TRUE(isBlue(jpeg)) << offset;
    made.push_back(offset);
    return true;
  });
  EXPECT_EQ(made, offsets);
}

TEST_F(ThumbnailGeneratorTest, BatchAnswersInTheOrderGivenAndStopsAfterThreeFailures) {
  const std::string clip = tenSecondClip();
  std::vector<double> seen;
  const std::vector<double> offsets{7, 1, 4, 4};
  generator.generateBatchThumbnails(clip, offsets, 96, 96, 60, [&](double offset, std::string jpeg) {
    EXPECT_TRUE(isJpeg(jpeg));
    seen.push_back(offset);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<double>{7, 1, 4, 4}));

  // A consumer that stops ends the batch.
  seen.clear();
  generator.generateBatchThumbnails(clip, offsets, 96, 96, 60, [&](double offset, std::string) {
    seen.push_back(offset);
    return false;
  });
  EXPECT_EQ(seen.size(), 1u);

  // An empty list builds nothing; a missing file still fails.
  generator.generateBatchThumbnails(clip, {}, 96, 96, 60, [](double, std::string) { return true; });
  EXPECT_THROW(generator.generateBatchThumbnails("/nonexistent.mkv", {}, 96, 96, 60,
                                                 [](double, std::string) { return true; }),
               GStreamerThumbnailError);

  // Offsets that are no number fail where they stand; the usable ones are still answered, until
  // three failures come in a row.
  seen.clear();
  const double nan = std::nan("");
  const std::vector<double> unusable{nan, 2, nan, nan, nan};
  generator.generateBatchThumbnails(clip, unusable, 96, 96, 60, [&](double offset, std::string) {
    seen.push_back(offset);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<double>{2}));
}

// A batch whose first preroll stalls (the file's reads stop for a while, as a sleeping share's do):
// that item fails alone, and the batch goes on with the next ones once the reads come back.
TEST_F(ThumbnailGeneratorTest, ABatchWhoseFirstPrerollStallsFailsThatItemAloneAndGoesOn) {
  fixtures::StallingFileSource::install();
  const fixtures::TempHome home;
  const std::filesystem::path film = home.root() / "stalling.mkv";
  std::filesystem::copy_file(tenSecondClip(), film);
  fixtures::StallingFileSource::stall(film.string());
  const fixtures::SteppedClock clock;
  GStreamerThumbnailGenerator::Waits waits;
  waits.preroll = ProgressLimits::hangAfter(3s, clock.clock());
  waits.frame = ProgressLimits::hangAfter(2s, clock.clock());
  const GStreamerThumbnailGenerator stalling(waits);
  const fixtures::LogCapture log;
  std::vector<double> seen;
  const std::vector<double> offsets{1, 4, 7};
  auto batch = std::async(std::launch::async, [&] {
    stalling.generateBatchThumbnails(film.string(), offsets, 96, 96, 60, [&](double offset, std::string jpeg) {
      EXPECT_TRUE(isJpeg(jpeg));
      seen.push_back(offset);
      return true;
    });
  });
  // The clock moves only while a read waits on the stalled file, until the preroll is given up.
  EXPECT_TRUE(fixtures::eventually([&] {
    if (log.contains("The pipeline did not preroll")) return true;
    if (fixtures::StallingFileSource::readerWaiting(film.string())) clock.advance(1s);
    return false;
  }));
  EXPECT_TRUE(fixtures::eventually([&] { return log.contains("No frame extracted at offset 1.0s in batch"); }));
  fixtures::StallingFileSource::release(film.string());
  EXPECT_NO_THROW(batch.get());
  EXPECT_EQ(seen, (std::vector<double>{4, 7}));
}

// Films as users keep them, in codecs some of which can be decoded straight at a smaller size:
// every still is whole, the right colour and fitted into the bounds, at full size or shrunk.
TEST_F(ThumbnailGeneratorTest, StillsOfTheUsualCodecsAreWholeAtAnyBounds) {
  struct Case {
    std::string name;
    std::string encoder;
    std::string muxer;
  };
  const Case cases[] = {
      {"still-h264.mkv", "x264enc key-int-max=25 speed-preset=ultrafast bframes=2 ! h264parse", "matroskamux"},
      {"still-mpeg2.ts", "mpeg2enc format=3 ! mpegvideoparse", "mpegtsmux"},
      {"still-mpeg4.avi", "avenc_mpeg4 bitrate=4000000 gop-size=25 ! mpeg4videoparse", "avimux"},
      {"still-mjpeg.avi", "jpegenc", "avimux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string film =
        fixtures::mediaFixture(c.name, fixtures::videoTestSource(3.0, 640, 480, 25, "red") + " ! " + c.encoder + " ! " +
                                           c.muxer)
            .string();
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{320, 240}, std::pair{200, 200}, std::pair{160, 90}}) {
      const std::string jpeg = generator.generateThumbnail(film, 1.5, width, height, 80);
      const auto [w, h] = jpegSize(jpeg);
      EXPECT_EQ(w, std::min(width, height * 4 / 3)) << width << "x" << height;
      EXPECT_EQ(h, std::min(height, width * 3 / 4)) << width << "x" << height;
      const std::optional<fixtures::AverageColour> colour = fixtures::jpegPictureColour(jpeg);
      ASSERT_TRUE(colour);
      EXPECT_GT(colour->red, 200);
      EXPECT_LT(colour->green, 60);
      EXPECT_LT(colour->blue, 60);
    }
  }
}

// The colour of a still of keyFrameColourFilm.
std::string colourName(const std::string& jpeg) {
  const std::optional<fixtures::AverageColour> colour = fixtures::jpegPictureColour(jpeg);
  if (!colour) return "none";
  if (colour->red > 150 && colour->green < 100 && colour->blue < 100) return "red";
  if (colour->green > 150 && colour->red < 100 && colour->blue < 100) return "green";
  if (colour->blue > 150 && colour->red < 100 && colour->green < 100) return "blue";
  return "other";
}

// A still asked for at a key frame's instant is that key frame's picture, decoded from it, and so
// is one a moment after it; one well before comes from the key frame before (one at most a
// twentieth of a second before counts as the key frame's own: AVI's packed B-frames stamp a key
// frame two frames early). The film changes
// colour at its key frames, so a picture decoded from the group before shows the wrong colour.
TEST_F(ThumbnailGeneratorTest, AStillAtAKeyFrameInstantIsThatKeyFramesPicture) {
  struct Case {
    double offset;
    std::string colour;
  };
  const std::vector<Case> cases = {{2.0, "green"}, {4.0, "blue"}, {6.0, "red"},  {1.8, "red"},
                                   {3.8, "green"}, {2.01, "green"}, {4.02, "blue"}};
  std::vector<double> offsets;
  for (const Case& c : cases) offsets.push_back(c.offset);
  for (const std::string extension : {"mp4", "mkv", "avi"}) {
    SCOPED_TRACE(extension);
    std::string film;
    try {
      film = fixtures::keyFrameColourFilm(extension).string();
    } catch (const fixtures::SourceClipUnavailable& unavailable) {
      GTEST_SKIP() << unavailable.what();
    }
    for (const Case& c : cases) {
      EXPECT_EQ(colourName(generator.generateThumbnail(film, c.offset, 160, 120, 70)), c.colour) << c.offset;
    }
    std::vector<std::string> batch;
    generator.generateBatchThumbnails(film, offsets, 160, 120, 70, [&](double, std::string jpeg) {
      batch.push_back(colourName(jpeg));
      return true;
    });
    ASSERT_EQ(batch.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(batch[i], cases[i].colour) << cases[i].offset;
  }
}

// A JPEG still is full range (JFIF): a film's black is stored as 0 and its white as 255, as every
// viewer and ffmpeg's own frame show them, not the video range's 16 and 235 that would show as
// grey blacks and dull whites. Films as ffmpeg makes them (video range), at standard and high
// definition, single stills and batches.
TEST_F(ThumbnailGeneratorTest, StillsAreFullRangeWithBlackAtZeroAndWhiteAt255) {
  struct Case {
    std::string name;
    std::string size;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"levels-sd.mp4", "320x240", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24"}},
      {"levels-hd.mkv", "1280x720", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24"}},
      {"levels-mpeg4.avi", "320x240", {"-c:v", "mpeg4", "-q:v", "2", "-g", "24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // Black on the left half, white on the right.
    std::vector<std::string> arguments = {
        "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
        "color=c=black:s=" + c.size + ":r=24:d=3,drawbox=x=iw/2:y=0:w=iw/2:h=ih:color=white:t=fill"};
    arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", std::string(fixtures::kProgramOutput)});
    const std::string film = fixtures::programFixture(c.name, arguments).string();
    const auto expectFullRange = [](const std::string& jpeg, const std::string& which) {
      const std::optional<double> black = fixtures::jpegStoredLuma(jpeg, 0.1, 0.2, 0.3, 0.6);
      const std::optional<double> white = fixtures::jpegStoredLuma(jpeg, 0.6, 0.2, 0.3, 0.6);
      ASSERT_TRUE(black && white) << which;
      EXPECT_LE(*black, 2.0) << which;
      EXPECT_GE(*white, 253.0) << which;
    };
    expectFullRange(generator.generateThumbnail(film, 1.0, 320, 320, 85), "single");
    expectFullRange(generator.generateThumbnail(film, 1.0, 1920, 1080, 85), "single at full size");
    const std::vector<double> offsets = {0.5, 2.0};
    int made = 0;
    generator.generateBatchThumbnails(film, offsets, 160, 160, 85, [&](double offset, std::string jpeg) {
      expectFullRange(jpeg, "batch at " + std::to_string(offset));
      ++made;
      return true;
    });
    EXPECT_EQ(made, 2);
  }
}

TEST(ThumbnailGenerationQueue, TurnsGoInArrivalOrderOneAtATime) {
  auto queue = ThumbnailGenerationQueue::create();
  asio::thread_pool pool(4);
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int mostRunning = 0;
  std::atomic<int> ended = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // Counted as ended once its turn has been given back (destroyed after `turn`).
          struct CountsItsEnd {
            std::atomic<int>& count;
            ~CountsItsEnd() { ++count; }
          } countsItsEnd{ended};
          ThumbnailGenerationQueue::Turn turn = co_await queue->waitForTurn();
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
            mostRunning = std::max(mostRunning, ++running);
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
          {
            std::lock_guard lock(mutex);
            --running;
          }
          if (i == 2) throw std::runtime_error("a failed generation still gives the turn back");
        },
        asio::use_future));
    // Each caller asks after the one before it (which may already have had its turn and ended).
    while (static_cast<int>(queue->waiting()) + (queue->isGenerating() ? 1 : 0) + ended.load() < i + 1) {
      std::this_thread::yield();
    }
  }
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i == 2) {
      EXPECT_THROW(done[i].get(), std::runtime_error);
    } else {
      done[i].get();
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(mostRunning, 1);
  EXPECT_FALSE(queue->isGenerating());
  EXPECT_EQ(queue->waiting(), 0u);
}

TEST(ThumbnailGenerationQueue, AWaiterThatTimesOutLeavesTheLineAndTheFullLineRefuses) {
  auto queue = ThumbnailGenerationQueue::create(50ms, 1);
  asio::io_context io;
  auto held = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
  io.run();
  io.restart();
  ThumbnailGenerationQueue::Turn turn = held.get();
  auto late = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
  auto refused = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
  io.run();
  io.restart();
  try {
    refused.get();
    FAIL();
  } catch (const ThumbnailQueueError& error) {
    EXPECT_EQ(error.code(), ThumbnailQueueErrorCode::full);
  }
  try {
    late.get();
    FAIL();
  } catch (const ThumbnailQueueError& error) {
    EXPECT_EQ(error.code(), ThumbnailQueueErrorCode::timedOut);
  }
  EXPECT_EQ(queue->waiting(), 0u);
  turn.release();
  EXPECT_FALSE(queue->isGenerating());
  // The turn is free again for the next caller.
  auto next = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
  io.run();
  EXPECT_TRUE(next.get().held());
}

// A batch lets the single frames that wait have the turn between two of its frames and comes back
// right after them, before a batch that waited and before those who ask later; a given-back turn
// goes to a waiting single frame before a waiting batch; with no single frame waiting the batch
// keeps its turn.
TEST(ThumbnailGenerationQueue, SingleFramesPassBetweenTheFramesOfABatch) {
  auto queue = ThumbnailGenerationQueue::create();
  asio::io_context io;
  const asio::any_io_executor executor = io.get_executor();
  using Kind = ThumbnailGenerationQueue::Kind;
  std::vector<std::string> order;
  std::vector<std::future<void>> done;
  const auto take = [&](std::string name, ThumbnailGenerationQueue::Ticket ticket) {
    done.push_back(asio::co_spawn(
        io,
        [&order, &queue, name, ticket = std::move(ticket)]() mutable -> asio::awaitable<void> {
          ThumbnailGenerationQueue::Turn turn = co_await queue->waitForTurn(std::move(ticket));
          order.push_back(name);
        },
        asio::use_future));
  };

  auto first = asio::co_spawn(io, queue->waitForTurn(queue->reserve(executor, Kind::batch)), asio::use_future);
  io.poll();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ThumbnailGenerationQueue::Turn batch = first.get();
  // Nobody waits: the batch goes on with its turn.
  auto kept = asio::co_spawn(io, queue->letWaitingSinglesPass(std::move(batch)), asio::use_future);
  io.restart();
  io.poll();
  ASSERT_EQ(kept.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  batch = kept.get();
  EXPECT_TRUE(batch.held());
  EXPECT_EQ(queue->waiting(), 0u);

  // Another batch and two single frames wait; the singles pass, the batch comes back before the
  // waiting batch and before a single frame that asks after the hand-over.
  take("other batch", queue->reserve(executor, Kind::batch));
  take("single 1", queue->reserve(executor));
  take("single 2", queue->reserve(executor));
  auto back = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<ThumbnailGenerationQueue::Turn> {
        ThumbnailGenerationQueue::Turn turn = co_await queue->letWaitingSinglesPass(std::move(batch));
        order.push_back("batch");
        co_return turn;
      },
      asio::use_future);
  io.restart();
  io.poll();
  ASSERT_EQ(back.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  batch = back.get();
  take("late single", queue->reserve(executor));
  EXPECT_EQ(order, (std::vector<std::string>{"single 1", "single 2", "batch"}));
  // The batch ends: the late single frame goes before the batch that waited.
  batch.release();
  io.restart();
  io.poll();
  for (auto& future : done) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    future.get();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"single 1", "single 2", "batch", "late single", "other batch"}));
  EXPECT_FALSE(queue->isGenerating());
}

// With several turns, that many callers hold one at once; the next waits until one is given back,
// and the queue is idle (its handler runs once) only when every turn is back.
TEST(ThumbnailGenerationQueue, SeveralTurnsAreHeldAtOnceAndTheNextWaitsForOneBack) {
  constexpr std::size_t kTurns = 3;
  auto queue = ThumbnailGenerationQueue::create(ThumbnailGenerationQueue::kDefaultWaitLimit,
                                                ThumbnailGenerationQueue::kDefaultMaxWaiting, kTurns);
  int idle = 0;
  queue->setIdleHandler([&] { ++idle; });
  asio::io_context io;
  std::vector<ThumbnailGenerationQueue::Turn> held;
  for (std::size_t i = 0; i < kTurns; ++i) {
    auto turn = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
    io.restart();
    io.poll();
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "turn " << i;
    held.push_back(turn.get());
  }
  EXPECT_EQ(queue->generating(), kTurns);
  auto next = asio::co_spawn(io, queue->waitForTurn(), asio::use_future);
  io.restart();
  io.poll();
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(queue->waiting(), 1u);
  held.front().release();
  io.restart();
  io.poll();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  held.front() = next.get();
  EXPECT_EQ(queue->generating(), kTurns);
  EXPECT_EQ(idle, 0);
  for (ThumbnailGenerationQueue::Turn& turn : held) turn.release();
  EXPECT_FALSE(queue->isGenerating());
  EXPECT_EQ(idle, 1);
}

TEST(ThumbnailGenerationQueue, TicketsKeepTheirPlaceAndDroppedTicketsLeaveOrPassTheTurnOn) {
  auto queue = ThumbnailGenerationQueue::create();
  asio::io_context io;
  const asio::any_io_executor executor = io.get_executor();
  std::optional<ThumbnailGenerationQueue::Ticket> first(queue->reserve(executor));
  std::optional<ThumbnailGenerationQueue::Ticket> second(queue->reserve(executor));
  std::optional<ThumbnailGenerationQueue::Ticket> third(queue->reserve(executor));
  EXPECT_TRUE(queue->isGenerating());
  EXPECT_EQ(queue->waiting(), 2u);

  // The second leaves the line (a cache hit); the first was granted at once and is dropped unused,
  // which passes the turn to the third.
  second.reset();
  EXPECT_EQ(queue->waiting(), 1u);
  first.reset();
  EXPECT_TRUE(queue->isGenerating());
  EXPECT_EQ(queue->waiting(), 0u);
  auto turn = asio::co_spawn(io, queue->waitForTurn(std::move(*third)), asio::use_future);
  io.run();
  ThumbnailGenerationQueue::Turn held = turn.get();
  EXPECT_TRUE(held.held());
  held.release();
  EXPECT_FALSE(queue->isGenerating());
}

}  // namespace
}  // namespace marquelle
