#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

// The plain audio loop: every decoded buffer becomes one AudioSampleData, timed from the first
// audio buffer. It keeps the audio branch drained so the demuxer never stalls the video. The
// start-up gate that lines audio up with the first video keyframe, coalescing and pacing come
// with the full audio loop.
void GStreamerTranscodingSession::pullAudioSamplesLoop(gst::ElementPtr sink) {
  constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;
  std::unique_lock lock(mutex_);
  if (!sink) return;
  logger_.info("Starting audio sample pull loop");
  std::uint64_t buffers = 0;
  // Audio runs to its own end of stream: the video reaching its end first must not cut off the
  // last of the audio. Only a stop or a failure ends it early.
  while (!cancelRequested_.load() && state_.value == GStreamerTranscodingState::Case::transcoding) {
    lock.unlock();
    gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), kPullTimeout));
    lock.lock();
    if (cancelRequested_.load()) break;
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink.get()))) {
        logger_.info(fmt::format("End of audio stream reached after {} buffers", buffers));
        break;
      }
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) continue;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) continue;
    std::string pcm(reinterpret_cast<const char*>(map.data), map.size - map.size % 8);
    gst_buffer_unmap(buffer, &map);
    if (pcm.empty()) continue;
    double pts = lastEmittedAudioPTS_;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
      const double raw = static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9;
      if (!audioFirstPTS_) audioFirstPTS_ = raw;
      pts = std::max(raw - *audioFirstPTS_, 0.0);
    }
    ++buffers;
    AudioSampleData message;
    message.set_sample_count(static_cast<std::int32_t>(pcm.size() / 8));
    message.set_audio_data(std::move(pcm));
    message.set_presentation_timestamp(pts);
    message.set_sequence_number(audioSequenceNumber_++);
    lastEmittedAudioPTS_ = pts;
    if (audioSampleContinuation_) audioSampleContinuation_->yield(std::move(message));
  }
  if (audioSampleContinuation_) audioSampleContinuation_->finish();
  logger_.info("Audio sample pull loop ended");
}

}  // namespace marquelle
