#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gst/gst.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DayLogRun.h"
#include "MediaTestSupport.h"
#include "media/AudioPullLoop.h"
#include "media/GStreamerInitializer.h"
#include "media/VideoPullLoop.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
namespace fixtures = marquelle::testing;
using fixtures::ManualClock;

// A playing pipeline built from launch text whose app sink is named "sink".
class TestPipeline {
 public:
  explicit TestPipeline(const std::string& description) {
    GError* rawError = nullptr;
    GstElement* parsed = gst_parse_launch(description.c_str(), &rawError);
    gst::ErrorPtr error(rawError);
    if (parsed == nullptr) throw std::runtime_error(error ? error->message : "pipeline did not parse");
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
    sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    if (!sink_) throw std::runtime_error("no element named sink");
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw std::runtime_error("pipeline does not play");
    }
  }
  ~TestPipeline() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }
  TestPipeline(const TestPipeline&) = delete;
  TestPipeline& operator=(const TestPipeline&) = delete;

  gst::ElementPtr sink() const { return gst::retain(sink_.get()); }

 private:
  gst::ElementPtr pipeline_;
  gst::ElementPtr sink_;
};

// H.264 access units as an encoder branch of a session delivers them.
std::string h264Source(double seconds, int framesPerSecond) {
  return fixtures::videoTestSource(seconds, 160, 120, framesPerSecond) + " ! " + fixtures::h264Encoder(15) +
         " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false max-buffers=2";
}

// 48 kHz stereo F32 PCM as an audio branch delivers it (buffers of 1024 frames by default).
std::string pcmSource(double seconds, int framesPerBuffer = 0) {
  if (framesPerBuffer > 0) {
    return fmt::format("audiotestsrc num-buffers={} samplesperbuffer={} ! "
                       "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
                       "appsink name=sink sync=false max-buffers=2",
                       static_cast<long>(std::ceil(seconds * 48000 / framesPerBuffer)), framesPerBuffer);
  }
  return fixtures::audioTestSource(seconds, 48000, 2) +
         " ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=sink sync=false max-buffers=4";
}

// A live source that never produces anything: the loop only ever waits for the sink.
std::string silentSource(std::string_view caps) {
  return fmt::format("appsrc name=src is-live=true format=time caps=\"{}\" ! appsink name=sink sync=false", caps);
}

// The stop flag and wake-up a session gives its loops; `mutex` is the lock the loop runs under.
struct StopSwitch {
  std::mutex mutex;
  std::condition_variable wake;      // ends pacing sleeps
  std::condition_variable progress;  // a delivery happened
  bool stopped = false;              // guarded by mutex

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
  // Sleeps as a session does: up to `seconds`, less when stopped; `lock` is on `mutex`.
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) {
    wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped; });
  }
};

// Records what a video loop hands its session. With a manual clock its sleeps move the clock
// instead of waiting, and `wallPerFrame` makes each delivery take that long (a slow encoder).
class RecordingVideoHost final : public VideoPullLoop::Host {
 public:
  RecordingVideoHost(StopSwitch& control, std::optional<ManualClock> clock) : control_(control), clock_(clock) {}

  bool keepGoing() override { return !control_.stopped; }
  void sleep(std::unique_lock<std::mutex>& lock, double seconds) override {
    slept += seconds;
    if (clock_) {
      clock_->advance(seconds);
    } else {
      control_.sleep(lock, seconds);
    }
  }
  double duration() override { return 3.0; }
  double position() override { return 0.25; }
  std::string stateSummary() override { return "test pipeline"; }
  void announce(const StreamInitialization& initialization) override { announced.push_back(initialization); }
  bool dropAtStartup(double pts, FrameType) override {
    if (!firstRaw) firstRaw = pts;
    return pts - *firstRaw < dropBefore;
  }
  void frameAdmitted(double, GstSample*, GstBuffer*) override { admitted += 1; }
  void pacingStarted(VideoPullLoop::TimePoint, std::optional<double>) override { pacingStarts += 1; }
  std::optional<YieldResult> deliver(VideoFrameData frame) override {
    frame.set_sequence_number(frames.size());
    frames.push_back(std::move(frame));
    if (clock_ && wallPerFrame > 0) clock_->advance(wallPerFrame);
    control_.progress.notify_all();
    return YieldResult{YieldOutcome::enqueued, 10};
  }
  void fellBehind(const RealtimeProgressMonitor::Shortfall& shortfall, double, std::uint64_t) override {
    shortfalls.push_back(shortfall);
  }
  void endOfStream(std::uint64_t framesDelivered) override {
    ends += 1;
    framesAtEnd = framesDelivered;
  }

  double dropBefore = -1;  // seconds after the first frame
  std::optional<double> firstRaw;
  double wallPerFrame = 0;
  double slept = 0;
  std::vector<StreamInitialization> announced;
  std::vector<VideoFrameData> frames;
  std::vector<RealtimeProgressMonitor::Shortfall> shortfalls;
  int admitted = 0;
  int pacingStarts = 0;
  int ends = 0;
  std::uint64_t framesAtEnd = 0;

 private:
  StopSwitch& control_;
  std::optional<ManualClock> clock_;
};

VideoPullLoop::Options videoOptions(gst::ElementPtr sink, MediaClock clock, double burstSeconds) {
  VideoPullLoop::Options options;
  options.sink = std::move(sink);
  options.logger = AppLogger("PullLoopTests");
  options.clock = std::move(clock);
  options.burstSeconds = burstSeconds;
  options.hevcOutput = false;
  options.codecPreference = CODEC_PREFERENCE_H264;
  return options;
}

class PullLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
};

// A whole source runs through: announced once, every frame shown once in order, timestamps from 0
// one frame apart, the burst unpaced and the rest paced to real time, the end reported once; what
// the host's start-up gate drops never reaches the client and pacing starts at the first frame shown.
TEST_F(PullLoopTest, VideoLoopDeliversEveryShownFrameOncePacedAfterItsBurst) {
  struct Case {
    double burstSeconds;
    double dropBefore;  // seconds of the source the host's gate drops
    std::size_t expectedFrames;
  };
  // Bursts end at the first frame at or past them (0.967 s and 0.467 s from the first frame shown).
  for (const Case c : {Case{0.95, -1, 90}, Case{0.0, -1, 90}, Case{0.45, 1.0, 60}}) {
    SCOPED_TRACE(fmt::format("burst {} drop before {}", c.burstSeconds, c.dropBefore));
    TestPipeline pipeline(h264Source(3.0, 30));
    ManualClock clock;
    StopSwitch control;
    RecordingVideoHost host(control, clock);
    host.dropBefore = c.dropBefore;
    VideoPullLoop loop(videoOptions(pipeline.sink(), clock.clock(), c.burstSeconds));
    std::unique_lock lock(control.mutex);
    loop.run(host, lock);
    ASSERT_TRUE(lock.owns_lock());

    ASSERT_EQ(host.announced.size(), 1u);
    const StreamInitialization& init = host.announced[0];
    EXPECT_EQ(init.selected_video_codec(), VIDEO_CODEC_H264);
    EXPECT_FALSE(init.sps_nal().empty());
    EXPECT_FALSE(init.pps_nal().empty());
    EXPECT_EQ(init.width(), 160);
    EXPECT_EQ(init.height(), 120);
    EXPECT_DOUBLE_EQ(init.duration_seconds(), 3.0);

    ASSERT_EQ(host.frames.size(), c.expectedFrames);
    EXPECT_EQ(host.admitted, static_cast<int>(c.expectedFrames));
    EXPECT_EQ(host.pacingStarts, 1);
    EXPECT_EQ(host.frames[0].frame_type(), FRAME_TYPE_KEYFRAME);
    for (std::size_t i = 0; i < host.frames.size(); ++i) {
      ASSERT_NEAR(host.frames[i].presentation_timestamp(), static_cast<double>(i) / 30.0, 1e-6) << "frame " << i;
    }
    EXPECT_EQ(host.ends, 1);
    EXPECT_EQ(host.framesAtEnd, c.expectedFrames);
    EXPECT_EQ(loop.framesDelivered(), c.expectedFrames);
    EXPECT_TRUE(host.shortfalls.empty());
    // Paced from the burst's end on: the loop waited as long as the media after the burst lasts.
    const double lastFrame = static_cast<double>(c.expectedFrames - 1) / 30.0;
    const double burstEnd = std::ceil(c.burstSeconds * 30.0) / 30.0;
    EXPECT_NEAR(host.slept, lastFrame - burstEnd, 0.005);
    // What a client receives decodes: parameter sets in the announcement, none left in the frames.
    const testing::DecodeResult decoded = testing::decodeLikeAClient(init, host.frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.decodedFrames, static_cast<int>(c.expectedFrames));
    EXPECT_EQ(decoded.width, 160);
  }
}

// A source three times slower than real time is stopped by the real-time rule at the first frame
// judged behind (12 s of wall time in, 4 s of media): once, with its figures, and nothing after it.
TEST_F(PullLoopTest, VideoLoopStopsAtTheFirstFrameThatFallsBehindRealTime) {
  TestPipeline pipeline(h264Source(10.0, 30));
  ManualClock clock;
  StopSwitch control;
  RecordingVideoHost host(control, clock);
  host.wallPerFrame = 3.0 / 30.0;
  VideoPullLoop loop(videoOptions(pipeline.sink(), clock.clock(), 0.0));
  std::unique_lock lock(control.mutex);
  loop.run(host, lock);

  ASSERT_EQ(host.shortfalls.size(), 1u);
  EXPECT_NEAR(host.shortfalls[0].advancedSeconds, 4.0, 1e-6);
  EXPECT_NEAR(host.shortfalls[0].elapsedSeconds, 12.0, 1e-6);
  EXPECT_NEAR(host.shortfalls[0].ratio, 1.0 / 3.0, 1e-3);
  EXPECT_EQ(host.frames.size(), 120u);
  EXPECT_EQ(host.ends, 0);
}

// A picture stream that never brings its parameter sets gives a line about every picture the loop
// skips: within the per-buffer budget, one such line in the loop's 10 s however many pictures
// come (the loop's clock does not move here), and the stream still ends as it should.
TEST_F(PullLoopTest, ThePictureReadersPerBufferLinesKeepToTheirBudget) {
  TestPipeline pipeline(
      "fakesrc num-buffers=300 sizetype=fixed sizemax=64 filltype=zero ! "
      "capsfilter caps=\"video/x-h264,stream-format=byte-stream,alignment=au\" ! appsink name=sink sync=false");
  fixtures::LogCapture logs;
  ManualClock clock;
  StopSwitch control;
  RecordingVideoHost host(control, clock);
  VideoPullLoop loop(videoOptions(pipeline.sink(), clock.clock(), 0.0));
  std::unique_lock lock(control.mutex);
  loop.run(host, lock);
  EXPECT_TRUE(host.announced.empty());
  EXPECT_EQ(host.ends, 1);
  const std::vector<std::string> waiting = logs.matching("Waiting for video parameter sets");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].find("skipped 1 frame(s)"), std::string::npos) << waiting[0];
}

// A buffer without a timestamp takes the last one plus the frame duration learned from the first
// two timestamps; every buffer of a run without timestamps gets that same estimate.
TEST_F(PullLoopTest, VideoTimestampsMissingFromBuffersAreEstimated) {
  VideoPullLoop loop(videoOptions(nullptr, steadyMediaClock(), 0));
  auto buffer = [](std::optional<double> pts) {
    GstBuffer* b = gst_buffer_new();
    if (pts) GST_BUFFER_PTS(b) = static_cast<GstClockTime>(std::llround(*pts * 1e9));
    return std::unique_ptr<GstBuffer, decltype(&gst_buffer_unref)>(b, &gst_buffer_unref);
  };
  EXPECT_FALSE(loop.resolvePTS(buffer(std::nullopt).get()));  // nothing learned yet
  const std::vector<std::pair<std::optional<double>, double>> cases = {
      {10.000, 10.000}, {10.040, 10.040}, {std::nullopt, 10.080}, {std::nullopt, 10.080}, {10.120, 10.120}};
  for (const auto& [in, expected] : cases) {
    const std::optional<double> pts = loop.resolvePTS(buffer(in).get());
    ASSERT_TRUE(pts);
    EXPECT_NEAR(*pts, expected, 1e-9);
  }
}

// Records what an audio loop hands its session. `locksItself`: the loop runs without the lock
// and each call takes it (as the audio-only session does), else every call comes with it held.
class RecordingAudioHost final : public AudioPullLoop::Host {
 public:
  RecordingAudioHost(StopSwitch& control, std::optional<ManualClock> clock, bool locksItself)
      : control_(control), clock_(clock), locksItself_(locksItself) {}

  bool keepGoing() override {
    auto lock = guard();
    return !control_.stopped;
  }
  void sleep(std::unique_lock<std::mutex>& held, double seconds) override {
    std::unique_lock<std::mutex> own;
    if (locksItself_) own = std::unique_lock(control_.mutex);
    slept += seconds;
    if (clock_) {
      clock_->advance(seconds);
    } else {
      control_.sleep(locksItself_ ? own : held, seconds);
    }
  }
  AudioPullLoop::Gate gate(GstSample*) override {
    auto lock = guard();
    gateCalls += 1;
    if (gateCalls <= holds) return AudioPullLoop::Gate::hold;
    if (gateCalls <= holds + drops) return AudioPullLoop::Gate::drop;
    return AudioPullLoop::Gate::pass;
  }
  double alignmentCut(double rawPTS, double, double duration, GstSample*) override {
    auto lock = guard();
    if (rawPTS < alignBefore) return duration;
    if (!firstRaw) firstRaw = rawPTS;
    return 0;
  }
  std::optional<YieldResult> deliver(AudioSampleData message) override {
    auto lock = guard();
    message.set_sequence_number(messages.size());
    messages.push_back(std::move(message));
    control_.progress.notify_all();
    return YieldResult{YieldOutcome::enqueued, 10};
  }
  void endOfStream() override {
    auto lock = guard();
    ends += 1;
    messagesAtEnd = messages.size();
  }

  int holds = 0;
  int drops = 0;
  double alignBefore = -1;
  int gateCalls = 0;
  double slept = 0;
  std::optional<double> firstRaw;
  std::vector<AudioSampleData> messages;
  int ends = 0;
  std::size_t messagesAtEnd = 0;

 private:
  std::unique_lock<std::mutex> guard() {
    return locksItself_ ? std::unique_lock(control_.mutex) : std::unique_lock<std::mutex>();
  }
  StopSwitch& control_;
  std::optional<ManualClock> clock_;
  const bool locksItself_;
};

AudioPullLoop::Options audioOptions(gst::ElementPtr sink, MediaClock clock, AudioPullLoop::Delivery delivery,
                                    double burstSeconds) {
  AudioPullLoop::Options options;
  options.sink = std::move(sink);
  options.logger = AppLogger("PullLoopTests");
  options.clock = std::move(clock);
  options.delivery = delivery;
  options.burstSeconds = burstSeconds;
  options.codecName = "test";
  options.profileName = "standard";
  return options;
}

// Runs the loop on the calling thread, under the lock or not as the host expects.
void runAudio(AudioPullLoop& loop, RecordingAudioHost& host, StopSwitch& control, bool locksItself) {
  std::unique_lock<std::mutex> lock;
  if (!locksItself) lock = std::unique_lock(control.mutex);
  loop.run(host, lock);
  EXPECT_EQ(lock.owns_lock(), !locksItself);
}

// Sequence numbers from 0, timestamps from 0 each where the one before ended, 8 bytes a frame.
void expectContinuous(const std::vector<AudioSampleData>& messages) {
  ASSERT_FALSE(messages.empty());
  double expected = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].sequence_number(), i);
    ASSERT_EQ(static_cast<std::size_t>(messages[i].sample_count()) * 8, messages[i].audio_data().size());
    ASSERT_NEAR(messages[i].presentation_timestamp(), expected, 1e-6) << "message " << i;
    expected = messages[i].presentation_timestamp() + messages[i].sample_count() / 48000.0;
  }
}

std::int64_t framesIn(const std::vector<AudioSampleData>& messages) {
  std::int64_t total = 0;
  for (const AudioSampleData& message : messages) total += message.sample_count();
  return total;
}

// All the audio arrives once, on one continuous timeline from 0, paced to real time after the
// burst, and the end is reported once, after the last of it. Chunks join buffers into about 0.2 s
// (a session that holds its lock); buffers pass each decoder buffer on (a host locking itself).
TEST_F(PullLoopTest, AudioLoopDeliversAllAudioContinuouslyAndReportsTheEndOnceAfterIt) {
  constexpr std::int64_t kFrames = 94 * 1024;  // 2 s in buffers of 1024 frames
  constexpr double kLastBuffer = 93 * 1024 / 48000.0;
  struct Case {
    AudioPullLoop::Delivery delivery;
    bool locksItself;
    double burstSeconds;
  };
  for (const Case c : {Case{AudioPullLoop::Delivery::chunks, false, 0.5},
                       Case{AudioPullLoop::Delivery::buffers, true, 0.0}}) {
    const bool chunks = c.delivery == AudioPullLoop::Delivery::chunks;
    SCOPED_TRACE(chunks ? "chunks" : "buffers");
    fixtures::LogCapture logs;
    TestPipeline pipeline(pcmSource(2.0));
    ManualClock clock;
    StopSwitch control;
    RecordingAudioHost host(control, clock, c.locksItself);
    AudioPullLoop loop(audioOptions(pipeline.sink(), clock.clock(), c.delivery, c.burstSeconds));
    runAudio(loop, host, control, c.locksItself);

    expectContinuous(host.messages);
    EXPECT_EQ(framesIn(host.messages), kFrames);
    EXPECT_EQ(loop.buffersDelivered(), 94u);
    EXPECT_EQ(host.ends, 1);
    EXPECT_EQ(host.messagesAtEnd, host.messages.size());
    // A timing line for each of the first five buffers (then every hundredth), in either mode.
    EXPECT_EQ(logs.count("Audio timing #"), 5u);
    EXPECT_TRUE(logs.contains("Audio timing #4: normalizedPTS="));
    // Paced from the burst's end (the first buffer at or past it) on.
    const double burstEnd = std::ceil(c.burstSeconds * 48000.0 / 1024) * 1024 / 48000.0;
    EXPECT_NEAR(host.slept, kLastBuffer - burstEnd, 0.005);
    if (chunks) {
      for (std::size_t i = 0; i + 1 < host.messages.size(); ++i) {
        const double seconds = host.messages[i].sample_count() / 48000.0;
        EXPECT_GE(seconds, 0.2 - 1e-9) << "chunk " << i;
        EXPECT_LT(seconds, 0.2 + 1024 / 48000.0) << "chunk " << i;
      }
    } else {
      ASSERT_EQ(host.messages.size(), 94u);
      for (const AudioSampleData& message : host.messages) EXPECT_EQ(message.sample_count(), 1024);
    }
  }
}

// The start-up gate: a held sample is asked about again (not lost, not overtaken by a newer one),
// a dropped one never arrives; the alignment drops the buffers that end before the start point.
TEST_F(PullLoopTest, AudioHeldAtStartIsKeptAndWhatIsDroppedNeverArrives) {
  constexpr double kBuffer = 1024 / 48000.0;
  struct Case {
    std::string name;
    int holds;
    int drops;
    double alignBefore;
    int firstBuffer;  // index of the first buffer delivered
  };
  const std::vector<Case> cases = {
      {"held three times, then ten dropped", 3, 10, -1, 10},
      {"held only", 5, 0, -1, 0},
      {"aligned to 0.5 s", 0, 0, 0.5, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipeline pipeline(pcmSource(2.0));
    ManualClock clock;
    StopSwitch control;
    RecordingAudioHost host(control, clock, false);
    host.holds = c.holds;
    host.drops = c.drops;
    host.alignBefore = c.alignBefore;
    AudioPullLoop loop(audioOptions(pipeline.sink(), clock.clock(), AudioPullLoop::Delivery::chunks, 0));
    runAudio(loop, host, control, false);

    ASSERT_TRUE(host.firstRaw);
    EXPECT_NEAR(*host.firstRaw, c.firstBuffer * kBuffer, 1e-6);
    EXPECT_EQ(framesIn(host.messages), (94 - c.firstBuffer) * 1024);
    expectContinuous(host.messages);
    EXPECT_EQ(host.gateCalls, 94 + c.holds);
    EXPECT_EQ(host.ends, 1);
  }
}

// A stop ends either loop promptly, whether it waits for a sink that has nothing or sleeps to pace
// a source of one-second frames or buffers; at most the item in hand when the stop came goes out,
// and no end of stream is reported.
TEST_F(PullLoopTest, AStopEndsTheLoopWhetherItWaitsForTheSinkOrForThePace) {
  struct Case {
    std::string name;
    std::string pipeline;
    bool video;
    AudioPullLoop::Delivery delivery;
    bool locksItself;
    std::size_t deliveriesBeforeStop;
  };
  const std::vector<Case> cases = {
      {"video, nothing to pull", silentSource("video/x-h264,stream-format=byte-stream,alignment=au"), true,
       AudioPullLoop::Delivery::chunks, false, 0},
      {"video, pacing 1 fps", h264Source(60.0, 1), true, AudioPullLoop::Delivery::chunks, false, 2},
      {"audio chunks, nothing to pull",
       silentSource("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved"), false,
       AudioPullLoop::Delivery::chunks, false, 0},
      {"audio chunks, pacing 1 s buffers", pcmSource(60.0, 48000), false, AudioPullLoop::Delivery::chunks, false, 2},
      {"audio buffers, nothing to pull",
       silentSource("audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved"), false,
       AudioPullLoop::Delivery::buffers, true, 0},
      {"audio buffers, pacing 1 s buffers", pcmSource(60.0, 48000), false, AudioPullLoop::Delivery::buffers, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture logs;
    fixtures::TempHome home;
    fixtures::DayLog day(home.root() / "Logs");
    TestPipeline pipeline(c.pipeline);
    StopSwitch control;
    RecordingVideoHost videoHost(control, std::nullopt);
    RecordingAudioHost audioHost(control, std::nullopt, c.locksItself);
    auto delivered = [&] { return c.video ? videoHost.frames.size() : audioHost.messages.size(); };
    std::future<void> running = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> lock;
      if (!c.locksItself) lock = std::unique_lock(control.mutex);
      if (c.video) {
        VideoPullLoop loop(videoOptions(pipeline.sink(), steadyMediaClock(), 0));
        loop.run(videoHost, lock);
      } else {
        AudioPullLoop loop(audioOptions(pipeline.sink(), steadyMediaClock(), c.delivery, 0));
        loop.run(audioHost, lock);
      }
    });
    {
      std::unique_lock lock(control.mutex);
      if (c.deliveriesBeforeStop == 0) {
        // Let it wait on the empty sink for a few pulls.
        control.progress.wait_for(lock, 350ms, [] { return false; });
      } else {
        ASSERT_TRUE(control.progress.wait_for(lock, 30s, [&] { return delivered() >= c.deliveriesBeforeStop; }));
      }
    }
    control.stop();
    // Without the stop the loop would run for a minute of media (or for ever on the empty sink).
    ASSERT_EQ(running.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
    running.get();
    std::lock_guard lock(control.mutex);
    EXPECT_LE(delivered(), c.deliveriesBeforeStop + 1);
    EXPECT_EQ(videoHost.ends + audioHost.ends, 0);
    if (c.video && c.deliveriesBeforeStop == 0) {
      // An empty sink is reported at the first empty pull, then only every 50th; a tenth of a
      // second without a picture is no warning.
      EXPECT_TRUE(logs.contains(
          "Video appsink: 1 nil pulls (~0.1s), 0 samples received so far, position=0.250s, test pipeline"));
      EXPECT_FALSE(logs.contains("Video appsink: 2 nil pulls"));
      EXPECT_TRUE(day.problems().empty()) << fixtures::listed(day.problems());
    }
    EXPECT_TRUE(logs.contains(c.video ? "Video sample pull loop ended" : "Audio sample pull loop ended"));
  }
}

}  // namespace
}  // namespace marquelle
