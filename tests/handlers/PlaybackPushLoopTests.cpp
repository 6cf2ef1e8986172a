/*
 * Runs the coroutine that forwards a playback session's streams to one client, with the test
 * itself in the place of the producer. A test yields items into the streams, spawns the loop on an
 * io_context that a second thread runs, waits on the loop's future and then examines what the
 * recording connection kept. The streams, the connection and the registry are shared between those
 * threads, so progress is polled under a time cap before anything is asserted. The loop ends when
 * the stream that governs it is finished or a video send fails, and by then the session must be
 * out of the registry.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "protocol/MessageSerializer.h"
#include "server/ClientConnection.h"
#include "sessions/ClientSessionManager.h"
#include "server/ServerErrors.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A client connection that records what is sent and can be told to fail every send from the
// n-th on (a client that has gone away).
class RecordingConnection : public ClientConnection {
 public:
  // The recorder carries only an identity; the overrides below stand in for the connection's work,
  // so no socket is needed.
  explicit RecordingConnection(std::string id) : ClientConnection(Identity{std::move(id)}, nullptr, {}) {}
  void start() override {}
  void close(std::uint16_t, std::string) override {}
  asio::any_io_executor executor() override { return asio::system_executor(); }
  // The limit is checked before the message is kept, so a failed send leaves no trace: after
  // failFrom(3) three messages are recorded, the fourth send throws and sent() stays at three. The
  // bytes are parsed back into an envelope, so the tests judge what a client would decode.
  asio::awaitable<void> sendStreamData(std::string bytes) override {
    {
      // The loop's thread writes while the test thread polls sent(), so both sides take this lock.
      // Its scope closes before the coroutine finishes.
      std::lock_guard lock(mutex_);
      if (failFrom_ && sent_.size() >= *failFrom_) {
        throw WebSocketServerError(WebSocketServerErrorCode::sendFailed, "Connection reset by peer");
      }
      sent_.push_back(MessageSerializer::deserialize(bytes));
    }
    co_return;
  }
  // The count covers everything recorded since construction, not since this call: failFrom(2)
  // after two messages makes the very next send fail.
  void failFrom(std::size_t count) {
    std::lock_guard lock(mutex_);
    failFrom_ = count;
  }
  // Returns a copy made under the lock, so a test can walk through it while the loop is still
  // sending.
  std::vector<MessageEnvelope> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 protected:
  // Keeps nothing: a message sent by this road instead of sendStreamData would be missing from
  // sent().
  asio::awaitable<void> writeMessage(std::string) override { co_return; }

 private:
  mutable std::mutex mutex_;
  std::vector<MessageEnvelope> sent_;
  // Unset means that sends do not fail; zero would fail the first one.
  std::optional<std::size_t> failFrom_;
};

// Hand-fed streams in place of a running pipeline, with the loop on a real io_context.
struct PushLoopFixture : ::testing::Test {
  // The thread that runs the io_context is started last, once the handlers, the streams and the
  // registered session are in place.
  PushLoopFixture() {
    GStreamerInitializer::shared().initialize();
    ServerMessageHandlers::Dependencies dependencies;
    dependencies.sessionManager = std::make_shared<ClientSessionManager>();
    dependencies.blockingExecutor = pool.get_executor();
    dependencies.transcodingSessionManager = registry;
    handlers = ServerMessageHandlers::create(std::move(dependencies));
    streams.initialization = std::make_shared<BoundedStream<StreamInitialization>>(4);
    // Unbounded, so a test can yield a long run of frames, samples or cues before the loop has
    // started to take them.
    streams.videoFrames = std::make_shared<BoundedStream<VideoFrameData>>(BoundedStream<VideoFrameData>::kUnbounded);
    streams.audioSamples = std::make_shared<BoundedStream<AudioSampleData>>(BoundedStream<AudioSampleData>::kUnbounded);
    streams.subtitles = std::make_shared<BoundedStream<SubtitleData>>(BoundedStream<SubtitleData>::kUnbounded);
    streams.errors = std::make_shared<BoundedStream<StreamError>>(8);
    // An unstarted session stands in for the producer: the loop only reads its counters and
    // end-of-stream override.
    TranscodingSessionOptions options;
    options.sessionID = kSession;
    options.filePath = "/nonexistent.mkv";
    options.codecPreference = CODEC_PREFERENCE_H264;
    session = std::make_shared<GStreamerTranscodingSession>(options);
    // Registered for the same client and session ID that runLoop passes on, so a later find that
    // returns null shows that the loop took the session out.
    registry->registerSession(session, "client-1");
    thread = std::thread([this] { io.run(); });
  }
  // The guard is dropped and the context stopped before the join, so a loop still waiting on an
  // open stream after a failed assertion cannot keep run() going. The thread must be joined here,
  // because destroying a joinable std::thread terminates the program.
  ~PushLoopFixture() override {
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }

  // The future becomes ready when the whole coroutine has ended, clean-up included, so the
  // registry can be checked straight after the wait without polling.
  std::future<void> runLoop() {
    return asio::co_spawn(io, handlers->playback()->pushSessionStreams(session, streams, connection, "client-1", kSession),
                          asio::use_future);
  }

  static constexpr const char* kSession = "SESSION-1";
  testing::TempHome home;
  asio::io_context io;
  // Keeps run() from returning while no loop has been spawned yet; without it the thread could end
  // before runLoop is called and the coroutine would not run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{2};
  std::thread thread;
  std::shared_ptr<TranscodingSessionManager> registry = std::make_shared<TranscodingSessionManager>();
  std::shared_ptr<ServerMessageHandlers> handlers;
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>("client-1");
  std::shared_ptr<GStreamerTranscodingSession> session;
  TranscodingStreams streams;
};

// Builds frame n with a time of n/30 seconds, so frame 30 lies at 1.0, and marks only frame 0 as a
// keyframe.
VideoFrameData frame(std::uint64_t n) {
  VideoFrameData data;
  // The length is given because the data begins with zero bytes: built from the literal alone, the
  // string would end at the first of them and be empty.
  data.set_nal_unit_data(std::string("\0\0\0\1\x65", 5));
  data.set_sequence_number(n);
  data.set_presentation_timestamp(static_cast<double>(n) / 30);
  data.set_frame_type(n == 0 ? FRAME_TYPE_KEYFRAME : FRAME_TYPE_DELTA);
  return data;
}

// Everything but the video is queued before the loop starts, and the video arrives while it runs,
// so both ready and late items are covered.
TEST_F(PushLoopFixture, ForwardsEveryStreamInOrderThenEndsNaturallyAndCleansUp) {
  StreamInitialization init;
  init.set_width(1920);
  streams.initialization->yield(init);
  for (std::uint64_t n = 0; n < 50; ++n) {
    AudioSampleData audio;
    audio.set_sequence_number(n);
    // Eighty zero bytes for ten samples, eight bytes to a sample, so the size agrees with the
    // sample count set below.
    audio.set_audio_data(std::string(8 * 10, '\0'));
    audio.set_sample_count(10);
    streams.audioSamples->yield(audio);
  }
  SubtitleData cue;
  cue.set_text("Hello");
  streams.subtitles->yield(cue);
  StreamError error;
  error.set_error_code(STREAM_ERROR_FFMPEG_FAILED);
  error.set_error_message("first");
  streams.errors->yield(error);
  error.set_error_message("second");
  streams.errors->yield(error);

  auto loop = runLoop();
  for (std::uint64_t n = 0; n < 120; ++n) streams.videoFrames->yield(frame(n));
  // Let the other consumers drain before the video ends (they are cancelled at its end).
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (connection->sent().size() < 1 + 50 + 1 + 2 + 120) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(10ms);
  // Finishing the video is what ends the loop. The wait above is for 1 + 50 + 1 + 2 + 120 = 174
  // messages; an earlier finish could cut off audio or cues that were still queued.
  streams.videoFrames->finish();
  ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);

  const std::vector<MessageEnvelope> sent = connection->sent();
  // Order is collected for each stream separately, because the way the streams interleave is not
  // fixed.
  std::vector<std::uint64_t> videoOrder, audioOrder;
  std::vector<std::string> errors;
  int inits = 0, cues = 0;
  for (const MessageEnvelope& envelope : sent) {
    // Pushed messages answer no request: the request ID stays empty and the session ID serves as
    // the correlation ID, by which a client can tell whose data it is.
    EXPECT_EQ(envelope.message_type(), MESSAGE_TYPE_STREAM_DATA);
    EXPECT_EQ(envelope.correlation_id(), kSession);
    EXPECT_TRUE(envelope.request_id().empty());
    if (envelope.has_video_frame_data()) {
      EXPECT_FALSE(envelope.is_eof());
      videoOrder.push_back(envelope.video_frame_data().sequence_number());
    } else if (envelope.has_audio_sample_data()) {
      audioOrder.push_back(envelope.audio_sample_data().sequence_number());
    } else if (envelope.has_stream_error()) {
      // An error carries the end flag although other messages follow it, so the flag alone does
      // not mean that the stream is over; the payload has to be looked at too.
      EXPECT_TRUE(envelope.is_eof());
      errors.push_back(envelope.stream_error().error_message());
    } else if (envelope.has_stream_initialization()) {
      ++inits;
    } else if (envelope.has_subtitle_data()) {
      ++cues;
    }
  }
  ASSERT_EQ(videoOrder.size(), 120u);
  for (std::uint64_t n = 0; n < 120; ++n) EXPECT_EQ(videoOrder[n], n);
  ASSERT_EQ(audioOrder.size(), 50u);
  for (std::uint64_t n = 0; n < 50; ++n) EXPECT_EQ(audioOrder[n], n);
  EXPECT_EQ(errors, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(cues, 1);
  // The formats come first (errors may go ahead): nothing can be decoded or played before them.
  const auto firstOther = std::find_if(sent.begin(), sent.end(), [](const MessageEnvelope& e) { return !e.has_stream_error(); });
  ASSERT_NE(firstOther, sent.end());
  EXPECT_TRUE(firstOther->has_stream_initialization()) << firstOther->ShortDebugString();

  // The end of stream is the last message: natural, with nothing else filled in.
  ASSERT_TRUE(sent.back().has_stream_end_of_stream());
  EXPECT_TRUE(sent.back().is_eof());
  const StreamEndOfStream& end = sent.back().stream_end_of_stream();
  EXPECT_EQ(end.session_id(), kSession);
  EXPECT_EQ(end.end_reason(), STREAM_END_REASON_NATURAL);
  EXPECT_TRUE(end.end_message().empty());
  EXPECT_EQ(end.final_pts_seconds(), 0);
  EXPECT_EQ(end.total_frames(), 0u);
  // Clean-up: the session is gone from the registry.
  EXPECT_EQ(registry->find(kSession), nullptr);
}

// Audio, a cue and a frame are queued with no initialization, so each of their consumers has an
// item in hand and must hold it back.
TEST_F(PushLoopFixture, FramesSamplesAndCuesReadyBeforeTheInitializationWaitForIt) {
  AudioSampleData audio;
  audio.set_audio_data(std::string(8 * 10, '\0'));
  audio.set_sample_count(10);
  streams.audioSamples->yield(audio);
  SubtitleData cue;
  cue.set_text("Early");
  streams.subtitles->yield(cue);
  streams.videoFrames->yield(frame(0));
  auto loop = runLoop();
  // The consumers have items and wait; the errors still go out meanwhile.
  StreamError error;
  error.set_error_message("warning");
  streams.errors->yield(error);
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (connection->sent().empty()) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(5ms);
  // Four items have been yielded by now, and only the error may be out. One more message here
  // would mean that a consumer did not wait for the initialization.
  ASSERT_EQ(connection->sent().size(), 1u);
  EXPECT_TRUE(connection->sent().front().has_stream_error());

  StreamInitialization init;
  init.set_width(1280);
  streams.initialization->yield(init);
  // Five messages are the error, the initialization, the sample, the cue and the frame. The video
  // is finished only after that, since its end would cancel the other consumers.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (connection->sent().size() < 5) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(5ms);
  streams.videoFrames->finish();
  ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  const std::vector<MessageEnvelope> sent = connection->sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(sent[1].has_stream_initialization());
  // The order among these three is left open; what counts is that they come after the
  // initialization at index 1 and before the end at index 5.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(sent[i].has_video_frame_data() || sent[i].has_audio_sample_data() || sent[i].has_subtitle_data());
  }
  EXPECT_TRUE(sent[5].has_stream_end_of_stream());
}

// No initialization is ever yielded, so the loop must not stay waiting for one once the video is
// over. The finish may fall before or after the loop's first read, and the result is the same
// single message.
TEST_F(PushLoopFixture, AVideoStreamThatEndsAtOnceStillGetsItsEndOfStream) {
  auto loop = runLoop();
  streams.videoFrames->finish();
  ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  const std::vector<MessageEnvelope> sent = connection->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stream_end_of_stream().end_reason(), STREAM_END_REASON_NATURAL);
  EXPECT_EQ(registry->find(kSession), nullptr);
}

TEST_F(PushLoopFixture, AClientThatWentAwayEndsTheLoopAtItsNextVideoSend) {
  // The initialization and frames 0 and 1 fill the three places, so the send of frame 2 is the
  // first to throw.
  connection->failFrom(3);
  streams.initialization->yield(StreamInitialization());  // as a session does before its first frame
  auto loop = runLoop();
  // The video stream stays open: only the failed send ends the loop.
  for (std::uint64_t n = 0; n < 10; ++n) streams.videoFrames->yield(frame(n));
  ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  // Still three: no end of stream was recorded for the client that had gone.
  EXPECT_EQ(connection->sent().size(), 3u);
  EXPECT_EQ(registry->find(kSession), nullptr);
  // The producer's further items go nowhere.
  EXPECT_EQ(streams.videoFrames->yield(frame(11)).outcome, YieldOutcome::terminated);
}

TEST_F(PushLoopFixture, AnAudioSendFailureEndsOnlyTheAudioConsumer) {
  auto loop = runLoop();
  streams.initialization->yield(StreamInitialization());
  streams.videoFrames->yield(frame(0));
  // Both the initialization and the frame must be out before failures are switched on; otherwise
  // one of them could meet the failing send in place of the audio.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (connection->sent().size() < 2) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(connection->sent().size(), 2u);
  connection->failFrom(2);
  AudioSampleData audio;
  streams.audioSamples->yield(audio);
  // Nothing in the test finishes the audio stream, so it can become finished only through its
  // consumer giving up.
  for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
       (!streams.audioSamples->isFinished()) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(streams.audioSamples->isFinished()) << "the audio consumer should have gone away";
  EXPECT_NE(loop.wait_for(100ms), std::future_status::ready) << "video keeps the loop running";
  // Sends still fail at this point, so no end of stream can be delivered either; the loop has to
  // end all the same.
  streams.videoFrames->finish();
  ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
}

// A session of any kind standing in for a running one: the loop only reads its kind, its counters
// and its end-of-stream override.
class StubSession : public PlaybackSession {
 public:
  StubSession(std::string id, PlaybackKind kind, std::optional<StreamEndOverride> end)
      : id_(std::move(id)), kind_(kind), end_(std::move(end)) {}
  const std::string& sessionID() const override { return id_; }
  PlaybackKind kind() const override { return kind_; }
  PlaybackStarted startPlayback() override { return {}; }
  void requestStop() override {}
  void stopAndWait() override {}
  PlaybackProgress progress() override { return {"active", std::nullopt}; }
  // Hands the end out once: the exchange leaves the member empty, so a second call returns
  // nothing.
  std::optional<StreamEndOverride> takeStreamEndOverride() override { return std::exchange(end_, std::nullopt); }

 private:
  std::string id_;
  PlaybackKind kind_;
  std::optional<StreamEndOverride> end_;
};

// One loop serves every pushed kind: it forwards the streams the session has, ends with the video
// (with the audio when there is no video), sends the session's own end and writes its kind's lines.
TEST_F(PushLoopFixture, OneLoopServesEveryPushedKind) {
  // One row for each kind. An unset end stands for a natural one; the last two strings are
  // fragments looked for in the log. In them KIND-SESSION appears as KIND-SES, directly followed
  // by the next field, so the log lines carry just the first eight characters of the ID.
  struct Case {
    PlaybackKind kind;
    bool hasVideo;
    std::optional<StreamEndOverride> end;
    std::string started;
    std::string endSent;
  };
  const std::vector<Case> cases = {
      {PlaybackKind::audio, false, std::nullopt, "stream_event=audio_stream_started sessionID=KIND-SES",
       "stream_event=audio_stream_eos_sent sessionID=KIND-SES clientID=client-1 reason=1"},
      {PlaybackKind::bdmv, true, StreamEndOverride{STREAM_END_REASON_UNSPECIFIED, "The disc could not be read"},
       "stream_event=bdmv_stream_started sessionID=KIND-SES", "stream_event=bdmv_stream_eos_sent sessionID=KIND-SES"},
      {PlaybackKind::video, true, std::nullopt, "stream_event=video_stream_started sessionID=KIND-SES",
       "stream_event=video_stream_eos_sent sessionID=KIND-SES clientID=client-1 reason=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mediaTypeName(c.kind)));
    testing::LogCapture logs;
    // A fresh recorder for each case, so the message counts below start from zero.
    auto recorder = std::make_shared<RecordingConnection>("client-1");
    auto stub = std::make_shared<StubSession>("KIND-SESSION", c.kind, c.end);
    registry->registerSession(stub, "client-1");
    // Streams that a kind lacks stay null, as video, subtitles and errors do for audio; the loop
    // has to accept a null stream as one that is not there.
    TranscodingStreams kindStreams;
    kindStreams.initialization = std::make_shared<BoundedStream<StreamInitialization>>(4);
    kindStreams.audioSamples = std::make_shared<BoundedStream<AudioSampleData>>(BoundedStream<AudioSampleData>::kUnbounded);
    if (c.hasVideo) {
      kindStreams.videoFrames = std::make_shared<BoundedStream<VideoFrameData>>(BoundedStream<VideoFrameData>::kUnbounded);
      kindStreams.subtitles = std::make_shared<BoundedStream<SubtitleData>>(BoundedStream<SubtitleData>::kUnbounded);
      kindStreams.errors = std::make_shared<BoundedStream<StreamError>>(8);
    }
    // Spawned directly because runLoop is tied to the fixture's own session, streams and
    // connection.
    auto loop = asio::co_spawn(io, handlers->playback()->pushSessionStreams(stub, kindStreams, recorder, "client-1",
                                                                           "KIND-SESSION"),
                               asio::use_future);
    kindStreams.initialization->yield(StreamInitialization());
    for (std::uint64_t n = 0; n < 3; ++n) {
      AudioSampleData audio;
      audio.set_sequence_number(n);
      kindStreams.audioSamples->yield(audio);
    }
    if (c.hasVideo) kindStreams.videoFrames->yield(frame(0));
    // One initialization and three samples make four messages, and a frame makes five. The end of
    // stream adds the last one, hence five and six further down.
    for (const auto giveUp = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
         (recorder->sent().size() < (c.hasVideo ? 5u : 4u)) && std::chrono::steady_clock::now() < giveUp;) std::this_thread::sleep_for(5ms);
    EXPECT_NE(loop.wait_for(50ms), std::future_status::ready) << "the loop runs while its last stream is open";
    // The stream whose end ends the loop: the video's, else the audio's.
    if (c.hasVideo) {
      kindStreams.videoFrames->finish();
    } else {
      kindStreams.audioSamples->finish();
    }
    ASSERT_EQ(loop.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
    const std::vector<MessageEnvelope> sent = recorder->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.size(), c.hasVideo ? 6u : 5u);
    ASSERT_TRUE(sent.back().has_stream_end_of_stream());
    const StreamEndOfStream& end = sent.back().stream_end_of_stream();
    // An end supplied by the session replaces both the reason and the message; without one the
    // reason is natural and the message empty.
    EXPECT_EQ(end.end_reason(), c.end ? c.end->reason : STREAM_END_REASON_NATURAL);
    EXPECT_EQ(end.end_message(), c.end ? c.end->message : "");
    EXPECT_TRUE(logs.contains(c.started));
    EXPECT_TRUE(logs.contains(c.endSent));
    // The following case registers the same ID again, so the session must be gone by now.
    EXPECT_EQ(registry->find("KIND-SESSION"), nullptr);
  }
}

}  // namespace
}  // namespace marquelle
