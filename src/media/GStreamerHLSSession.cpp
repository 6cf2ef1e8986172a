#include "media/GStreamerHLSSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/PipelineQueries.h"
#include "media/GStreamerTranscodingSession.h"
#include "platform/HLSOutputRoot.h"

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
  }
  return "HLS session error";
}

namespace {

std::string shortID(const std::string& id) { return id.substr(0, 8); }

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
  logger_.debug("hlsOutputDirectory = " + outputFolder_.string() + "/");
}

GStreamerHLSSession::~GStreamerHLSSession() {
  std::lock_guard lock(mutex_);
  cleanupLocked();
}

GStreamerHLSState GStreamerHLSSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

GStreamerHLSSession::Format GStreamerHLSSession::detectMediaFormat() {
  Format format;
  if (!prober_) return format;
  MediaProbeResult probed;
  try {
    probed = prober_->probe(filePath_);
  } catch (const std::exception& error) {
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
  if (!probed.audioStreams.empty()) {
    const ProbedAudioStream& audio = probed.audioStreams.front();
    logger_.info("Source audio caps: " + logClientText(audio.capsText));
    format.audioCodec = parseAudioCodecFromCaps(audio.capsText);
    if (format.audioCodec.empty()) {
      logger_.warning("Unknown audio codec in caps: " + logClientText(audio.capsText) + ", defaulting to aac");
      format.audioCodec = "aac";
    }
    format.sourceAudioChannels = audio.channels > 0 ? audio.channels : 2;
  }
  logger_.info(fmt::format("Detected audio codec: {}, channels: {}", format.audioCodec, format.sourceAudioChannels));
  return format;
}

void GStreamerHLSSession::failLocked(GStreamerHLSErrorCode code, std::string message, bool releasePipeline) {
  GStreamerHLSError error(code, std::move(message));
  if (releasePipeline) cleanupLocked();
  state_ = {GStreamerHLSState::Case::failed, error.what()};
  throw error;
}

GStreamerHLSSession::StartResult GStreamerHLSSession::start() {
  std::unique_lock lock(mutex_);
  if (state_.kind != GStreamerHLSState::Case::starting) throw GStreamerHLSError(GStreamerHLSErrorCode::alreadyStarted, "");
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::notInitialized, "");
  }
  logger_.info("Starting GStreamer HLS session");
  format_ = detectMediaFormat();

  try {
    HLSOutputRoot::ensure();
  } catch (const std::exception& error) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::outputFolder, error.what());
  }
  if (::mkdir(outputFolder_.c_str(), 0700) != 0) {
    throw GStreamerHLSError(GStreamerHLSErrorCode::outputFolder, std::strerror(errno));
  }
  logger_.debug("Created HLS output directory: " + outputFolder_.string() + "/");

  const std::string description = buildPipelineString(format_, isAudioOnly_, outputWidth_, outputHeight_, &logger_);
  logger_.info("Pipeline: " + description);
  GError* rawError = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &rawError);
  gst::ErrorPtr parseError(rawError);
  if (parsed == nullptr) {
    failLocked(GStreamerHLSErrorCode::pipelineCreation, parseError ? parseError->message : "Unknown error", false);
  }
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  gst::ElementPtr source(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "source"));
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "hlssink"));
  if (!source || !sink) failLocked(GStreamerHLSErrorCode::pipelineCreation, "Unknown error", true);
  g_object_set(source.get(), "location", filePath_.c_str(), nullptr);
  const std::string segments = (outputFolder_ / (sessionID_ + "_%05d.ts")).string();
  const std::string playlist = (outputFolder_ / "playlist.m3u8").string();
  g_object_set(sink.get(), "location", segments.c_str(), "playlist-location", playlist.c_str(), nullptr);

  bus_.reset(gst_element_get_bus(pipeline_.get()));
  if (!bus_) logger_.warning("Failed to get pipeline bus for message monitoring");

  logger_.info("Setting pipeline to PAUSED state");
  GstStateChangeReturn result = gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
  logger_.debug("Set state result: " + GStreamerTranscodingSession::stateChangeReturnName(result));
  if (result == GST_STATE_CHANGE_FAILURE) failLocked(GStreamerHLSErrorCode::pausedFailed, "", true);
  auto waitFor = [&](GStreamerHLSErrorCode code) {
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn waited = gst_element_get_state(pipeline_.get(), &current, &pending, 10 * GST_SECOND);
    logger_.debug(fmt::format("Wait result: {}, current: {}, pending: {}",
                              GStreamerTranscodingSession::stateChangeReturnName(waited),
                              GStreamerTranscodingSession::stateName(current),
                              GStreamerTranscodingSession::stateName(pending)));
    if (waited == GST_STATE_CHANGE_FAILURE && code == GStreamerHLSErrorCode::pausedWaitFailed) {
      drainBusLocked();
      failLocked(code, "", true);
    }
  };
  logger_.debug("Waiting for PAUSED state (timeout: 10s)");
  waitFor(GStreamerHLSErrorCode::pausedWaitFailed);
  logger_.info("Setting pipeline to PLAYING state");
  result = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  logger_.debug("Set state result: " + GStreamerTranscodingSession::stateChangeReturnName(result));
  if (result == GST_STATE_CHANGE_FAILURE) failLocked(GStreamerHLSErrorCode::playingFailed, "", true);
  logger_.debug("Waiting for PLAYING state (timeout: 10s)");
  waitFor(GStreamerHLSErrorCode::playingFailed);

  if (startOffset_ > 0) {
    const std::string offset = fmt::format("{}", startOffset_);
    logger_.info("Performing initial seek to " + offset + "s");
    const auto target = static_cast<gint64>(startOffset_ * 1'000'000'000.0);
    if (gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), target)) {
      logger_.info("Initial seek successful");
    } else {
      logger_.warning("Initial seek to " + offset + "s failed, starting from beginning");
    }
  }

  lock.unlock();
  double duration = queryDuration();
  if (duration <= 0) {
    logger_.debug("Duration not available yet, retrying after 200ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    duration = queryDuration();
  }
  logger_.info(fmt::format("Media duration: {:.2f}s", duration));
  lock.lock();
  if (state_.kind != GStreamerHLSState::Case::starting) return {outputFolder_, duration};  // stopped meanwhile
  isRunning_ = true;
  state_ = {GStreamerHLSState::Case::playing, ""};
  logger_.info("GStreamer HLS pipeline started, waiting for first segment");

  std::error_code ec;
  for (int i = 0; i < kPlaylistPolls; ++i) {
    // A pipeline that fails before its first playlist will never write one: that is a failed
    // start, not a slow one.
    if (std::optional<std::string> failure = drainBusLocked(); failure && !fs::exists(playlist, ec)) {
      isRunning_ = false;
      failLocked(GStreamerHLSErrorCode::pipelineError, *failure, true);
    }
    if (fs::exists(playlist, ec)) {
      logger_.info(fmt::format("Playlist ready after ~{:.1f}s", i * 0.1));
      return {outputFolder_, duration};
    }
    if (i == kPlaylistPolls - 1) logger_.warning("Playlist not ready after 15s, returning URL anyway");
    // A stop during the wait ends it at once.
    if (stopped_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !isRunning_; })) break;
  }
  return {outputFolder_, duration};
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

void GStreamerHLSSession::stop() {
  std::lock_guard lock(mutex_);
  if (state_.kind == GStreamerHLSState::Case::stopped) {
    logger_.debug("Session already stopped, skipping cleanup");
    return;
  }
  logger_.info("Stopping HLS session and cleaning up resources");
  isRunning_ = false;
  stopped_.notify_all();
  drainBusLocked();
  cleanupLocked();
  std::error_code ec;
  if (fs::remove_all(outputFolder_, ec) > 0 && !ec) {
    logger_.debug("Deleted HLS output directory: " + outputFolder_.string() + "/");
  } else {
    logger_.warning("Failed to delete HLS output directory: " + (ec ? ec.message() : std::string("No such folder")));
  }
  state_ = {GStreamerHLSState::Case::stopped, ""};
  logger_.info("HLS session stopped and resources released");
}

void GStreamerHLSSession::cleanupLocked() {
  bus_.reset();
  if (pipeline_) {
    logger_.debug("Setting pipeline to NULL state");
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
  }
  logger_.debug("Cleanup complete");
}

// No GLib main loop runs in the server: the session drains its own bus at fixed points (each
// playlist poll and at stop), and the messages are only logged.
std::optional<std::string> GStreamerHLSSession::drainBusLocked() {
  std::optional<std::string> firstError;
  if (!bus_) return firstError;
  while (GstMessage* message = gst_bus_pop(bus_.get())) {
    std::optional<std::string> error = logBusMessage(message);
    if (error && !firstError) firstError = std::move(error);
    gst_message_unref(message);
  }
  return firstError;
}

std::optional<std::string> GStreamerHLSSession::logBusMessage(GstMessage* message) {
  std::optional<std::string> errorText;
  const std::string source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "Unknown";
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: logger_.info("End of stream from " + source); break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      const auto [text, debugText] = gst::messageDetail(message, isError ? "Unknown error" : "Unknown warning");
      if (isError) {
        errorText = text;
        logger_.error("GST ERROR from " + source + ": " + text);
        logger_.error("Debug info: " + debugText);
      } else {
        logger_.warning("GST WARNING from " + source + ": " + text);
        if (text.find("Failed to encode") != std::string::npos || text.find("NaN") != std::string::npos ||
            text.find("Inf") != std::string::npos) {
          logger_.error("Audio encoding failure detected \u2014 debug: " + debugText);
        }
      }
      break;
    }
    case GST_MESSAGE_STATE_CHANGED:
      if (source.find("pipeline") != std::string::npos) {
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        logger_.debug(source + " state changed: " + GStreamerTranscodingSession::stateName(oldState) + " -> " +
                      GStreamerTranscodingSession::stateName(newState));
      }
      break;
    default: break;
  }
  return errorText;
}

}  // namespace marquelle
