#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "logging/LogText.h"
#include "media/DemuxerSeekLead.h"
#include "media/EncoderInputStart.h"
#include "media/FilterTailGuard.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/KeyFrameSeek.h"
#include "media/MpegPictureTimes.h"
#include "media/PipelineQueries.h"
#include "media/PreSeekHold.h"
#include "media/ThreadJoin.h"

namespace marquelle {
namespace {

// Each text track costs a pipeline branch and a pull thread of its own, so a file with very many of
// them has only its first tracks extracted.
std::vector<std::int32_t> boundedTextTracks(std::vector<std::int32_t> indices) {
  if (indices.size() > GStreamerTranscodingSession::kMaxTextSubtitleTracks) {
    indices.resize(GStreamerTranscodingSession::kMaxTextSubtitleTracks);
  }
  return indices;
}

std::string loggerCategory(const std::string& sessionID) {
  return "GStreamerSession[" + logId(sessionID) + "]";
}

// Shortest decimal text that reads back to the same value, with at least one digit after the point.
std::string decimalText(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

GStreamerTranscodingSession::GStreamerTranscodingSession(TranscodingSessionOptions options)
    : sessionID_(std::move(options.sessionID)),
      filePath_(std::move(options.filePath)),
      videoTrackIndex_(options.videoTrackIndex),
      audioTrackIndex_(options.audioTrackIndex),
      subtitleTrackIndex_(options.subtitleTrackIndex),
      textSubtitleTrackIndices_(boundedTextTracks(options.textSubtitleTrackIndices)),
      targetBitrate_(options.targetBitrate),
      startOffset_(options.startOffset),
      outputWidth_(options.outputWidth),
      outputHeight_(options.outputHeight),
      quality_(options.quality),
      pipelineOverride_(std::move(options.pipelineOverride)),
      probedFormat_(std::move(options.probedFormat)),
      threads_(options.threads ? *options.threads
                               : codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()))),
      clock_(options.clock ? std::move(options.clock) : steadyMediaClock()),
      logger_(loggerCategory(sessionID_)),
      codecPreference_(options.codecPreference),
      alignment_(logger_, clock_, startOffset_, pipelineOverride_ && pipelineOverride_->includesAppSrc) {
  logger_.debug(fmt::format("sessionID = {}", logId(sessionID_)));
  logger_.debug(fmt::format("filePath = {}", filePath_));
  logger_.debug(fmt::format("videoTrackIndex = {}, audioTrackIndex = {}, subtitleTrackIndex = {}", videoTrackIndex_,
                            audioTrackIndex_, subtitleTrackIndex_));
  logger_.debug(fmt::format("codecPreference = {}, targetBitrate = {}, startOffset = {}", codecPreference_,
                            targetBitrate_, startOffset_));
  logger_.debug(fmt::format("outputWidth = {}, outputHeight = {}, quality = {}", outputWidth_, outputHeight_, quality_));
  if (options.textSubtitleTrackIndices.size() > textSubtitleTrackIndices_.size()) {
    logger_.warning(fmt::format("File has {} text subtitle tracks; only the first {} are extracted",
                                options.textSubtitleTrackIndices.size(), textSubtitleTrackIndices_.size()));
  }
}

GStreamerTranscodingSession::~GStreamerTranscodingSession() {
  // A session dropped without stop(): end its threads and release the pipeline here rather than
  // leave a pipeline playing with nobody to stop it.
  cancelRequested_.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    isRunning_ = false;
    if (videoThread_.joinable()) threads.push_back(std::move(videoThread_));
    if (audioThread_.joinable()) threads.push_back(std::move(audioThread_));
    for (auto& thread : subtitleThreads_) threads.push_back(std::move(thread));
    subtitleThreads_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads) joinUnlessSelf(thread);
  std::lock_guard lock(mutex_);
  if (pipeline_ || bus_ || busWatchSource_ != nullptr) cleanupLocked();
}

// ---- Read-only views -----------------------------------------------------------------------------

GStreamerTranscodingState GStreamerTranscodingSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
int GStreamerTranscodingSession::codecPreference() const {
  std::lock_guard lock(mutex_);
  return codecPreference_;
}
bool GStreamerTranscodingSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}
std::optional<StreamEndOverride> GStreamerTranscodingSession::streamEndOverride() const {
  std::lock_guard lock(mutex_);
  return streamEndOverride_;
}
std::optional<StreamEndOverride> GStreamerTranscodingSession::takeStreamEndOverride() {
  std::lock_guard lock(mutex_);
  auto value = std::move(streamEndOverride_);
  streamEndOverride_.reset();
  return value;
}
MediaCompatibilityProfile GStreamerTranscodingSession::mediaCompatibilityProfile() const {
  std::lock_guard lock(mutex_);
  return mediaCompatibilityProfile_;
}
std::string GStreamerTranscodingSession::sourceContainerFormat() const {
  std::lock_guard lock(mutex_);
  return sourceContainerFormat_;
}
std::string GStreamerTranscodingSession::sourceVideoCodec() const {
  std::lock_guard lock(mutex_);
  return sourceVideoCodec_;
}
std::string GStreamerTranscodingSession::audioCodec() const {
  std::lock_guard lock(mutex_);
  return audioCodec_;
}
double GStreamerTranscodingSession::timelineOriginPositionSeconds() const {
  std::lock_guard lock(mutex_);
  return alignment_.origin();
}
double GStreamerTranscodingSession::lastEmittedVideoPTS() const {
  std::lock_guard lock(mutex_);
  return outputs_.lastVideoPTS();
}
std::optional<StreamInitialization> GStreamerTranscodingSession::streamInitialization() const {
  std::lock_guard lock(mutex_);
  return outputs_.initialization();
}
std::uint64_t GStreamerTranscodingSession::videoSequenceNumber() const {
  std::lock_guard lock(mutex_);
  return outputs_.videoSequenceNumber();
}
std::uint64_t GStreamerTranscodingSession::audioSequenceNumber() const {
  std::lock_guard lock(mutex_);
  return outputs_.audioSequenceNumber();
}

// ---- start ------------------------------------------------------------------------------------------

void GStreamerTranscodingSession::failStart(std::unique_lock<std::mutex>& lock, TranscodingSessionErrorCode code,
                                            const std::string& message, const std::string& stateText, bool cleanup) {
  (void)lock;
  // Every failure after the pipeline exists releases it at once, bus watch included, so a failed
  // start holds nothing until someone remembers to stop it.
  if (cleanup) cleanupLocked();
  state_ = GStreamerTranscodingState::failed(stateText);
  outputs_.finishAll();
  throw TranscodingSessionError(code, message);
}

TranscodingStreams GStreamerTranscodingSession::start() {
  std::unique_lock lock(mutex_);
  if (startCalled_ || state_ != GStreamerTranscodingState::starting()) {
    throw TranscodingSessionError(TranscodingSessionErrorCode::alreadyStarted, "");
  }
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw TranscodingSessionError(TranscodingSessionErrorCode::notInitialized, "");
  }
  startCalled_ = true;
  logger_.info("Starting GStreamer transcoding session for raw frame output");

  PipelineDescription description;
  if (pipelineOverride_) {
    description.pipelineString = pipelineOverride_->pipelineString;
    description.detectedAudioCodec = pipelineOverride_->detectedAudioCodec;
    description.detectedContainer = pipelineOverride_->detectedContainer;
    description.detectedVideoCodec = pipelineOverride_->detectedVideoCodec;
    description.sourceFrameRate = pipelineOverride_->sourceFrameRate;
    description.hasPackedBFrames = pipelineOverride_->hasPackedBFrames;
    description.compatibilityProfile = pipelineOverride_->compatibilityProfile;
    description.hasVideoBranch = videoTrackIndex_ >= 0;
  } else {
    // The start's probe result when the caller has one; a probe of our own otherwise. Neither
    // needs the lock (the fields they read are fixed at construction).
    lock.unlock();
    const DetectedMediaFormat format = probedFormat_ ? *probedFormat_ : detectMediaFormat();
    const PipelinePlan plan = planFor(format);
    lock.lock();
    if (stopRequested_.load()) {
      failStart(lock, TranscodingSessionErrorCode::stoppedWhileStarting, "", "Session stopped while starting", false);
    }
    logNotes(format.notes);
    logNotes(plan.notes);
    description = plan.description;
    codecPreference_ = plan.codecPreference;
    videoEncoderFactory_ = plan.videoEncoderFactory;
  }
  audioCodec_ = description.detectedAudioCodec;
  sourceContainerFormat_ = description.detectedContainer;
  sourceVideoCodec_ = description.detectedVideoCodec;
  sourceUsesPackedBFrames_ = description.hasPackedBFrames;
  mediaCompatibilityProfile_ = description.compatibilityProfile;
  hasVideoBranch_ = description.hasVideoBranch;
  hasAudioBranch_ = description.hasAudioBranch;
  logger_.info(fmt::format("Pipeline: {}", description.pipelineString));

  const VideoBufferSizing sizing = videoBufferSizing(description.sourceFrameRate);
  startupTransportBoostDurationSeconds_ = videoTrackIndex_ >= 0 ? 5.0 : 0.0;
  logger_.info(fmt::format("Startup stream buffer sizing: window={:.2f}s, video={} (computed={}, extra={}, fps={:.3f}), "
                           "audio={} (computed={}, extra={}, packetDuration={:.3f}s)",
                           6.0, sizing.limit, sizing.computed, sizing.extra, sizing.frameRate,
                           SessionOutputs::kAudioBuffer, 30, 32,
                           0.2));
  if (startupTransportBoostDurationSeconds_ > 0) {
    logger_.info(fmt::format("Startup transport boost enabled: duration={:.3f}s", startupTransportBoostDurationSeconds_));
  }

  // Parse. The description holds no path: the file source gets its location as a property below.
  GError* rawError = nullptr;
  GstElement* parsed = gst_parse_launch(description.pipelineString.c_str(), &rawError);
  gst::ErrorPtr parseError(rawError);
  if (parsed != nullptr && parseError) {
    const std::string message = parseError->message ? parseError->message : "Unknown error";
    logger_.error(fmt::format("Pipeline parse error (partial pipeline returned): {}", message));
    gst_object_unref(parsed);
    failStart(lock, TranscodingSessionErrorCode::pipelineParseError, message, "Pipeline parse error: " + message, false);
  }
  if (parsed == nullptr) {
    const std::string message = parseError && parseError->message ? parseError->message : "Unknown error";
    failStart(lock, TranscodingSessionErrorCode::pipelineCreateFailed, message, "Failed to create pipeline: " + message,
              false);
  }
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  guardFilterTails(pipeline_.get());
  fillMpegPictureTimes(pipeline_.get());
  if (GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_.get()), "filesource")) {
    g_object_set(source, "location", filePath_.c_str(), nullptr);
    gst_object_unref(source);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(filePath_, ec);
    if (!ec) sourceSizeAtStart_ = size;
  }

  installBusWatchLocked();
  if (gst::ElementPtr demuxer{gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux")}) {
    demuxerReach_.emplace(demuxer.get());
  }

  videoAppSink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "videosink"));
  if (videoAppSink_) {
    logger_.debug("Got video appsink element");
  } else if (hasVideoBranch_) {
    failStart(lock, TranscodingSessionErrorCode::missingVideoSink, "", "Failed to get video appsink", true);
  }
  audioAppSink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "audiosink"));
  if (audioAppSink_) {
    logger_.debug("Got audio appsink element");
  } else if (hasAudioBranch_) {
    failStart(lock, TranscodingSessionErrorCode::missingAudioSink, "", "Failed to get audio appsink", true);
  }
  videoEncoderElement_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "videoencoder"));
  if (videoEncoderElement_) {
    logger_.debug("Got video encoder element for dynamic bitrate control");
    // Matroska's tracks share the file's one clock and have no offsets of their own, but its
    // demuxer's segments can disagree at the start (see EncoderInputStart): the sound is lined up
    // by buffer times there. Other containers keep per-track offsets in their segments (an MP4
    // edit list that cuts the AAC priming) and are lined up by stream times.
    // The HLS session mends the same fault differently, keeping the demuxer's first segments
    // (keepFirstSegments): its streams meet only in the muxer, which orders them by running time,
    // so the segments themselves must agree there. Here the session lines the sound up itself,
    // against the first picture it sends, and needs only that picture's time in the file's clock,
    // read where the picture enters the encoder after the seek's clipping; the segments reach
    // only our own sinks and stay as the demuxer made them.
    if (sourceContainerFormat_ == "matroska") {
      gst::PadPtr input(gst_element_get_static_pad(videoEncoderElement_.get(), "sink"));
      videoInputStart_ = std::make_unique<EncoderInputStart>(input.get());
    }
    if (GstElementFactory* factory = gst_element_get_factory(videoEncoderElement_.get())) {
      videoEncoderFactory_ = GST_OBJECT_NAME(factory);
    }
  } else {
    logger_.warning("Could not find video encoder element 'videoencoder' — dynamic bitrate adjustment unavailable");
  }
  for (const std::int32_t index : textSubtitleTrackIndices_) {
    const std::string name = fmt::format("subtitlesink_{}", index);
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_.get()), name.c_str())) {
      subtitleAppSinks_[index].reset(sink);
      logger_.debug(fmt::format("Got subtitle appsink for track {}", index));
    } else {
      logger_.warning(fmt::format("Failed to get subtitle appsink '{}' — track {} will not be extracted", name, index));
    }
  }
  const bool withAppSrc = pipelineOverride_ && pipelineOverride_->includesAppSrc;
  if (withAppSrc) {
    appSrc_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    if (!appSrc_) failStart(lock, TranscodingSessionErrorCode::missingAppSrc, "", "Failed to get appsrc", true);
    logger_.debug("Got appsrc element");
  }

  if (gst::PadPtr pad{audioAppSink_ ? gst_element_get_static_pad(audioAppSink_.get(), "sink") : nullptr}) {
    if (gst::CapsPtr caps{gst_pad_get_current_caps(pad.get())}) {
      logger_.info(fmt::format("Audio appsink input caps: {}", gst::capsText(caps.get())));
    }
    gst::PadPtr peer{gst_pad_get_peer(pad.get())};
    gst::ElementPtr parent{peer ? gst_pad_get_parent_element(peer.get()) : nullptr};
    logger_.info(fmt::format("Audio appsink peer element: {}", parent ? GST_OBJECT_NAME(parent.get()) : "Unknown"));
  }

  // Streams.
  TranscodingStreams streams = outputs_.open(
      mediaCompatibilityProfile_ == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio
          ? BoundedStream<VideoFrameData>::kUnbounded
          : sizing.limit,
      !textSubtitleTrackIndices_.empty());
  // A source without sound has no sound to wait for: its audio stream is over from the start.
  if (!audioAppSink_) outputs_.finishAudio();

  // Preroll.
  logger_.info("Setting pipeline to PAUSED state");
  const GstStateChangeReturn pausedResult = gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
  logger_.debug(fmt::format("Set state result: {}", stateChangeReturnName(pausedResult)));
  if (pausedResult == GST_STATE_CHANGE_FAILURE) {
    failStart(lock, TranscodingSessionErrorCode::pausedFailed, "", "Failed to set pipeline to PAUSED", true);
  }
  const GstClockTime waitTimeout = withAppSrc ? 250 * GST_MSECOND : 10 * GST_SECOND;
  logger_.debug(withAppSrc ? "Waiting for PAUSED state (timeout: 0.25s, appsrc pipeline warmup)"
                           : "Waiting for PAUSED state (timeout: 10s)");
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  const GstStateChangeReturn waitResult =
      gst::waitForState(pipeline_.get(), &current, &pending, waitTimeout, stopRequested_);
  if (stopRequested_.load()) {
    failStart(lock, TranscodingSessionErrorCode::stoppedWhileStarting, "", "Session stopped while starting", true);
  }
  logger_.debug(fmt::format("Wait result: {}, current: {}, pending: {}", stateChangeReturnName(waitResult),
                            stateName(current), stateName(pending)));
  const bool prerolled = waitResult != GST_STATE_CHANGE_FAILURE &&
                         !(waitResult == GST_STATE_CHANGE_ASYNC && current < GST_STATE_PAUSED);
  if (!prerolled && (!withAppSrc || waitResult == GST_STATE_CHANGE_FAILURE)) {
    // A stream the machine has no decoder for keeps its branch from ever prerolling: say so.
    if (const std::string missing = missingElementsText(); !missing.empty()) {
      logger_.error("Pipeline cannot preroll: " + missing);
      failStart(lock, TranscodingSessionErrorCode::missingElement, missing, "Cannot play this file: " + missing, true);
    }
  }
  if (waitResult == GST_STATE_CHANGE_FAILURE) {
    failStart(lock, TranscodingSessionErrorCode::pausedWaitFailed, "", "Failed waiting for PAUSED state", true);
  }
  if (waitResult == GST_STATE_CHANGE_ASYNC && current < GST_STATE_PAUSED) {
    if (!withAppSrc) {
      logger_.error(fmt::format("Pipeline failed to reach PAUSED state (stuck in {}). This usually means a required "
                                "GStreamer element/plugin is missing. {}",
                                stateName(current), pipelineStateSummaryLocked()));
      failStart(lock, TranscodingSessionErrorCode::pausedStuck,
                stateName(current) +
                    "). A required GStreamer element or plugin may be missing. Check server logs for details.",
                "Pipeline stuck in " + stateName(current) + " — missing GStreamer element or plugin", true);
    }
    logger_.info(fmt::format("Appsrc pipeline has not preroll'ed in PAUSED yet (current={}, pending={}); continuing to "
                             "PLAYING and waiting for external feeder bytes. {}",
                             stateName(current), stateName(pending), pipelineStateSummaryLocked()));
  }

  // Initial seek. A start at an offset sends first the picture at that instant, decoded from the
  // key frame before it, and its sound from the same instant. A key frame that begins a moment
  // after the offset (within kKeyFrameSnapSeconds: times rounded to the millisecond, a track moved
  // by an encoder's priming) is the offset's own, as for stills: the start begins with it rather
  // than with a glimpse of the picture before. So a key-unit seek goes first; where it lands before
  // the offset, an accurate seek follows: the decoders drop what they decode before the offset,
  // and the encoder's segment is made to begin at the offset too, for demuxers that begin an
  // accurate seek's segment at the key frame (the encoder then drops those pictures, and stamps the
  // one that spans the offset with the offset itself).
  const double s = startOffset_;
  const bool skipSeek = pipelineOverride_ && pipelineOverride_->skipInitialSeek;
  bool seeked = false;
  // Seeks and waits for the pipeline to preroll where it landed (a demuxer answers the position
  // only then); where it landed, when the seek was made and the position can be told.
  const auto seekTo = [&](GstSeekFlags flags, gint64 position, const char* flagsText) -> std::optional<double> {
    logger_.debug(fmt::format("Seek flags: FLUSH | {}, position: {}ns", flagsText, position));
    if (!gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags), position)) {
      return std::nullopt;
    }
    seeked = true;
    if (!withAppSrc) {
      GstState landed = GST_STATE_VOID_PENDING;
      gst::waitForState(pipeline_.get(), &landed, nullptr, 5 * GST_SECOND, stopRequested_);
    }
    const std::optional<double> now = tryQueryPositionLocked();
    if (now) logger_.debug(fmt::format("Actual position after seek: {:.3f}s", *now));
    return now.value_or(-1);
  };
  // The offset counts from the file's start, as players count it: where the demuxer's streams
  // began in its stream time (0 but for MPEG streams, whose clock starts before them), read after
  // the preroll, when every stream has begun. A demuxer that lands late is asked earlier, its
  // segments made to begin at the offset (DemuxerSeekLead.h).
  double target = s;
  const double lead = withAppSrc ? 0.0 : seekLeadSeconds(sourceContainerFormat_);
  if (s > 0 && !skipSeek && !withAppSrc && demuxerReach_) {
    target += std::max(demuxerReach_->earliestSeconds().value_or(0.0), 0.0);
  }
  if (s > 0 && !skipSeek) {
    logger_.info(fmt::format("Performing initial seek to {}s (stream time {:.3f}s)", decimalText(s), target));
    const std::optional<gint64> keyFrame = keyFrameSeekPosition(target);
    const std::optional<gint64> exact = exactSeekPosition(target);
    const std::optional<gint64> early = exactSeekPosition(target - lead);
    std::optional<double> landed;
    if (keyFrame && !withAppSrc && lead == 0) landed = seekTo(GST_SEEK_FLAG_KEY_UNIT, *keyFrame, "KEY_UNIT");
    if (landed && *landed >= target - 0.0005) {
      logger_.info(fmt::format("Initial seek successful: key frame at {:.3f}s", *landed));
    } else if (exact && early) {
      if (lead > 0) {
        gst::ElementPtr demuxer(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux"));
        startDemuxedSegmentsAt(demuxer.get(), *exact);
      }
      if (videoEncoderElement_) {
        gst::PadPtr input(gst_element_get_static_pad(videoEncoderElement_.get(), "sink"));
        startFirstSegmentAt(input.get(), *exact);
      }
      landed = seekTo(GST_SEEK_FLAG_ACCURATE, *early, "ACCURATE");
      if (landed) logger_.info("Initial seek successful");
    }
    if (!landed) logger_.warning(fmt::format("Initial seek to {}s failed, starting from beginning", decimalText(s)));
  } else if (s > 0) {
    logger_.info("Skipping initial GStreamer seek (managed by external source)");
  }

  // Timeline origin.
  double origin = 0;
  if (pipelineOverride_ && pipelineOverride_->timelineOriginPositionSeconds) {
    origin = *pipelineOverride_->timelineOriginPositionSeconds;
  } else {
    // A position read after the seek is where the start landed, 0 included (the key frame at or
    // before the offset can be the very first picture); only a position that cannot be read yet
    // is asked again, and then the offset asked for stands in.
    std::optional<double> landed = tryQueryPositionLocked();
    origin = landed.value_or(0);
    const auto unknown = [&] { return seeked ? !landed.has_value() : origin <= 0.001; };
    if (s > 0 && unknown()) {
      for (int attempt = 0; attempt < 5 && unknown(); ++attempt) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
        landed = tryQueryPositionLocked();
        origin = landed.value_or(0);
      }
      if (unknown()) {
        logger_.warning(fmt::format(
            "Timeline origin query returned ~0s after initial seek to {:.3f}s; using requested start offset as origin", s));
        origin = target;
      }
    }
  }
  origin = std::max(origin, 0.0);
  logger_.debug(fmt::format("Timeline origin set to {:.3f}s at session start", origin));

  // Play, unless a stop came meanwhile.
  if (stopRequested_.load()) {
    failStart(lock, TranscodingSessionErrorCode::stoppedWhileStarting, "", "Session stopped while starting", true);
  }
  logger_.info("Setting pipeline to PLAYING state");
  const GstStateChangeReturn playingResult = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  logger_.debug(fmt::format("Set state result: {}", stateChangeReturnName(playingResult)));
  if (playingResult == GST_STATE_CHANGE_FAILURE) {
    failStart(lock, TranscodingSessionErrorCode::playingFailed, "", "Failed to set pipeline to PLAYING", true);
  }

  isRunning_ = true;
  state_ = GStreamerTranscodingState::transcoding();
  streamEndOverride_.reset();
  realtimeFailureTriggered_ = false;
  // The audio waits for the video's first keyframe only when there is video.
  alignment_.begin(origin, videoAppSink_ != nullptr);
  logger_.info("GStreamer pipeline started successfully and is now transcoding");
  if (playingResult == GST_STATE_CHANGE_ASYNC) {
    const bool synced = gst_bin_sync_children_states(GST_BIN(pipeline_.get()));
    logger_.info(fmt::format("Pipeline state was ASYNC, synced children states: {}", synced ? "success" : "failed"));
  }
  startPullTasksLocked();
  return streams;
}

void GStreamerTranscodingSession::startPullTasksLocked() {
  if (videoAppSink_) {
    videoThread_ = std::thread(&GStreamerTranscodingSession::pullVideoSamplesLoop, this, gst::retain(videoAppSink_.get()));
  } else {
    logger_.info("No video branch: video pull loop not started");
  }
  if (audioAppSink_) {
    audioThread_ =
        std::thread(&GStreamerTranscodingSession::pullAudioSamplesLoop, this, gst::retain(audioAppSink_.get()));
  } else {
    logger_.info("No audio branch: audio pull loop not started");
  }
  for (const auto& [index, sink] : subtitleAppSinks_) {
    subtitleThreads_.emplace_back(&GStreamerTranscodingSession::pullSubtitleEventsLoop, this, index,
                                  gst::retain(sink.get()));
  }
}

// ---- stop ---------------------------------------------------------------------------------------------

std::shared_future<void> GStreamerTranscodingSession::stop() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  GStreamerInitializer::shared().post([self = shared_from_this(), done] {
    self->stopAndWait();
    done->set_value();
  });
  return future;
}

PlaybackStarted GStreamerTranscodingSession::startPlayback() {
  PlaybackStarted started;
  started.streams = start();
  started.durationSeconds = queryDuration();
  return started;
}

void GStreamerTranscodingSession::requestStop() {
  stopRequested_.store(true);
  cancelRequested_.store(true);
  wake_.notify_all();
}

PlaybackProgress GStreamerTranscodingSession::progress() {
  std::lock_guard lock(mutex_);
  return {state_.description(), queryPositionLocked()};
}

void GStreamerTranscodingSession::stopAndWait() {
  // A start under way holds the lock while it waits for the preroll: make it give up first.
  stopRequested_.store(true);
  std::lock_guard stopLock(stopMutex_);
  std::unique_lock lock(mutex_);
  if (state_ == GStreamerTranscodingState::stopped()) {
    logger_.debug("Session already stopped, skipping cleanup");
    return;
  }
  logger_.info("Stopping transcoding session and cleaning up GStreamer resources");
  isRunning_ = false;
  cancelRequested_.store(true);
  std::thread video = std::move(videoThread_);
  std::thread audio = std::move(audioThread_);
  std::vector<std::thread> subtitles = std::move(subtitleThreads_);
  subtitleThreads_.clear();
  lock.unlock();
  wake_.notify_all();
  if (video.joinable() || audio.joinable()) logger_.debug("Waiting for sample pull tasks to stop before cleanup");
  for (std::thread* thread : {&video, &audio}) {
    if (thread->joinable()) thread->join();
  }
  for (auto& thread : subtitles) {
    if (thread.joinable()) thread.join();
  }
  lock.lock();
  cleanupLocked();
  state_ = GStreamerTranscodingState::stopped();
  outputs_.finishAll();
  lock.unlock();
  // The pipeline's buffers were freed on many threads; hand what the allocator keeps back.
  GStreamerInitializer::shared().releaseFreedMemory();
  logger_.info("Transcoding session stopped and resources released");
}

void GStreamerTranscodingSession::cleanupLocked() {
  removeBusWatchLocked();
  bus_.reset();
  if (pipeline_) {
    logger_.debug("Setting pipeline to NULL state");
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
  }
  appSrc_.reset();
  videoAppSink_.reset();
  audioAppSink_.reset();
  videoEncoderElement_.reset();
  videoInputStart_.reset();
  subtitleAppSinks_.clear();
  demuxerReach_.reset();
  logger_.debug("Cleanup complete");
}

// ---- Queries and control --------------------------------------------------------------------------------

double GStreamerTranscodingSession::queryPositionLocked() { return tryQueryPositionLocked().value_or(0); }

std::optional<double> GStreamerTranscodingSession::tryQueryPositionLocked() {
  if (!pipeline_) return std::nullopt;
  gint64 position = 0;
  if (!gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &position) || position < 0) return std::nullopt;
  return static_cast<double>(position) / 1e9;
}

double GStreamerTranscodingSession::queryDuration() {
  std::lock_guard lock(mutex_);
  return queryDurationLocked();
}

double GStreamerTranscodingSession::queryDurationLocked() {
  if (cachedDuration_) return *cachedDuration_;
  if (!pipeline_) return 0;
  gint64 duration = 0;
  if (!gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration)) return 0;
  const double seconds = static_cast<double>(duration) / 1e9;
  if (seconds > 0) cachedDuration_ = seconds;
  return seconds;
}

TranscodingSessionSnapshot GStreamerTranscodingSession::snapshot() {
  std::lock_guard lock(mutex_);
  TranscodingSessionSnapshot snap;
  snap.filePath = filePath_;
  snap.codecPreference = codecPreference_;
  snap.targetBitrate = targetBitrate_;
  if (videoEncoderElement_) {
    guint bitrate = 0;
    g_object_get(videoEncoderElement_.get(), "bitrate", &bitrate, nullptr);
    snap.currentEncoderBitrateKbps = bitrate;
  }
  snap.outputWidth = outputWidth_;
  snap.outputHeight = outputHeight_;
  snap.currentPosition = queryPositionLocked();
  snap.duration = queryDurationLocked();
  snap.state = state_;
  return snap;
}

void GStreamerTranscodingSession::setEncoderBitrate(std::uint64_t kilobitsPerSecond) {
  std::lock_guard lock(mutex_);
  if (!videoEncoderElement_) {
    logger_.warning("Cannot set encoder bitrate — no encoder element reference");
    return;
  }
  // The encoder refuses values outside its range; clamp so the change always takes effect and
  // log the value actually applied.
  const auto [minimum, maximum] = PlannerEnvironment::registry().encoderBitrateRange(videoEncoderFactory_);
  const std::uint64_t applied = std::clamp(kilobitsPerSecond, minimum, maximum);
  g_object_set(videoEncoderElement_.get(), "bitrate", static_cast<guint>(applied), nullptr);
  if (applied != kilobitsPerSecond) {
    logger_.info(fmt::format("Encoder bitrate changed to {} kbps (requested {} kbps, clamped to {}-{})", applied,
                             kilobitsPerSecond, minimum, maximum));
  } else {
    logger_.info(fmt::format("Encoder bitrate changed to {} kbps", applied));
  }
}

std::string GStreamerTranscodingSession::pipelineStateSummary() {
  std::lock_guard lock(mutex_);
  return pipelineStateSummaryLocked();
}

std::string GStreamerTranscodingSession::pipelineStateSummaryLocked() {
  if (!pipeline_) return "pipeline=nil";
  auto describe = [](const char* name, GstElement* element) {
    if (element == nullptr) return fmt::format("{}=unavailable", name);
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn result = gst_element_get_state(element, &current, &pending, 0);
    return fmt::format("{}={}/{}[{}]", name, stateName(current), stateName(pending), stateChangeReturnName(result));
  };
  gst::ElementPtr demux(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux"));
  return describe("pipeline", pipeline_.get()) + ", " + describe("demux", demux.get()) + ", " +
         describe("videosink", videoAppSink_.get()) + ", " + describe("audiosink", audioAppSink_.get());
}

void GStreamerTranscodingSession::interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds) {
  if (!(seconds > 0)) return;
  wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [&] { return cancelRequested_.load() || !isRunning_; });
}

}  // namespace marquelle
