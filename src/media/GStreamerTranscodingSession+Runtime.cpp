/*
 * Listens to the pipeline's bus, decides when playback has failed or ended early, and feeds
 * outside bytes into an appsrc. A bus message is seen twice: busSyncHandler() records failures and
 * missing elements at once, for the preroll to read, then the watch brings the message to
 * busCallback(), which logs it and posts errors back to the session. The session's mutex guards
 * the state these paths share. Methods ending in Locked expect it to be held already, while
 * failExternally(), the BDMV accessors and the appsrc methods take it themselves and must not be
 * called by its holder.
 */
#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "media/GStreamerInitializer.h"
#include "media/GStreamerMessageBudget.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/MissingElements.h"

namespace marquelle {

// What the bus watch holds: the session only weakly (a watch never keeps a session alive and
// never reaches a destroyed one) and a copy of its logger.
struct GStreamerTranscodingSession::BusWatchContext {
  std::weak_ptr<GStreamerTranscodingSession> session;
  AppLogger logger;
};

// Joins what busSyncHandler() collected, as in "a; b". The list has its own mutex because the
// handler adds to it from other threads without the session's lock. An empty result means nothing
// was reported missing, and start relies on that to choose its error.
std::string GStreamerTranscodingSession::missingElementsText() {
  std::lock_guard lock(missingElements_->mutex);
  std::string text;
  for (const std::string& what : missingElements_->items) text += (text.empty() ? "" : "; ") + what;
  return text;
}

void GStreamerTranscodingSession::installBusWatchLocked() {
  bus_.reset(gst_element_get_bus(pipeline_.get()));
  if (!bus_) {
    // Start goes on without a bus: the pipeline can still run, but its messages are neither
    // recorded nor logged.
    logger_.warning("Failed to get pipeline bus for message monitoring");
    return;
  }
  logger_.debug("Setting up bus message monitoring");
  // The sync handler runs on whichever thread posts the message, before the message is queued. It
  // gets a heap-held share of the list, so the list outlives the session if a late message
  // arrives; the destroy callback gives that share back.
  gst_bus_set_sync_handler(bus_.get(), &GStreamerTranscodingSession::busSyncHandler,
                           new std::shared_ptr<MissingElements>(missingElements_),
                           [](gpointer data) { delete static_cast<std::shared_ptr<MissingElements>*>(data); });
  GMainContext* context = GStreamerInitializer::shared().busContext();
  GSource* source = gst_bus_create_watch(bus_.get());
  // The sync handler stays installed here, so missing elements are still collected even though no
  // watch delivers messages.
  if (source == nullptr) {
    logger_.warning("Failed to get pipeline bus for message monitoring");
    return;
  }
  // weak_from_this() yields a usable pointer only if a shared_ptr owns the session; otherwise
  // errors would be logged but not reach it. The context belongs to the source, whose destroy
  // callback deletes it.
  auto* watchContext = new BusWatchContext{weak_from_this(), logger_};
  // A bus watch source calls back with the bus-function signature; GLib's generic cast stands.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&busTrampoline)),
                        watchContext, [](gpointer data) { delete static_cast<BusWatchContext*>(data); });
  busWatchID_ = g_source_attach(source, context);
  busWatchSource_ = source;  // keeps our reference until the watch is removed
  logger_.debug(fmt::format("Bus watch set up with ID: {}", busWatchID_));
}

void GStreamerTranscodingSession::removeBusWatchLocked() {
  // A repeated call, or one after a failed installation, ends here, so the source is released
  // once.
  if (busWatchSource_ == nullptr) return;
  logger_.debug(fmt::format("Removing bus watch ID: {}", busWatchID_));
  // The watch lives on the media engine's own context, so it is destroyed by its source rather
  // than by an identifier of the default context.
  g_source_destroy(busWatchSource_);
  // Destroying the source detaches it from its context but leaves the reference kept at
  // installation, which must be dropped separately.
  g_source_unref(busWatchSource_);
  busWatchSource_ = nullptr;
  busWatchID_ = 0;
}

// Runs on the posting thread, often one of the pipeline's streaming threads, so it must stay brief
// and not take the session's mutex: start may hold that mutex while it waits for this very
// pipeline.
GstBusSyncReply GStreamerTranscodingSession::busSyncHandler(GstBus*, GstMessage* message, gpointer userData) {
  MissingElements& missing = **static_cast<std::shared_ptr<MissingElements>*>(userData);
  // Recorded here rather than in the watch, so that a preroll wait can end at once without
  // depending on the watch's context being served.
  missing.failure.note(message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
    if (std::string what = missingPluginText(message); !what.empty()) {
      std::lock_guard lock(missing.mutex);
      // Several elements can report the same missing plugin; one entry is enough for the error
      // text.
      if (std::find(missing.items.begin(), missing.items.end(), what) == missing.items.end()) {
        missing.items.push_back(std::move(what));
      }
    }
  }
  // Passing the message on queues it for the watch; dropping it would silence busCallback().
  return GST_BUS_PASS;
}

gboolean GStreamerTranscodingSession::busTrampoline(GstBus*, GstMessage* message, gpointer userData) {
  if (message != nullptr && userData != nullptr) busCallback(*static_cast<BusWatchContext*>(userData), message);
  // TRUE keeps the source attached; FALSE would remove the watch after its first message.
  return TRUE;
}

void GStreamerTranscodingSession::busCallback(const BusWatchContext& context, GstMessage* message) {
  const AppLogger& logger = context.logger;
  const std::string source = GST_MESSAGE_SRC(message) != nullptr && GST_MESSAGE_SRC_NAME(message) != nullptr
                                 ? GST_MESSAGE_SRC_NAME(message)
                                 : "Unknown";
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      logger.info(fmt::format("End of stream from {}", source));
      break;
    case GST_MESSAGE_ERROR: {
      const gst::MessageDetail detail = gst::messageDetail(message, "Unknown error");
      logger.error(fmt::format("GST ERROR from {}: {}", source, detail.text));
      logger.error(fmt::format("Debug info: {}", detail.debug));
      // The task may run after the message is freed, so it carries copies of the texts. The weak
      // pointer is locked only when the task runs, so a session destroyed in the meantime is
      // skipped.
      GStreamerInitializer::shared().post([weak = context.session, source, detail] {
        if (auto session = weak.lock()) session->handlePipelineBusError(source, detail.text, detail.debug);
      });
      break;
    }
    case GST_MESSAGE_WARNING: {
      // A damaged file can raise one for every packet: within the budget GStreamer's own share.
      GStreamerMessageBudget::shared().spend(logger, [&] {
        logger.warning(fmt::format("GST WARNING from {}: {}", source,
                                   gst::messageDetail(message, "Unknown warning").text));
      });
      break;
    }
    case GST_MESSAGE_INFO:
      logger.info(fmt::format("GST INFO from {}: {}", source, gst::messageDetail(message, "Unknown info").text));
      break;
    case GST_MESSAGE_BUFFERING: {
      gint percent = 0;
      gst_message_parse_buffering(message, &percent);
      logger.debug(fmt::format("Buffering: {}%", percent));
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Each element reports its own state changes, so only names containing one of these parts
      // are logged: "demux" and "videoencoder" match, "videosink" does not.
      if (source.find("pipeline") != std::string::npos || source.find("demux") != std::string::npos ||
          source.find("enc") != std::string::npos) {
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        logger.debug(fmt::format("{} state changed: {} -> {}", source, stateName(oldState), stateName(newState)));
      }
      break;
    }
    case GST_MESSAGE_STREAM_STATUS: {
      GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
      gst_message_parse_stream_status(message, &type, nullptr);
      std::string name;
      switch (type) {
        case GST_STREAM_STATUS_TYPE_CREATE: name = "CREATE"; break;
        case GST_STREAM_STATUS_TYPE_ENTER: name = "ENTER"; break;
        case GST_STREAM_STATUS_TYPE_LEAVE: name = "LEAVE"; break;
        case GST_STREAM_STATUS_TYPE_DESTROY: name = "DESTROY"; break;
        case GST_STREAM_STATUS_TYPE_START: name = "START"; break;
        case GST_STREAM_STATUS_TYPE_PAUSE: name = "PAUSE"; break;
        case GST_STREAM_STATUS_TYPE_STOP: name = "STOP"; break;
        default: name = fmt::format("UNKNOWN({})", static_cast<int>(type)); break;
      }
      logger.debug(fmt::format("Stream status from {}: {}", source, name));
      break;
    }
    case GST_MESSAGE_ELEMENT: {
      // Only logged here, as busSyncHandler() has already put the same text in the list that start
      // reads.
      if (const std::string what = missingPluginText(message); !what.empty()) {
        logger.error(fmt::format("Missing GStreamer element reported by {}: {}", source, what));
        break;
      }
      if (const GstStructure* structure = gst_message_get_structure(message)) {
        const char* name = gst_structure_get_name(structure);
        logger.debug(fmt::format("Element message from {}: {}", source, name ? name : "Unknown"));
      }
      break;
    }
    default:
      break;
  }
}

void GStreamerTranscodingSession::handlePipelineBusError(const std::string& sourceName, const std::string& errorText,
                                                         const std::string& debugText) {
  const std::string message = "Playback failed due to a GStreamer pipeline error: " + errorText;
  if (debugText != "No debug info") {
    logger_.error(fmt::format("Pipeline error debug details ({}): {}", sourceName, debugText));
  }
  failExternally(message, STREAM_ERROR_FFMPEG_FAILED);
}

void GStreamerTranscodingSession::failExternally(const std::string& message, StreamErrorCode errorCode) {
  std::lock_guard lock(mutex_);
  failExternallyLocked(message, errorCode);
}

void GStreamerTranscodingSession::failExternallyLocked(const std::string& message, StreamErrorCode errorCode) {
  // Only a starting or transcoding session can fail. The first failure therefore keeps its
  // message, and an error arriving after a stop does not turn the stopped state into a failed one.
  if (state_.value != GStreamerTranscodingState::Case::starting &&
      state_.value != GStreamerTranscodingState::Case::transcoding) {
    return;
  }
  state_ = GStreamerTranscodingState::failed(message);
  streamEndOverride_ = StreamEndOverride{STREAM_END_REASON_UNSPECIFIED, message};
  isRunning_ = false;
  // Waiters are woken after the state and isRunning_ are set, so they find the failure in place
  // once they get the mutex.
  wake_.notify_all();
  outputs_.fail(errorCode, message);
  logger_.error(message);
}

// Gives the reason when the media stopped before its proper end, and nullopt when the end looks
// natural. The file itself is checked first, in any container, and then how far playback got
// against the duration.
std::optional<std::string> GStreamerTranscodingSession::endedEarlyLocked(double lastDeliveredPTS) {
  // The size is known only if start could read it from a file source. A file that has grown since
  // then passes; only a smaller one counts as truncated.
  if (sourceSizeAtStart_) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(filePath_, ec);
    if (ec) return "Playback ended early: the media file is no longer readable (" + ec.message() + ")";
    if (size < *sourceSizeAtStart_) {
      return fmt::format("Playback ended early: the media file was truncated during playback ({} of {} bytes left)",
                         size, *sourceSizeAtStart_);
    }
  }
  // A file whose data stops well short of its known duration was cut off, whatever the demuxer
  // says. Only containers with an index know their duration; others (program and transport
  // streams) give an estimate from the bitrate, which a natural end may fall well short of. The
  // pictures and sound may end before the container's duration (a text cue running on past them),
  // so the furthest point any of the demuxer's streams reached counts, not theirs alone.
  if (sourceContainerFormat_ != "mp4" && sourceContainerFormat_ != "matroska") return std::nullopt;
  const double duration = queryDurationLocked();
  // Delivered times count from the timeline's origin while the duration counts from the file's
  // start, so the origin is added: origin 60 and a last picture at 30 reach 90. A negative time,
  // as when nothing was delivered, counts as 0.
  double reached = alignment_.origin() + std::max(lastDeliveredPTS, 0.0);
  if (demuxerReach_) {
    if (const std::optional<double> read = demuxerReach_->furthestSeconds(); read && std::isfinite(*read)) {
      reached = std::max(reached, *read);
    }
  }
  // The allowance is 2 seconds up to a duration of 100 seconds and 2% beyond it. For 7200 s it is
  // 144 s: stopping at 7000 gives 7144 and is early, stopping at 7100 gives 7244 and is not. An
  // unknown duration of 0 or less reports nothing.
  const double slack = std::max(2.0, duration * 0.02);
  if (duration > 0 && std::isfinite(reached) && reached + slack < duration) {
    return fmt::format("Playback ended early: the media stopped at {:.1f}s of {:.1f}s", reached, duration);
  }
  return std::nullopt;
}

void GStreamerTranscodingSession::failForRealtimeShortfallLocked(const RealtimeProgressMonitor::Shortfall& shortfall,
                                                                 double normalizedPTS, std::uint64_t sampleCount) {
  // A shortfall may be found again on later samples; the flag lets only the first set the message.
  // Starting to play clears it.
  if (realtimeFailureTriggered_) return;
  realtimeFailureTriggered_ = true;
  const std::string message = fmt::format(
      "Playback stopped because the server could not maintain real-time video transcoding ({}). Try lowering output "
      "resolution/quality or selecting H.264.",
      shortfall.describe("video"));
  streamEndOverride_ = StreamEndOverride{STREAM_END_REASON_UNSPECIFIED, message};
  state_ = GStreamerTranscodingState::failed(message);
  isRunning_ = false;
  // Elapsed and ratio are those of the span judged after the start-up burst.
  logger_.error(fmt::format("Realtime transcode failure detected: normalizedPTS={:.3f}s, elapsed={:.3f}s, ratio={:.3f}, "
                            "sampleCount={} (after the start-up burst: advanced={:.3f}s)",
                            normalizedPTS, shortfall.elapsedSeconds, shortfall.ratio, sampleCount,
                            shortfall.advancedSeconds));
}

void GStreamerTranscodingSession::setBDMVStreamDomainOffset(double seconds) {
  std::lock_guard lock(mutex_);
  alignment_.setStreamDomainOffset(seconds);
}

void GStreamerTranscodingSession::setBDMVPreIDRVideoGap(double seconds) {
  std::lock_guard lock(mutex_);
  alignment_.setPreIDRVideoGap(seconds);
}

// Both values are replaced under one lock, and a nullopt for the video clears an earlier time.
void GStreamerTranscodingSession::setBDMVPreScanPTS(double audioSeconds, std::optional<double> firstVideoSeconds) {
  std::lock_guard lock(mutex_);
  bdmvPreScanAudioPTSSeconds_ = audioSeconds;
  bdmvPreScanFirstVideoPTSSeconds_ = firstVideoSeconds;
}

std::optional<double> GStreamerTranscodingSession::bdmvPreScanAudioPTSSeconds() const {
  std::lock_guard lock(mutex_);
  return bdmvPreScanAudioPTSSeconds_;
}

std::optional<double> GStreamerTranscodingSession::bdmvPreScanFirstVideoPTSSeconds() const {
  std::lock_guard lock(mutex_);
  return bdmvPreScanFirstVideoPTSSeconds_;
}

// Copies one chunk into a new buffer and queues it. The result is a GstFlowReturn as a plain
// integer; FLUSHING means there is no appsrc to feed, either because the pipeline has none or
// because it is not set at the moment.
std::int32_t GStreamerTranscodingSession::pushDataToAppSrc(std::string_view chunk, double ptsSeconds) {
  gst::ElementPtr source;
  {
    std::lock_guard lock(mutex_);
    if (!appSrc_) return GST_FLOW_FLUSHING;
    source = gst::retain(appSrc_.get());  // held until the push returns, whatever stop() does
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, chunk.size(), nullptr);
  if (buffer == nullptr) {
    logger_.error("Failed to allocate GstBuffer for appsrc push");
    return GST_FLOW_ERROR;
  }
  // Seconds become nanoseconds, so 1.5 gives 1500000000. A negative time leaves the buffer without
  // a timestamp.
  if (ptsSeconds >= 0) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(ptsSeconds * 1e9);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    // Until the push, which takes ownership of the buffer whatever it returns, the buffer is ours
    // to release.
    gst_buffer_unref(buffer);
    logger_.error("Failed to map GstBuffer for appsrc push");
    return GST_FLOW_ERROR;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!chunk.empty()) std::memcpy(map.data, chunk.data(), chunk.size());
  gst_buffer_unmap(buffer, &map);
  // Runs on the feeder's thread without the session lock: a full queue blocks only the feeder.
  return gst_app_src_push_buffer(GST_APP_SRC(source.get()), buffer);
}

// Marks the end of the fed data, so it belongs after the feeder's last push. Without an appsrc it
// does nothing, and a refusal is only logged because the caller gets no result.
void GStreamerTranscodingSession::signalAppSrcEndOfStream() {
  std::lock_guard lock(mutex_);
  if (!appSrc_) return;
  const GstFlowReturn result = gst_app_src_end_of_stream(GST_APP_SRC(appSrc_.get()));
  if (result != GST_FLOW_OK) {
    logger_.warning(fmt::format("appsrc end-of-stream returned flow={}", static_cast<int>(result)));
  }
}

}  // namespace marquelle
