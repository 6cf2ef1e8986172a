/*
 * Creates the session's streams, shares them with the consumer through the returned
 * TranscodingStreams, and feeds them from the producer side. open comes first; until then the
 * pointers are empty and deliveries only advance the counters and times. Each delivery passes
 * through live, which lets go of a finished stream before anything is yielded to it. The finish
 * methods end streams but keep the pointers, which the next delivery clears.
 */
#include "media/SessionOutputs.h"

namespace marquelle {

// Returns a reference to the member itself, so the reset also clears the caller's stream and later
// calls find it empty.
template <typename T>
std::shared_ptr<BoundedStream<T>>& SessionOutputs::live(std::shared_ptr<BoundedStream<T>>& stream) {
  // A consumer that went away (cancelled) or a stream that was ended takes nothing more.
  if (stream && stream->isFinished()) stream.reset();
  return stream;
}

TranscodingStreams SessionOutputs::open(std::size_t videoLimit, bool withSubtitles) {
  TranscodingStreams streams;
  streams.initialization = std::make_shared<BoundedStream<StreamInitialization>>(kInitializationBuffer);
  streams.videoFrames = std::make_shared<BoundedStream<VideoFrameData>>(videoLimit);
  streams.audioSamples = std::make_shared<BoundedStream<AudioSampleData>>(kAudioBuffer);
  streams.subtitles = std::make_shared<BoundedStream<SubtitleData>>(BoundedStream<SubtitleData>::kUnbounded);
  streams.errors = std::make_shared<BoundedStream<StreamError>>(kErrorBuffer);
  initializationStream_ = streams.initialization;
  videoStream_ = streams.videoFrames;
  audioStream_ = streams.audioSamples;
  errorStream_ = streams.errors;
  // The consumer gets a subtitle stream in both cases. Without subtitles it is already finished,
  // so a reader sees its end instead of waiting, and the empty member makes deliverSubtitle do
  // nothing.
  if (withSubtitles) {
    subtitleStream_ = streams.subtitles;
  } else {
    subtitleStream_.reset();
    streams.subtitles->finish();
  }
  lastVideoPTS_ = 0;
  lastAudioPTS_ = 0;
  // initialization_ keeps its value from an earlier start, so announced_ is what tells whether
  // this start has announced one.
  announced_ = false;
  return streams;
}

void SessionOutputs::announce(const StreamInitialization& initialization) {
  initialization_ = initialization;
  if (auto& stream = live(initializationStream_)) stream->yield(initialization);
  announced_ = true;
}

std::optional<YieldResult> SessionOutputs::deliverVideo(VideoFrameData frame) {
  // Read before the frame is moved into the stream, because a moved-from message need not keep its
  // time.
  const double pts = frame.presentation_timestamp();
  frame.set_sequence_number(videoSequenceNumber_);
  std::optional<YieldResult> result;
  if (auto& stream = live(videoStream_)) result = stream->yield(std::move(frame));
  lastVideoPTS_ = pts;
  videoSequenceNumber_ += 1;
  return result;
}

std::optional<YieldResult> SessionOutputs::deliverAudio(AudioSampleData message) {
  const double pts = message.presentation_timestamp();
  message.set_sequence_number(audioSequenceNumber_);
  std::optional<YieldResult> result;
  if (auto& stream = live(audioStream_)) result = stream->yield(std::move(message));
  lastAudioPTS_ = pts;
  audioSequenceNumber_ += 1;
  return result;
}

void SessionOutputs::deliverSubtitle(SubtitleData cue) {
  if (auto& stream = live(subtitleStream_)) stream->yield(std::move(cue));
}

void SessionOutputs::fail(StreamErrorCode code, const std::string& message) {
  // The error has to be yielded before finishAll, since live would let go of a finished error
  // stream and the message would be lost.
  if (auto& stream = live(errorStream_)) {
    StreamError error;
    error.set_error_code(code);
    error.set_error_message(message);
    stream->yield(std::move(error));
  }
  finishAll();
}

void SessionOutputs::finishVideo() {
  if (videoStream_) videoStream_->finish();
}

void SessionOutputs::finishAudio() {
  if (audioStream_) audioStream_->finish();
}

void SessionOutputs::finishAfterFallingBehind() {
  // The initialization and subtitle streams stay open here, unlike in finishAll.
  finishVideo();
  finishAudio();
  if (errorStream_) errorStream_->finish();
}

void SessionOutputs::finishAll() {
  if (initializationStream_) initializationStream_->finish();
  finishVideo();
  finishAudio();
  if (subtitleStream_) subtitleStream_->finish();
  if (errorStream_) errorStream_->finish();
}

}  // namespace marquelle
