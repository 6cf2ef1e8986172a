/*
 * Feeds one disc title into a wrapped transcoding session and passes that session's streams, state
 * and end on to the caller. The constructor turns the disc options into a ready-made pipeline text
 * plus the settings that go with it. A start brings the wrapped session up first and then launches
 * a detached thread, which pushes the title's bytes into it through a set of callbacks. Stopping
 * raises a shared cancel flag before it stops the wrapped session, and a shared future tells a
 * blocking stop when the thread has finished.
 */
#include "media/GStreamerBlurayTranscodingSession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "marquelle.pb.h"
#include "media/BlurayDiscFeeder.h"

namespace marquelle {
namespace {

// Upper bound on how long stopAndWait() waits for the feeding thread, counted from the moment the
// wrapped session has stopped.
constexpr auto kFeedingEndWait = std::chrono::seconds(10);

std::string lowercase(std::string value) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

TranscodingSessionOptions wrappedOptions(const BlurayTranscodingOptions& options, const AppLogger& logger) {
  const int codec = GStreamerBlurayTranscodingSession::outputCodecPreference(options.codecPreference);
  PipelineOverride pipeline;
  pipeline.pipelineString =
      GStreamerBlurayTranscodingSession::buildPipelineDescription(options, PlannerEnvironment::registry());
  // The fallback and the lowercasing match those in buildPipelineDescription(), so the codec
  // reported here is the one the audio decoder was chosen for.
  pipeline.detectedAudioCodec =
      options.selectedAudioCodecName.empty() ? "ac3" : lowercase(options.selectedAudioCodecName);
  pipeline.detectedContainer = "mpeg-ts";
  pipeline.detectedVideoCodec = codec == CODEC_PREFERENCE_HEVC ? "hevc" : "h264";
  pipeline.sourceFrameRate = 24.0;
  pipeline.hasPackedBFrames = false;
  pipeline.compatibilityProfile = MediaCompatibilityProfile::standard;
  pipeline.includesAppSrc = true;
  pipeline.skipInitialSeek = true;  // the disc reader seeks, not the pipeline
  // A negative offset counts as the start of the title: -5 gives 0, 600 stays 600.
  pipeline.timelineOriginPositionSeconds = std::max(0.0, options.startOffset);

  // The bitrate logged is the one asked for, before buildPipelineDescription() clamps it to the
  // encoder's range: 8,000,000 bit/s shows as 8000 kbps, and 0 as the default 4000.
  logger.debug(fmt::format(
      "BDMV session parameters: disc={}, title={}, videoTrack={}, audioTrack={}, subtitleTrack={}, codec={}, "
      "bitrate={}kbps, startOffset={:.3f}s, output={}x{} (sent {}x{}), titleDuration={:.3f}s, audioChannels={}, audioCodec={}, "
      "videoCodec={}, videoPID=0x{:x}, audioPID=0x{:x}",
      options.discPath, options.titleIndex, options.videoTrackIndex, options.audioTrackIndex,
      options.subtitleTrackIndex, pipeline.detectedVideoCodec,
      GStreamerBlurayTranscodingSession::encoderBitrateKbps(options.targetBitrate), options.startOffset,
      options.outputWidth, options.outputHeight, GStreamerBlurayTranscodingSession::sentPictureSize(options).width,
      GStreamerBlurayTranscodingSession::sentPictureSize(options).height, options.titleDurationSeconds, options.sourceAudioChannels,
      pipeline.detectedAudioCodec, options.videoCodecName, options.videoPID, options.audioPID));
  logger.debug("BDMV pipeline: " + pipeline.pipelineString);

  TranscodingSessionOptions wrapped;
  wrapped.sessionID = options.sessionID;
  wrapped.filePath = options.discPath;
  wrapped.videoTrackIndex = options.videoTrackIndex;
  wrapped.audioTrackIndex = options.audioTrackIndex;
  wrapped.subtitleTrackIndex = options.subtitleTrackIndex;
  // The resolved codec, not the requested one, so the wrapped session agrees with the encoder
  // named in the pipeline text.
  wrapped.codecPreference = codec;
  wrapped.targetBitrate = options.targetBitrate;
  wrapped.startOffset = options.startOffset;
  wrapped.lengthSeconds = options.titleDurationSeconds;
  // The same even-sided size that the pipeline's scaling step uses, so the announced and the
  // encoded picture agree.
  const ScaledDimensions sent = GStreamerBlurayTranscodingSession::sentPictureSize(options);
  wrapped.outputWidth = sent.width;
  wrapped.outputHeight = sent.height;
  wrapped.quality = options.quality;
  wrapped.pipelineOverride = std::move(pipeline);
  return wrapped;
}

}  // namespace

// The initializers depend on the members' declaration order: wrappedOptions() reads options_ and
// logs through logger_, so both must stay declared before wrappedSession_.
GStreamerBlurayTranscodingSession::GStreamerBlurayTranscodingSession(BlurayTranscodingOptions options)
    : options_(std::move(options)),
      logger_("BDMVSession[" + options_.sessionID.substr(0, 8) + "]"),
      wrappedSession_(std::make_shared<GStreamerTranscodingSession>(wrappedOptions(options_, logger_))) {}

GStreamerBlurayTranscodingSession::~GStreamerBlurayTranscodingSession() { cancelled_ = true; }

TranscodingStreams GStreamerBlurayTranscodingSession::start() {
  logger_.info(fmt::format("Starting BDMV transcoding session for disc: {}, title: {}", options_.discPath,
                           options_.titleIndex));
  if (options_.videoTrackIndex > 0 || options_.audioTrackIndex > 0) {
    logger_.warning(fmt::format(
        "BDMV stream selection uses tsdemux auto-linking by media type (requested videoTrackIndex={}, "
        "audioTrackIndex={}); track matching is best-effort when multiple streams share the same codec.",
        options_.videoTrackIndex, options_.audioTrackIndex));
  }
  // Must come before the feeding, which pushes into this session. If it throws, feedingDone_ stays
  // empty and a later stopAndWait() has no thread to wait for.
  TranscodingStreams streams = wrappedSession_->start();  // a failure goes to the caller; nothing is fed
  startFeedingLoop();
  return streams;
}

void GStreamerBlurayTranscodingSession::startFeedingLoop() {
  BlurayFeedingParameters parameters;
  parameters.sessionID = options_.sessionID;
  parameters.discPath = options_.discPath;
  parameters.titleIndex = options_.titleIndex;
  parameters.startOffset = options_.startOffset;
  parameters.videoCodecName = options_.videoCodecName;
  parameters.videoPID = options_.videoPID;
  parameters.audioPID = options_.audioPID;

  std::promise<void> done;
  {
    // The future is stored before the thread exists, so a stop that finds the thread running also
    // finds something to wait on.
    std::lock_guard lock(mutex_);
    feedingDone_ = done.get_future().share();
  }
  std::thread([weak = weak_from_this(), parameters = std::move(parameters), done = std::move(done)]() mutable {
    // The strong reference lasts for the whole feeding and keeps cancelled_ and logger_, both
    // passed by reference, alive. Dropping the outside references therefore does not end the
    // feeding; a stop does.
    if (auto self = weak.lock()) {
      const std::shared_ptr<GStreamerTranscodingSession> wrapped = self->wrappedSession_;
      BlurayFeedTarget target;
      target.push = [wrapped](std::string_view chunk, double pts) { return wrapped->pushDataToAppSrc(chunk, pts); };
      target.signalEndOfStream = [wrapped] { wrapped->signalAppSrcEndOfStream(); };
      target.fail = [wrapped](const std::string& message) {
        wrapped->failExternally(message, STREAM_ERROR_FFMPEG_FAILED);
      };
      target.isStoppedOrFailed = [wrapped] {
        const auto state = wrapped->state().value;
        return state == GStreamerTranscodingState::Case::stopped || state == GStreamerTranscodingState::Case::failed;
      };
      target.preScan.setPreScanPTS = [wrapped](double audio, std::optional<double> video) {
        wrapped->setBDMVPreScanPTS(audio, video);
      };
      target.preScan.setStreamDomainOffset = [wrapped](double seconds) {
        wrapped->setBDMVStreamDomainOffset(seconds);
      };
      target.preScan.setPreIDRVideoGap = [wrapped](double seconds) { wrapped->setBDMVPreIDRVideoGap(seconds); };
      runBlurayFeeding(parameters, target, self->cancelled_, self->logger_);
    }
    // Stands outside the if so that waiters are released even when the session was gone before the
    // thread ran. By now the thread has given up its own reference to the session.
    done.set_value();
  }).detach();
}

PlaybackStarted GStreamerBlurayTranscodingSession::startPlayback() {
  PlaybackStarted started;
  started.streams = start();
  started.durationSeconds = options_.titleDurationSeconds;
  return started;
}

void GStreamerBlurayTranscodingSession::requestStop() {
  // Raised first, so that a push released by the wrapped session's stop finds the flag already
  // set.
  cancelled_ = true;
  wrappedSession_->requestStop();
}

PlaybackProgress GStreamerBlurayTranscodingSession::progress() {
  // An origin of 600 s and a last emitted frame at 12.5 s give a position of 612.5 s.
  return {wrappedSession_->state().description(),
          wrappedSession_->timelineOriginPositionSeconds() + wrappedSession_->lastEmittedVideoPTS()};
}

std::optional<StreamEndOverride> GStreamerBlurayTranscodingSession::takeStreamEndOverride() {
  return wrappedSession_->takeStreamEndOverride();
}

std::shared_future<void> GStreamerBlurayTranscodingSession::stop() {
  cancelled_ = true;
  {
    std::lock_guard lock(mutex_);
    if (feedingDone_) logger_.debug("Cancelled BDMV feeding task without blocking stop path");
  }
  return wrappedSession_->stop();
}

void GStreamerBlurayTranscodingSession::stopAndWait() {
  cancelled_ = true;
  wrappedSession_->stopAndWait();
  std::optional<std::shared_future<void>> feeding;
  {
    // The shared future is copied out and waited on without the lock, so a concurrent stop() is
    // not held up for the length of the wait.
    std::lock_guard lock(mutex_);
    feeding = feedingDone_;
  }
  // With the transcoder released, a push under way returns at once and the task ends at its
  // next check; a read under way finishes first.
  if (feeding && feeding->wait_for(kFeedingEndWait) != std::future_status::ready) {
    logger_.warning("BDMV feeding task still running after stop; it ends after its current disc read");
  }
}

}  // namespace marquelle
