#include "media/GStreamerHLSSession.h"

#include <sys/stat.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "media/DemuxerFirstSegment.h"
#include "media/DemuxerReach.h"
#include "media/DemuxerSeekLead.h"
#include "media/DiscoveryTimedOut.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMessageBudget.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/KeyFrameSeek.h"
#include "media/MediaCodecNames.h"
#include "media/MpegPictureTimes.h"
#include "media/PipelinePlanner.h"
#include "media/PipelineProgress.h"
#include "media/RawPadHold.h"
#include "media/WorkLeftRunning.h"
#include "media/PipelineQueries.h"
#include "media/PreSeekHold.h"
#include "media/UntimedStreamStart.h"
#include "platform/HLSOutputRoot.h"
#include "platform/PrivateFolder.h"

namespace marquelle {

namespace fs = std::filesystem;

std::string_view fixedText(GStreamerHLSErrorCode code) {
  switch (code) {
    case GStreamerHLSErrorCode::alreadyStarted: return "Session already started";
    case GStreamerHLSErrorCode::notInitialized: return "GStreamer not initialized";
    case GStreamerHLSErrorCode::pipelineCreation: return "Failed to create pipeline: ";
    case GStreamerHLSErrorCode::pausedFailed: return "Failed to set pipeline to PAUSED";
    case GStreamerHLSErrorCode::pausedWaitFailed: return "Failed waiting for PAUSED state";
    case GStreamerHLSErrorCode::playingFailed: return "Failed to set pipeline to PLAYING";
    case GStreamerHLSErrorCode::outputFolder: return "Cannot create the HLS output folder: ";
    case GStreamerHLSErrorCode::pipelineError: return "Pipeline error: ";
    case GStreamerHLSErrorCode::stoppedStarting: return "Stopped before the first playlist was written";
    case GStreamerHLSErrorCode::playlistTimeout: return "Playlist not ready after ";
  }
  return "HLS session error";
}

namespace {

std::string shortID(const std::string& id) { return id.substr(0, 8); }

// How long the answer says the playlist was waited for: the stall limit when nothing moved for
// that long ("15s", as clients were promised), the ceiling when the encoder was still writing.
// The cause itself goes to the log.
std::string playlistWaitText(const ProgressWait& wait) {
  const std::chrono::milliseconds limit =
      wait.verdict() == ProgressWait::Verdict::overCeiling ? wait.limits().ceiling : wait.limits().stall;
  return fmt::format("{:g}s", std::chrono::duration<double>(limit).count());
}

// The session's folder as log lines name it: its name is the whole session id, which grants HLS
// access, so only its first 8 characters are written.
std::string loggedFolder(const fs::path& folder, const std::string& sessionID) {
  return (folder.parent_path() / (logId(sessionID) + "...")).string() + "/";
}

// The bus messages a session logs; the rest pass silently.
void logBusMessage(const AppLogger& logger, GstMessage* message) {
  const std::string source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "Unknown";
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: logger.info("End of stream from " + source); break;
    case GST_MESSAGE_ERROR: {
      const auto [text, debugText] = gst::messageDetail(message, "Unknown error");
      logger.error("GST ERROR from " + source + ": " + text);
      logger.error("Debug info: " + logClientText(debugText));
      break;
    }
    case GST_MESSAGE_WARNING:
      // A damaged file can raise one for every packet: within the budget GStreamer's own share.
      GStreamerMessageBudget::shared().spend(logger, [&] {
        const auto [text, debugText] = gst::messageDetail(message, "Unknown warning");
        logger.warning("GST WARNING from " + source + ": " + text);
        if (text.find("Failed to encode") != std::string::npos || text.find("NaN") != std::string::npos ||
            text.find("Inf") != std::string::npos) {
          logger.error("Audio encoding failure detected \u2014 debug: " + logClientText(debugText));
        }
      });
      break;
    case GST_MESSAGE_STATE_CHANGED:
      if (source.find("pipeline") != std::string::npos) {
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        logger.debug(source + " state changed: " + GStreamerTranscodingSession::stateName(oldState) + " -> " +
                     GStreamerTranscodingSession::stateName(newState));
      }
      break;
    default: break;
  }
}

// The last part of a GLib file error ("Error opening file \u201c...\u201d: No space left on device"),
// without the folder's path.
std::string reasonOf(const GError* error) {
  const std::string_view text = error && error->message ? error->message : "Unknown error";
  const std::size_t colon = text.rfind(": ");
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
}

// hlssink2 asks for a stream for every segment and every playlist version. The files are made
// private (0600) whatever the process's umask; a playlist is still written beside the old one and
// renamed over it, so a reader never sees half of it.
GOutputStream* openPrivateFile(GstElement* sink, const gchar* location, gpointer) {
  const std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(location), &g_object_unref);
  GError* rawError = nullptr;
  GFileOutputStream* stream =
      g_file_replace(file.get(), nullptr, FALSE,
                     static_cast<GFileCreateFlags>(G_FILE_CREATE_PRIVATE | G_FILE_CREATE_REPLACE_DESTINATION), nullptr,
                     &rawError);
  gst::ErrorPtr error(rawError);
  if (stream == nullptr) {
    // The sink reports a missing stream without its cause: say it first.
    // Segment names begin with the whole session id: only its first 8 characters are told.
    std::string name = fs::path(location).filename().string();
    if (const std::size_t mark = name.rfind('_'); mark != std::string::npos && mark > 8) {
      name = logId(name) + "..." + name.substr(mark);
    }
    GError* failure = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, "Cannot write %s: %s",
                                  name.c_str(), reasonOf(error.get()).c_str());
    gst_element_post_message(sink, gst_message_new_error(GST_OBJECT(sink), failure, nullptr));
    g_error_free(failure);
    return nullptr;
  }
  return G_OUTPUT_STREAM(stream);
}

void writePrivateFiles(GstElement* sink) {
  g_signal_connect(sink, "get-playlist-stream", G_CALLBACK(openPrivateFile), nullptr);
  g_signal_connect(sink, "get-fragment-stream", G_CALLBACK(openPrivateFile), nullptr);
}

}  // namespace

GStreamerHLSSession::GStreamerHLSSession(std::string sessionID, std::string filePath, double startOffset,
                                         std::int32_t outputWidth, std::int32_t outputHeight, bool isAudioOnly,
                                         std::int32_t videoBitrate,
                                         std::shared_ptr<const GStreamerMetadataExtractor> prober)
    : sessionID_(std::move(sessionID)),
      filePath_(std::move(filePath)),
      startOffset_(startOffset),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight),
      isAudioOnly_(isAudioOnly),
      videoBitrate_(videoBitrate),
      outputFolder_(HLSOutputRoot::sessionFolder(sessionID_)),
      prober_(std::move(prober)),
      logger_("HLSSession[" + shortID(sessionID_) + "]") {
  logger_.debug("sessionId = " + logId(sessionID_));
  logger_.debug("filePath = " + filePath_);
  logger_.debug(fmt::format("startOffset = {}", startOffset_));
  logger_.debug(fmt::format("outputWidth = {}, outputHeight = {}", outputWidth_, outputHeight_));
  logger_.debug(std::string("isAudioOnly = ") + (isAudioOnly_ ? "true" : "false"));
  logger_.debug("hlsOutputDirectory = " + loggedFolder(outputFolder_, sessionID_));
}

GStreamerHLSSession::~GStreamerHLSSession() {
  std::lock_guard lock(mutex_);
  cleanupLocked();
}

GStreamerHLSState GStreamerHLSSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The defaults when the probe fails; but a probe that ended for lack of progress fails the start
// (its error is rethrown, the state failed). Called by start() under mutex_.
GStreamerHLSSession::Format GStreamerHLSSession::detectMediaFormat() {
  Format format;
  if (!prober_) return format;
  MediaProbeResult probed;
  try {
    const WorkOnFile reading(filePath_);
    probed = prober_->probe(filePath_);
  } catch (const std::exception& error) {
    // A probe that ended for lack of progress ends the start: the pipeline would only open the
    // file again and wait as long a second time.
    if (discoveryTimedOut(error)) {
      logger_.error(fmt::format("The probe gave up: {}", logClientText(error.what())));
      state_ = {GStreamerHLSState::Case::failed, error.what()};
      throw;
    }
    const std::string_view what = error.what();
    logger_.warning(fmt::format("Failed to {}, defaulting to auto/aac/2ch ({})",
                                what.find("Failed to create discoverer") != std::string_view::npos ? "create discoverer"
                                                                                                    : "discover URI",
                                logClientText(what)));
    return format;
  }
  logger_.info("Container caps: " + logClientText(probed.containerCaps));
  format.containerFormat = containerFormatFor(probed.containerCaps, filePath_);
  logger_.info("Detected container: " + format.containerFormat);
  // Program streams play through decodebin, so the name above does not tell them.
  format.seekLeadSeconds = seekLeadSeconds(probed.containerFormat);
  format.lengthSeconds = probed.metadata.duration_seconds();
  format.hasVideo = !probed.videoStreams.empty();
  format.hasAudio = !probed.audioStreams.empty();
  if (!probed.audioStreams.empty()) {
    const ProbedAudioStream& audio = probed.audioStreams.front();
    logger_.info("Source audio caps: " + logClientText(audio.capsText));
    format.audioCodec = parseAudioCodecFromCaps(audio.capsText);
    if (format.audioCodec.empty()) {
      // Raw PCM and codecs without an explicit chain go to decodebin.
      format.audioCodec = mediaTypeOfCaps(audio.capsText);
      logger_.warning("Unknown audio codec in caps: " + logClientText(audio.capsText) + ", decoding with decodebin");
    }
    format.sourceAudioChannels = audio.channels > 0 ? audio.channels : 2;
  }
  logger_.info(fmt::format("Detected audio codec: {}, channels: {}", format.audioCodec, format.sourceAudioChannels));
  if (!probed.videoStreams.empty()) {
    const ProbedVideoStream& video = probed.videoStreams.front();
    format.orientation = video.orientation;
    format.interlaced = video.interlaced;
    const bool quarterTurn = planner::turnsAQuarter(video.orientation);
    format.pictureWidth = quarterTurn ? video.height : video.width;
    format.pictureHeight = quarterTurn ? video.width : video.height;
    if (!format.orientation.empty()) logger_.info("Detected picture orientation: " + format.orientation);
    if (format.interlaced) logger_.info("Detected interlaced video");
  }
  return format;
}

void GStreamerHLSSession::failLocked(GStreamerHLSErrorCode code, std::string message, bool releasePipeline) {
  GStreamerHLSError error(code, std::move(message));
  if (releasePipeline) cleanupLocked();
  state_ = {GStreamerHLSState::Case::failed, error.what()};
  throw error;
}

void GStreamerHLSSession::throwIfStoppedLocked() {
  if (state_.kind == GStreamerHLSState::Case::stopped) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::stoppedStarting, "");
  }
  // Asked to stop (a quit) but not stopped yet: give up, releasing what the start holds.
  if (stopRequested_.load()) failLocked(GStreamerHLSErrorCode::stoppedStarting, "", true);
}

GstStateChangeReturn GStreamerHLSSession::awaitStateChange(std::unique_lock<std::mutex>& lock,
                                                           std::string_view stateName,
                                                           GStreamerHLSErrorCode failureCode,
                                                           PipelineProgress& progress) {
  logger_.debug(fmt::format("Waiting for {} state (no progress for at most {}, {} in all)", stateName,
                            secondsText(waits_.preroll.stall), secondsText(waits_.preroll.ceiling)));
  const gst::ElementPtr pipeline = gst::retain(pipeline_.get());
  const std::shared_ptr<PipelineBusWatch> watch = watch_;
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  GstStateChangeReturn waited = GST_STATE_CHANGE_ASYNC;
  ProgressWait wait(waits_.preroll, progress.counter());
  lock.unlock();
  // In short steps, so that a failure the pipeline reports on its bus (the state change itself may
  // only time out) or a stop ends the wait at once; a busy machine's slow preroll goes on for as
  // long as it makes progress.
  waited = gst::waitForStateWhileProgressing(pipeline.get(), &current, &pending, wait, [&] {
    return watch->failure().has_value() || watch->cancelled() || stopRequested_.load();
  });
  lock.lock();
  logger_.debug(fmt::format("Wait result: {}, current: {}, pending: {}",
                            GStreamerTranscodingSession::stateChangeReturnName(waited),
                            GStreamerTranscodingSession::stateName(current),
                            GStreamerTranscodingSession::stateName(pending)));
  throwIfStoppedLocked();
  if (std::optional<std::string> failure = watch->failure()) {
    failLocked(GStreamerHLSErrorCode::pipelineError, *failure, true);
  }
  if (waited == GST_STATE_CHANGE_FAILURE) failLocked(failureCode, "", true);
  if (wait.ended()) {
    logger_.warning(fmt::format("No {} state after {:.1f} s: {}", stateName, wait.elapsedSeconds(), wait.reason()));
    failLocked(failureCode, "", true);
  }
  return waited;
}

std::vector<GstPad*> GStreamerHLSSession::encoderInputs() const {
  std::vector<GstPad*> pads;
  for (const char* name : {"videoencoder", "audioencoder"}) {
    gst::ElementPtr encoder(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name));
    if (!encoder) continue;
    // The pad stays alive with the pipeline; the hold takes its own reference.
    gst::PadPtr pad(gst_element_get_static_pad(encoder.get(), "sink"));
    if (pad) pads.push_back(pad.get());
  }
  return pads;
}

// The pipeline seeks once its branches are linked (data reached the hold), before anything reached
// an encoder; a seek that fails restarts from the beginning, as the first data is gone. The offset
// counts from the file's start, as for a pushed start: where the demuxer's streams began in its
// stream time (DemuxerReach::earliestSeconds), known once data reached every branch; and a demuxer
// that lands late is asked earlier (seekLeadSeconds), the encoders' segments still beginning at the
// offset.
void GStreamerHLSSession::seekToStartLocked(std::unique_lock<std::mutex>& lock, PreSeekHold& hold,
                                            const DemuxerReach& reach, const PipelineProgress& progress) {
  logger_.debug(fmt::format("Waiting for the first data before the initial seek (no progress for at most {}, {} in all)",
                            secondsText(waits_.preroll.stall), secondsText(waits_.preroll.ceiling)));
  const std::shared_ptr<PipelineBusWatch> watch = watch_;
  ProgressWait wait(waits_.preroll, progress.counter());
  lock.unlock();
  const PreSeekHold::Outcome outcome = hold.waitForData([&] {
    return watch->failure().has_value() || watch->cancelled() || stopRequested_.load() ||
           wait.look() != ProgressWait::Verdict::going;
  });
  lock.lock();
  throwIfStoppedLocked();
  if (std::optional<std::string> failure = watch->failure()) {
    failLocked(GStreamerHLSErrorCode::pipelineError, *failure, true);
  }
  if (outcome == PreSeekHold::Outcome::released) {
    logger_.info(fmt::format("The stream carries no times to seek by: it plays from its start, what lies before {}s "
                             "left out",
                             untimedStartSeconds()));
    return;
  }
  if (outcome != PreSeekHold::Outcome::dataArrived) {
    logger_.warning(fmt::format("No data before the initial seek after {:.1f} s: {}", wait.elapsedSeconds(),
                                wait.ended() ? wait.reason() : "the wait was given up"));
    failLocked(GStreamerHLSErrorCode::pausedWaitFailed, "", true);
  }

  // A start at or past the end (a resume point kept at the end, a wild number) gives the file's last
  // second: players refuse a playlist without media, and this one ends by itself. The end is where
  // the first of the streams ends when they end together (endForStarts): a start where the sound
  // ends, a picture before the last, would leave the sound's encoder nothing to code, and the
  // muxer then fails or not by the order the two ends meet it.
  // The file's length is its metadata's where known: a demuxer's own may be a guess from the
  // bitrate.
  double offsetSeconds = startOffset_;
  gint64 length = 0;
  if (format_.lengthSeconds > 0) {
    length = static_cast<gint64>(format_.lengthSeconds * 1'000'000'000.0);
  } else if (!gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &length)) {
    length = 0;
  }
  if (length > 0) {
    const double endSeconds = endForStarts(static_cast<double>(length) / 1'000'000'000.0, reach);
    if (offsetSeconds >= endSeconds) {
      offsetSeconds = std::max(endSeconds - kLastSecondsPastTheEnd, 0.0);
      logger_.info(fmt::format("Start offset {}s is at or past the end of the file ({:.3f}s): the playlist holds its "
                               "last {:g} s",
                               startOffset_, endSeconds, kLastSecondsPastTheEnd));
    }
  }
  const std::string offset = fmt::format("{}", offsetSeconds);
  logger_.info("Performing initial seek to " + offset + "s");
  const auto seekTo = [](gint64 position) {
    return gst_event_new_seek(1.0, GST_FORMAT_TIME,
                              static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                              GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_NONE, -1);
  };
  const double start = offsetInDemuxerStreamTime(offsetSeconds, reach);
  logger_.debug(fmt::format("The offset lies at {:.3f}s of the demuxer's stream time", start));
  const std::optional<LeadSeek> seek = armSeekLead(pipeline_.get(), format_.seekLeadSeconds, start);
  if (seek && hold.seek(seekTo(seek->position))) {
    logger_.info("Initial seek successful");
    hold.release(seek->startAt);
  } else {
    logger_.warning("Initial seek to " + offset + "s failed, starting from beginning");
    hold.seek(seekTo(0));
    hold.release();
  }
}

double GStreamerHLSSession::untimedStartSeconds() const {
  const double length = format_.lengthSeconds;
  if (length > 0 && startOffset_ >= length) return std::max(length - kLastSecondsPastTheEnd, 0.0);
  return startOffset_;
}

// A start at an offset keeps everything decoded before its seek away from the encoders. Declared
// in the order they must go: the untimed start before the hold it releases.
struct GStreamerHLSSession::OffsetStart {
  std::optional<PreSeekHold> hold;
  std::optional<DemuxerReach> reach;
  std::optional<UntimedStreamStart> untimed;
};

GStreamerHLSSession::StartResult GStreamerHLSSession::start() {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  checkStartableLocked();
  logger_.info("Starting GStreamer HLS session");
  format_ = detectMediaFormat();
  throwIfStoppedLocked();
  const bool audioOnly = isAudioOnly_ || !format_.hasVideo;
  createOutputFolderLocked();
  buildPipelineLocked(audioOnly);
  watchBusLocked();
  keepMatroskaFirstSegmentsLocked();
  OffsetStart offset;
  armOffsetStartLocked(offset);
  delayPicturesByAudioPrimingLocked(audioOnly);
  // What the start's waits judge by: anything that moves in the pipeline, until the first segment.
  PipelineProgress progress(pipeline_.get());
  askForPausedLocked(progress);
  prerollLocked(lock, offset, progress);
  setStateLocked(GST_STATE_PLAYING, GStreamerHLSErrorCode::playingFailed);
  markPlayingLocked();
  awaitFirstSegmentLocked(lock, progress, began);
  return startResult(lock, audioOnly);
}

void GStreamerHLSSession::checkStartableLocked() const {
  if (state_.kind != GStreamerHLSState::Case::starting) throw GStreamerHLSError(GStreamerHLSErrorCode::alreadyStarted, "");
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::notInitialized, "");
  }
}

void GStreamerHLSSession::createOutputFolderLocked() {
  try {
    HLSOutputRoot::ensure();
  } catch (const PrivateFolderError& error) {
    // The folder's path is the server's business: the log names it, the error (which reaches the
    // client) does not.
    logger_.error(error.what());
    throw GStreamerHLSError(GStreamerHLSErrorCode::outputFolder, error.reason());
  }
  if (::mkdir(outputFolder_.c_str(), 0700) != 0) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::outputFolder, std::strerror(errno));
  }
  logger_.debug("Created HLS output directory: " + loggedFolder(outputFolder_, sessionID_));
}

void GStreamerHLSSession::buildPipelineLocked(bool audioOnly) {
  const std::string description = buildPipelineString(format_, audioOnly, outputWidth_, outputHeight_, &logger_);
  logger_.info("Pipeline: " + description);
  GError* rawError = nullptr;
  // Fatal errors: an element that does not exist fails the parse instead of leaving a pipeline
  // with a hole in it.
  GstElement* parsed = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &rawError);
  gst::ErrorPtr parseError(rawError);
  if (parsed == nullptr || parseError) {
    if (parsed != nullptr) gst_object_unref(gst_object_ref_sink(parsed));
    failLocked(GStreamerHLSErrorCode::pipelineCreation, parseError ? parseError->message : "Unknown error", false);
  }
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  // Its decoding bin links what follows before the data of a raw parser (AIFF) can go.
  holdRawPadsInDecodingBins(pipeline_.get());
  fillMpegPictureTimes(pipeline_.get());
  gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "source"));
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "hlssink"));
  if (!source || !sink) failLocked(GStreamerHLSErrorCode::pipelineCreation, "Unknown error", true);
  g_object_set(source.get(), "location", filePath_.c_str(), nullptr);
  const std::string segments = (outputFolder_ / (sessionID_ + "_%05d.ts")).string();
  const std::string playlist = playlistPath().string();
  g_object_set(sink.get(), "location", segments.c_str(), "playlist-location", playlist.c_str(), nullptr);
  writePrivateFiles(sink.get());
}

std::filesystem::path GStreamerHLSSession::playlistPath() const { return outputFolder_ / "playlist.m3u8"; }

void GStreamerHLSSession::watchBusLocked() {
  if (gst::BusPtr bus{gst_element_get_bus(pipeline_.get())}) {
    logger_.debug("Setting up bus message monitoring");
    watch_ = std::make_shared<PipelineBusWatch>(bus.get(), [logger = logger_](GstMessage* message) {
      logBusMessage(logger, message);
    });
  } else {
    failLocked(GStreamerHLSErrorCode::pipelineCreation, "The pipeline has no bus", true);
  }
}

// Matroska: every stream runs in the demuxer's first segment (see keepFirstSegments). A pushed
// session mends the same fault differently, by the first picture's time at its encoder's input
// (EncoderInputStart), since it lines its sound up itself against the pictures it sends. Here the
// streams meet only in the muxer, which orders them by running time, with no step of ours between
// that could line them up: the segments the running times come from are mended where they are
// made.
void GStreamerHLSSession::keepMatroskaFirstSegmentsLocked() {
  if (format_.containerFormat != "matroska") return;
  if (gst::ElementPtr demuxer{gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux")}) {
    keepFirstSegments(demuxer.get());
  }
}

void GStreamerHLSSession::armOffsetStartLocked(OffsetStart& offset) {
  if (startOffset_ <= 0) return;
  offset.hold.emplace(encoderInputs());
  gst::ElementPtr demuxer{gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux")};
  if (!demuxer) return;
  offset.reach.emplace(demuxer.get());
  // A program stream that carries no times cannot be sought: it plays from its start, and what
  // reaches the encoders begins at the offset (UntimedStreamStart.h).
  if (const std::optional<gint64> startAt = exactSeekPosition(untimedStartSeconds());
      startAt && format_.seekLeadSeconds > 0) {
    offset.untimed.emplace(demuxer.get(), [&hold = offset.hold, at = *startAt] { hold->release(at); });
  }
}

// The AAC encoder puts one frame of priming in front of the sound and no player here removes it
// from a transport stream: the pictures wait that long too, so sound and picture stay together.
void GStreamerHLSSession::delayPicturesByAudioPrimingLocked(bool audioOnly) {
  if (audioOnly || !format_.hasAudio) return;
  if (gst::ElementPtr encoder{gst_bin_get_by_name(GST_BIN(pipeline_.get()), "videoencoder")}) {
    gst::PadPtr input(gst_element_get_static_pad(encoder.get(), "sink"));
    if (input) gst_pad_set_offset(input.get(), kAudioEncoderDelayNs);
  }
}

void GStreamerHLSSession::setStateLocked(GstState state, GStreamerHLSErrorCode failureCode) {
  logger_.info("Setting pipeline to " + GStreamerTranscodingSession::stateName(state) + " state");
  checkStateChangeLocked(gst_element_set_state(pipeline_.get(), state), failureCode);
}

// The change opens the file: on a disk that stopped answering, that open does not return, and the
// start ends as a preroll that makes no progress does.
void GStreamerHLSSession::askForPausedLocked(PipelineProgress& progress) {
  logger_.info("Setting pipeline to PAUSED state");
  const std::shared_ptr<PipelineBusWatch> watch = watch_;
  ProgressWait wait(waits_.preroll, progress.counter());
  // A failure the pipeline reports ends the change itself (a file that is not there fails it).
  const std::optional<GstStateChangeReturn> changed = gst::changeStateWhileProgressing(
      pipeline_.get(), GST_STATE_PAUSED, wait, [&] { return watch->cancelled() || stopRequested_.load(); });
  if (!changed) {
    throwIfStoppedLocked();
    if (std::optional<std::string> failure = watch->failure()) {
      failLocked(GStreamerHLSErrorCode::pipelineError, *failure, true);
    }
    logger_.warning(gst::stateChangeLeftText(GST_STATE_PAUSED, wait));
    failLocked(GStreamerHLSErrorCode::pausedWaitFailed, "", true);
  }
  checkStateChangeLocked(*changed, GStreamerHLSErrorCode::pausedFailed);
}

void GStreamerHLSSession::checkStateChangeLocked(GstStateChangeReturn result, GStreamerHLSErrorCode failureCode) {
  logger_.debug("Set state result: " + GStreamerTranscodingSession::stateChangeReturnName(result));
  if (result == GST_STATE_CHANGE_FAILURE) {
    if (std::optional<std::string> failure = watch_->failure()) {
      failLocked(GStreamerHLSErrorCode::pipelineError, *failure, true);
    }
    failLocked(failureCode, "", true);
  }
}

void GStreamerHLSSession::prerollLocked(std::unique_lock<std::mutex>& lock, OffsetStart& offset,
                                        PipelineProgress& progress) {
  if (offset.hold) {
    seekToStartLocked(lock, *offset.hold, offset.reach ? *offset.reach : DemuxerReach(nullptr), progress);
  } else {
    awaitStateChange(lock, "PAUSED", GStreamerHLSErrorCode::pausedWaitFailed, progress);
  }
}

void GStreamerHLSSession::markPlayingLocked() {
  isRunning_ = true;
  state_ = {GStreamerHLSState::Case::playing, ""};
  logger_.info("GStreamer HLS pipeline started, waiting for first segment");
}

void GStreamerHLSSession::awaitFirstSegmentLocked(std::unique_lock<std::mutex>& lock, PipelineProgress& progress,
                                                  std::chrono::steady_clock::time_point began) {
  const std::shared_ptr<PipelineBusWatch> watch = watch_;
  const auto waitBegan = std::chrono::steady_clock::now();
  throwIfStoppedLocked();
  // An encoder that is writing is late, not stuck: the wait ends on no progress (or at its ceiling).
  ProgressWait segmentWait(waits_.firstSegment, progress.counter());
  lock.unlock();
  const PipelineBusWatch::Outcome outcome = watch->waitForFirstSegment(
      [&] { return segmentWait.look() == ProgressWait::Verdict::going; });
  lock.lock();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitBegan).count();
  throwIfStoppedLocked();
  std::error_code ec;
  switch (outcome) {
    case PipelineBusWatch::Outcome::segmentWritten:
    case PipelineBusWatch::Outcome::ended:
      if (fs::exists(playlistPath(), ec)) break;
      isRunning_ = false;
      failLocked(GStreamerHLSErrorCode::pipelineError, "The stream ended before any segment was written", true);
    case PipelineBusWatch::Outcome::failed:
      isRunning_ = false;
      failLocked(GStreamerHLSErrorCode::pipelineError, watch->failure().value_or("Unknown error"), true);
    case PipelineBusWatch::Outcome::cancelled: throw GStreamerHLSError(GStreamerHLSErrorCode::stoppedStarting, "");
    case PipelineBusWatch::Outcome::timedOut:
      logger_.warning(fmt::format("Playlist not ready after {:.1f}s: {}", waited, segmentWait.reason()));
      isRunning_ = false;
      failLocked(GStreamerHLSErrorCode::playlistTimeout, playlistWaitText(segmentWait), true);
  }
  logger_.info(fmt::format("Playlist ready after ~{:.1f}s ({:.2f}s since the start)", waited,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()));
}

GStreamerHLSSession::StartResult GStreamerHLSSession::startResult(std::unique_lock<std::mutex>& lock, bool audioOnly) {
  const double fileLength = format_.lengthSeconds;
  lock.unlock();
  double duration = fileLength > 0 ? fileLength : queryDuration();
  if (duration <= 0) {
    logger_.debug("Duration not available yet, retrying after 200ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    duration = queryDuration();
  }
  logger_.info(fmt::format("Media duration: {:.2f}s", duration));
  StartResult started{outputFolder_, duration, audioOnly};
  if (!audioOnly) {
    const ScaledDimensions sent =
        planner::hlsPictureSize(outputWidth_, outputHeight_, format_.pictureWidth, format_.pictureHeight);
    started.pictureWidth = sent.width;
    started.pictureHeight = sent.height;
  }
  return started;
}

double GStreamerHLSSession::queryDuration() {
  std::lock_guard lock(mutex_);
  if (cachedDuration_) return *cachedDuration_;
  gint64 nanoseconds = 0;
  if (!pipeline_ || !gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &nanoseconds)) return 0;
  const double seconds = static_cast<double>(nanoseconds) / 1'000'000'000.0;
  if (seconds > 0) cachedDuration_ = seconds;
  return seconds > 0 ? seconds : 0;
}

double GStreamerHLSSession::queryPosition() {
  std::lock_guard lock(mutex_);
  return gst::positionSeconds(pipeline_.get());
}

PlaybackStarted GStreamerHLSSession::startPlayback() {
  const StartResult result = start();
  PlaybackStarted started;
  started.durationSeconds = result.durationSeconds;
  started.audioOnly = result.audioOnly;
  started.pictureWidth = result.pictureWidth;
  started.pictureHeight = result.pictureHeight;
  return started;
}

void GStreamerHLSSession::requestStop() {
  stopRequested_.store(true);
  // A start waiting without the lock (for a state change or its first segment) wakes at once; one
  // that holds it (probing) gives up when it next looks.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && watch_) watch_->cancel();
}

void GStreamerHLSSession::stop() {
  stopRequested_.store(true);
  std::lock_guard lock(mutex_);
  if (state_.kind == GStreamerHLSState::Case::stopped) {
    logger_.debug("Session already stopped, skipping cleanup");
    return;
  }
  logger_.info("Stopping HLS session and cleaning up resources");
  isRunning_ = false;
  cleanupLocked();
  std::error_code ec;
  if (fs::remove_all(outputFolder_, ec) > 0 && !ec) {
    logger_.debug("Deleted HLS output directory: " + loggedFolder(outputFolder_, sessionID_));
  } else {
    logger_.warning("Failed to delete HLS output directory: " + (ec ? ec.message() : std::string("No such folder")));
  }
  state_ = {GStreamerHLSState::Case::stopped, ""};
  logger_.info("HLS session stopped and resources released");
}

void GStreamerHLSSession::cleanupLocked() {
  // A start waiting without the lock wakes up and finds the session released.
  if (watch_) watch_->cancel();
  if (pipeline_) {
    logger_.debug("Setting pipeline to NULL state");
    releasePipeline(std::move(pipeline_), logger_);
  }
  watch_.reset();
  logger_.debug("Cleanup complete");
}

}  // namespace marquelle
