// Starting a session: the plan, the pipeline built from it, its preroll, the seek to the asked
// instant, the timeline's origin, and the pull loops. start() reads as that list; each step below
// does one of them, holding the session's lock as start() does.
#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "media/DemuxerSeekLead.h"
#include "media/EncoderInputStart.h"
#include "media/FilterTailGuard.h"
#include "media/RawPadHold.h"
#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/KeyFrameSeek.h"
#include "media/MpegPictureTimes.h"
#include "media/PipelineProgress.h"
#include "media/PipelineQueries.h"
#include "media/PreSeekHold.h"
#include "media/UntimedStreamStart.h"

namespace marquelle {
namespace {

// Shortest decimal text that reads back to the same value, with at least one digit after the point.
std::string decimalText(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

TranscodingStreams GStreamerTranscodingSession::start() {
  std::unique_lock lock(mutex_);
  claimStartLocked();
  const PipelineDescription description = describePipeline(lock);
  const VideoBufferSizing sizing = adoptDescriptionLocked(description);
  buildPipelineLocked(lock, description.pipelineString);
  findElementsLocked(lock);
  TranscodingStreams streams = openStreamsLocked(sizing);
  prerollLocked(lock);
  if (startsAtOrPastTheEndLocked()) {
    endBeforePlayingLocked();
    return streams;
  }
  const double target = startStreamTimeLocked();
  const bool seeked = seekToStartLocked(target);
  const double origin = timelineOriginLocked(lock, seeked, target);
  playFromLocked(lock, origin);
  return streams;
}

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

bool GStreamerTranscodingSession::feedsAppSrc() const {
  return pipelineOverride_ && pipelineOverride_->includesAppSrc;
}

void GStreamerTranscodingSession::claimStartLocked() {
  if (startCalled_ || state_ != GStreamerTranscodingState::starting()) {
    throw TranscodingSessionError(TranscodingSessionErrorCode::alreadyStarted, "");
  }
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw TranscodingSessionError(TranscodingSessionErrorCode::notInitialized, "");
  }
  startCalled_ = true;
  logger_.info("Starting GStreamer transcoding session for raw frame output");
}

PipelineDescription GStreamerTranscodingSession::describePipeline(std::unique_lock<std::mutex>& lock) {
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
    return description;
  }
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
  codecPreference_ = plan.codecPreference;
  videoEncoderFactory_ = plan.videoEncoderFactory;
  return plan.description;
}

GStreamerTranscodingSession::VideoBufferSizing GStreamerTranscodingSession::adoptDescriptionLocked(
    const PipelineDescription& description) {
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
  return sizing;
}

void GStreamerTranscodingSession::buildPipelineLocked(std::unique_lock<std::mutex>& lock,
                                                      const std::string& pipelineString) {
  // The description holds no path: the file source gets its location as a property below.
  GError* rawError = nullptr;
  GstElement* parsed = gst_parse_launch(pipelineString.c_str(), &rawError);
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
  // Its decoding bin links what follows before the data of a raw parser (AIFF) can go.
  holdRawPadsInDecodingBins(pipeline_.get());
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
    watchForUntimedStreamLocked(demuxer.get());
  }
}

// A program stream whose packets carry no times cannot be sought (UntimedStreamStart.h): a start at
// an offset plays it from its start, its pictures before the offset dropped by the encoder. Decided
// at the demuxer's first buffer, before the preroll's first picture reaches the encoder.
void GStreamerTranscodingSession::watchForUntimedStreamLocked(GstElement* demuxer) {
  const std::optional<gint64> startAt = exactSeekPosition(startOffset_);
  if (!(startOffset_ > 0) || !startAt || feedsAppSrc() || seekLeadSeconds(sourceContainerFormat_) <= 0) return;
  const gst::ElementPtr encoder{gst_bin_get_by_name(GST_BIN(pipeline_.get()), "videoencoder")};
  if (!encoder) return;
  const std::shared_ptr<GstPad> input(gst_element_get_static_pad(encoder.get(), "sink"),
                                      [](GstPad* pad) { if (pad != nullptr) gst_object_unref(pad); });
  untimedStart_ = std::make_unique<UntimedStreamStart>(
      demuxer, [input, at = *startAt] { startFirstSegmentAt(input.get(), at); });
}

void GStreamerTranscodingSession::findElementsLocked(std::unique_lock<std::mutex>& lock) {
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
  if (feedsAppSrc()) {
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
}

TranscodingStreams GStreamerTranscodingSession::openStreamsLocked(const VideoBufferSizing& sizing) {
  TranscodingStreams streams = outputs_.open(
      mediaCompatibilityProfile_ == MediaCompatibilityProfile::legacyAviMpeg4LayerAudio
          ? BoundedStream<VideoFrameData>::kUnbounded
          : sizing.limit,
      !textSubtitleTrackIndices_.empty());
  // A source without sound has no sound to wait for: its audio stream is over from the start.
  if (!audioAppSink_) outputs_.finishAudio();
  return streams;
}

void GStreamerTranscodingSession::prerollLocked(std::unique_lock<std::mutex>& lock) {
  logger_.info("Setting pipeline to PAUSED state");
  const PausedWait paused = feedsAppSrc() ? pauseFedPipelineLocked(lock) : pauseWhileProgressingLocked(lock);
  if (stopRequested_.load()) {
    failStart(lock, TranscodingSessionErrorCode::stoppedWhileStarting, "", "Session stopped while starting", true);
  }
  logger_.debug(fmt::format("Wait result: {}, current: {}, pending: {}", stateChangeReturnName(paused.result),
                            stateName(paused.current), stateName(paused.pending)));
  failIfNotPrerolledLocked(lock, paused);
  continueUnprerolledFedPipelineLocked(paused);
}

void GStreamerTranscodingSession::failIfPausedChangeFailedLocked(std::unique_lock<std::mutex>& lock,
                                                                  GstStateChangeReturn changed) {
  logger_.debug(fmt::format("Set state result: {}", stateChangeReturnName(changed)));
  if (changed == GST_STATE_CHANGE_FAILURE) {
    failStart(lock, TranscodingSessionErrorCode::pausedFailed, "", "Failed to set pipeline to PAUSED", true);
  }
}

GStreamerTranscodingSession::PausedWait GStreamerTranscodingSession::pauseFedPipelineLocked(
    std::unique_lock<std::mutex>& lock) {
  // Its source is fed by the session: the change opens no file.
  failIfPausedChangeFailedLocked(lock, gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED));
  logger_.debug("Waiting for PAUSED state (timeout: 0.25s, appsrc pipeline warmup)");
  PausedWait paused{.withAppSrc = true};
  paused.result = gst::waitForState(pipeline_.get(), &paused.current, &paused.pending, 250 * GST_MSECOND, stopRequested_);
  return paused;
}

GStreamerTranscodingSession::PausedWait GStreamerTranscodingSession::pauseWhileProgressingLocked(
    std::unique_lock<std::mutex>& lock) {
  // A pipeline that prerolls slowly on a busy machine is late, not stuck: the wait, the change
  // itself included (it opens the file, which on a disk that stopped answering does not return),
  // ends on no progress for the stall limit (or at the ceiling).
  PipelineProgress progress(pipeline_.get());
  ProgressWait wait(startWaits_, progress.counter());
  PausedWait paused;
  // The change itself gives its own answer to a failure the pipeline reports (a file that is
  // not there fails it), so only a stop ends it early.
  const std::optional<GstStateChangeReturn> changed = gst::changeStateWhileProgressing(
      pipeline_.get(), GST_STATE_PAUSED, wait, [this] { return stopRequested_.load(); });
  if (changed) {
    failIfPausedChangeFailedLocked(lock, *changed);
    logger_.debug(fmt::format("Waiting for PAUSED state (no progress for at most {}, {} in all)",
                              secondsText(startWaits_.stall), secondsText(startWaits_.ceiling)));
    // A failure the pipeline reports ends the wait at once: the state change would only stall.
    paused.result = gst::waitForStateWhileProgressing(pipeline_.get(), &paused.current, &paused.pending, wait, [this] {
      return stopRequested_.load() || missingElements_->failure.failed();
    });
  } else {
    if (wait.ended()) logger_.warning(gst::stateChangeLeftText(GST_STATE_PAUSED, wait));
    // Where the change stands now, without waiting.
    paused.result = gst_element_get_state(pipeline_.get(), &paused.current, &paused.pending, 0);
  }
  if (wait.ended()) {
    paused.hang = wait.reason();
    logger_.warning(fmt::format("The preroll ended unfinished after {:.1f} s: {}", wait.elapsedSeconds(), paused.hang));
  }
  return paused;
}

void GStreamerTranscodingSession::failIfNotPrerolledLocked(std::unique_lock<std::mutex>& lock,
                                                           const PausedWait& paused) {
  if (!paused.prerolled() && (!paused.withAppSrc || paused.result == GST_STATE_CHANGE_FAILURE)) {
    // A stream the machine has no decoder for keeps its branch from ever prerolling: say so.
    if (const std::string missing = missingElementsText(); !missing.empty()) {
      logger_.error("Pipeline cannot preroll: " + missing);
      failStart(lock, TranscodingSessionErrorCode::missingElement, missing, "Cannot play this file: " + missing, true);
    }
  }
  if (const std::optional<std::string> failure = missingElements_->failure.failure(); failure && !paused.prerolled()) {
    logger_.error("The pipeline failed while prerolling: " + *failure);
    failStart(lock, TranscodingSessionErrorCode::pausedWaitFailed, "", "Failed waiting for PAUSED state", true);
  }
  if (paused.result == GST_STATE_CHANGE_FAILURE) {
    failStart(lock, TranscodingSessionErrorCode::pausedWaitFailed, "", "Failed waiting for PAUSED state", true);
  }
  if (paused.stillBeforePaused() && !paused.withAppSrc) {
    logger_.error(fmt::format("Pipeline failed to reach PAUSED state (stuck in {}, {}). This usually means a "
                              "required GStreamer element/plugin is missing. {}",
                              stateName(paused.current), paused.hang, pipelineStateSummaryLocked()));
    failStart(lock, TranscodingSessionErrorCode::pausedStuck,
              stateName(paused.current) + "). A required GStreamer element or plugin may be missing. Check server "
                                          "logs for details.",
              "Pipeline stuck in " + stateName(paused.current) + " — missing GStreamer element or plugin", true);
  }
}

void GStreamerTranscodingSession::continueUnprerolledFedPipelineLocked(const PausedWait& paused) {
  if (!paused.withAppSrc || !paused.stillBeforePaused()) return;
  logger_.info(fmt::format("Appsrc pipeline has not preroll'ed in PAUSED yet (current={}, pending={}); continuing to "
                           "PLAYING and waiting for external feeder bytes. {}",
                           stateName(paused.current), stateName(paused.pending), pipelineStateSummaryLocked()));
}

bool GStreamerTranscodingSession::startsAtOrPastTheEndLocked() {
  if (!(startOffset_ > 0) || feedsAppSrc()) return false;
  // The file's length as the answer gives it: a demuxer's own can be an estimate from the bitrate
  // (a short program stream without times tells 0.3 s of its 0.8), which would end a start
  // inside the file before its first picture.
  const double duration = fileLengthLocked();
  return duration > 0 && startOffset_ >= duration;
}

void GStreamerTranscodingSession::endBeforePlayingLocked() {
  logger_.info(fmt::format("Start offset {}s is at or past the end of the file ({:.3f}s): the stream ends at once",
                           decimalText(startOffset_), fileLengthLocked()));
  cleanupLocked();
  state_ = GStreamerTranscodingState::stopped();
  outputs_.finishAll();
}

// A start at an offset sends first the picture at that instant, decoded from the key frame before
// it, and its sound from the same instant. A key frame that begins a moment after the offset
// (within kKeyFrameSnapSeconds: times rounded to the millisecond, a track moved by an encoder's
// priming) is the offset's own, as for stills: the start begins with it rather than with a glimpse
// of the picture before. So a key-unit seek goes first; where it lands before the offset, an
// accurate seek follows: the decoders drop what they decode before the offset, and the encoder's
// segment is made to begin at the offset too, for demuxers that begin an accurate seek's segment
// at the key frame (the encoder then drops those pictures, and stamps the one that spans the
// offset with the offset itself). A demuxer that lands late is asked earlier, its segments made to
// begin at the offset (DemuxerSeekLead.h).
bool GStreamerTranscodingSession::seekToStartLocked(double target) {
  const double s = startOffset_;
  const bool withAppSrc = feedsAppSrc();
  const bool skipSeek = pipelineOverride_ && pipelineOverride_->skipInitialSeek;
  const double lead = withAppSrc ? 0.0 : seekLeadSeconds(sourceContainerFormat_);
  bool seeked = false;
  // Seeks and waits for the pipeline to preroll where it landed (a demuxer answers the position
  // only then); where it landed, when the seek was made and the position can be told. The seek goes
  // to the demuxer, once (sendSeekToDemuxer): sent to the pipeline it goes up from every sink, and a
  // demuxer that does not know the copies for one seek seeks again for each. On a loaded machine the first seek's data
  // can have passed before a copy flushes it, and the copy's segment then no longer begins at the
  // offset (the probes that move it are spent): the start shows the key frame before the offset.
  const auto seekTo = [&](GstSeekFlags flags, gint64 position, const char* flagsText) -> std::optional<double> {
    logger_.debug(fmt::format("Seek flags: FLUSH | {}, position: {}ns", flagsText, position));
    GstEvent* seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags),
                                        GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_NONE, -1);
    if (!sendSeekToDemuxer(pipeline_.get(), seek)) return std::nullopt;
    seeked = true;
    if (!withAppSrc) {
      GstState landed = GST_STATE_VOID_PENDING;
      PipelineProgress progress(pipeline_.get());
      ProgressWait wait(startWaits_, progress.counter());
      gst::waitForStateWhileProgressing(pipeline_.get(), &landed, nullptr, wait, [this] {
        return stopRequested_.load() || missingElements_->failure.failed();
      });
      if (wait.ended()) logger_.warning("The seek did not preroll: " + wait.reason());
    }
    const std::optional<double> now = tryQueryPositionLocked();
    if (now) logger_.debug(fmt::format("Actual position after seek: {:.3f}s", *now));
    return now.value_or(-1);
  };
  if (s > 0 && untimedStart_ && untimedStart_->untimed()) {
    logger_.info(fmt::format("The stream carries no times to seek by: it plays from its start, the pictures before "
                             "{}s left out",
                             decimalText(s)));
  } else if (s > 0 && !skipSeek) {
    logger_.info(fmt::format("Performing initial seek to {}s (stream time {:.3f}s)", decimalText(s), target));
    const std::optional<gint64> keyFrame = keyFrameSeekPosition(target);
    std::optional<double> landed;
    if (keyFrame && !withAppSrc && lead == 0) landed = seekTo(GST_SEEK_FLAG_KEY_UNIT, *keyFrame, "KEY_UNIT");
    if (landed && *landed >= target - 0.0005) {
      logger_.info(fmt::format("Initial seek successful: key frame at {:.3f}s", *landed));
    } else if (const std::optional<LeadSeek> seek = armSeekLead(pipeline_.get(), lead, target)) {
      if (videoEncoderElement_) {
        gst::PadPtr input(gst_element_get_static_pad(videoEncoderElement_.get(), "sink"));
        startFirstSegmentAt(input.get(), seek->startAt);
      }
      landed = seekTo(GST_SEEK_FLAG_ACCURATE, seek->position, "ACCURATE");
      if (landed) logger_.info("Initial seek successful");
    }
    if (!landed) logger_.warning(fmt::format("Initial seek to {}s failed, starting from beginning", decimalText(s)));
  } else if (s > 0) {
    logger_.info("Skipping initial GStreamer seek (managed by external source)");
  }
  return seeked;
}

// The offset counts from the file's start, as players count it: where the demuxer's streams began
// in its stream time (0 but for MPEG streams, whose clock starts before them), read after the
// preroll, when every stream has begun.
double GStreamerTranscodingSession::startStreamTimeLocked() const {
  double target = startOffset_;
  const bool skipSeek = pipelineOverride_ && pipelineOverride_->skipInitialSeek;
  if (target > 0 && !skipSeek && !feedsAppSrc() && demuxerReach_) {
    target = offsetInDemuxerStreamTime(target, *demuxerReach_);
  }
  return target;
}

double GStreamerTranscodingSession::timelineOriginLocked(std::unique_lock<std::mutex>& lock, bool seeked,
                                                         double target) {
  const double s = startOffset_;
  double origin = 0;
  if (pipelineOverride_ && pipelineOverride_->timelineOriginPositionSeconds) {
    origin = *pipelineOverride_->timelineOriginPositionSeconds;
  } else if (s > 0 && untimedStart_ && untimedStart_->untimed()) {
    origin = target;  // the encoder's pictures begin there; the pipeline has no position to tell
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
  return origin;
}

void GStreamerTranscodingSession::playFromLocked(std::unique_lock<std::mutex>& lock, double origin) {
  // Unless a stop came meanwhile.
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

}  // namespace marquelle
