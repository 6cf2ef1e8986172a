// The audio-only session's pull loop: an AudioPullLoop that passes every decoded buffer on as it
// came, at the pace of playback.
#include <fmt/format.h>

#include <chrono>

#include "media/AudioPullLoop.h"
#include "media/GStreamerAudioSession.h"

namespace marquelle {

void GStreamerAudioSession::interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds) {
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  wake_.wait_for(lock, duration, [&] { return stopping_ || !isRunning_; });
}

// What the loop needs of the session. The loop runs without the session's lock; each call takes
// it for as long as it touches the session. Stream yields happen outside it (a stream's end runs
// handlers that take it).
class GStreamerAudioSession::LoopHost final : public AudioPullLoop::Host {
 public:
  explicit LoopHost(GStreamerAudioSession& session) : s_(session) {}

  bool keepGoing() override {
    std::lock_guard lock(s_.mutex_);
    return s_.isRunning_ && !s_.stopping_;
  }
  void sleep(std::unique_lock<std::mutex>&, double seconds) override {
    std::unique_lock lock(s_.mutex_);
    s_.interruptibleSleep(lock, seconds);
  }
  std::optional<YieldResult> deliver(AudioSampleData message) override {
    std::shared_ptr<BoundedStream<AudioSampleData>> stream;
    {
      std::lock_guard lock(s_.mutex_);
      stream = s_.audioSampleContinuation_;
      message.set_sequence_number(s_.audioSequenceNumber_);
      s_.audioSequenceNumber_ += 1;
    }
    // A full stream drops its oldest sample; the loop logs drops now and then.
    if (!stream) return std::nullopt;
    return stream->yield(std::move(message));
  }
  void endOfStream() override {
    std::lock_guard lock(s_.mutex_);
    s_.isRunning_ = false;
  }

 private:
  GStreamerAudioSession& s_;
};

void GStreamerAudioSession::pullAudioSamplesLoop() {
  AudioPullLoop::Options options;
  {
    std::lock_guard lock(mutex_);
    options.sink = gst::retain(audioAppSink_.get());
  }
  const bool hasSink = options.sink != nullptr;
  options.logger = logger_;
  options.clock = clock_;
  // No start-up burst: the first timed buffer anchors media time to the wall clock.
  options.delivery = AudioPullLoop::Delivery::buffers;
  options.codecName = "decodebin";
  options.emptyPullPauseSeconds = 100e-6;
  AudioPullLoop loop(std::move(options));
  LoopHost host(*this);
  std::unique_lock<std::mutex> noLock;  // the host's calls lock for themselves
  loop.run(host, noLock);
  if (!hasSink) return;

  std::shared_ptr<BoundedStream<AudioSampleData>> stream;
  {
    std::lock_guard lock(mutex_);
    stream = audioSampleContinuation_;
  }
  // Last: finishing runs the stream's termination handler, which may release the session.
  if (stream) stream->finish();
}

}  // namespace marquelle
