/*
 * Sets a transcoding session up from its options, answers questions about it while it runs, and
 * takes it down. mutex_ guards the state shared with the pull threads: methods ending in Locked
 * expect the caller to hold it, and those that lock it themselves must not be called with it held.
 * Ending follows one order: raise the flags, move the thread handles out under the lock, wake and
 * join without it, then release the pipeline under it again. stop() posts that work and returns a
 * future, stopAndWait() does it on the calling thread, and requestStop() only raises the flags.
 */
#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "logging/LogText.h"
#include "media/EncoderInputStart.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/WorkLeftRunning.h"
#include "media/PipelineQueries.h"
#include "media/ThreadJoin.h"

namespace marquelle {
namespace {

// Each text track costs a pipeline branch and a pull thread of its own, so a file with very many of
// them has only its first tracks extracted.
std::vector<std::int32_t> boundedTextTracks(std::vector<std::int32_t> indices) {
  // Shrinking keeps the leading entries in their order, so a track's place in the list is the same
  // before and after the cut.
  if (indices.size() > GStreamerTranscodingSession::kMaxTextSubtitleTracks) {
    indices.resize(GStreamerTranscodingSession::kMaxTextSubtitleTracks);
  }
  return indices;
}

// The id goes through logId here as in the constructor's log lines, so both show it in the same
// form.
std::string loggerCategory(const std::string& sessionID) {
  return "GStreamerSession[" + logId(sessionID) + "]";
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list: logger_ needs
// sessionID_, and alignment_ needs logger_, clock_, startOffset_ and pipelineOverride_, so those
// must stay declared first. A length that is NaN, infinite, zero or negative is stored as 0, which
// fileLengthLocked() takes as "not given". hardware_concurrency() may return 0 when it cannot
// tell, hence the floor of one.
GStreamerTranscodingSession::GStreamerTranscodingSession(TranscodingSessionOptions options)
    : sessionID_(std::move(options.sessionID)),
      filePath_(std::move(options.filePath)),
      videoTrackIndex_(options.videoTrackIndex),
      audioTrackIndex_(options.audioTrackIndex),
      subtitleTrackIndex_(options.subtitleTrackIndex),
      textSubtitleTrackIndices_(boundedTextTracks(options.textSubtitleTrackIndices)),
      targetBitrate_(options.targetBitrate),
      startOffset_(options.startOffset),
      lengthSeconds_(std::isfinite(options.lengthSeconds) && options.lengthSeconds > 0 ? options.lengthSeconds : 0),
      outputWidth_(options.outputWidth),
      outputHeight_(options.outputHeight),
      quality_(options.quality),
      pipelineOverride_(std::move(options.pipelineOverride)),
      probedFormat_(std::move(options.probedFormat)),
      threads_(options.threads ? *options.threads
                               : codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()))),
      clock_(options.clock ? std::move(options.clock) : steadyMediaClock()),
      startWaits_(std::move(options.startWaits)),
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
  // The text track list was copied, not moved, into boundedTextTracks, so its full size is still
  // there to compare with the shortened one.
  if (options.textSubtitleTrackIndices.size() > textSubtitleTrackIndices_.size()) {
    logger_.warning(fmt::format("File has {} text subtitle tracks; only the first {} are extracted",
                                options.textSubtitleTrackIndices.size(), textSubtitleTrackIndices_.size()));
  }
}

GStreamerTranscodingSession::~GStreamerTranscodingSession() {
  // A session dropped without stop(): end its threads and release the pipeline here rather than
  // leave a pipeline playing with nobody to stop it.
  cancelRequested_.store(true);
  // The handles are collected under the lock but joined after it is released: a pull loop needs
  // mutex_ to notice the cancel and finish, so joining with it held would deadlock.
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
  // After a completed stopAndWait() all three are already gone and there is nothing left to
  // release.
  if (pipeline_ || bus_ || busWatchSource_ != nullptr) cleanupLocked();
}

// ---- Read-only views -----------------------------------------------------------------------------

GStreamerTranscodingState GStreamerTranscodingSession::state() const {
  // This and the following views return copies made under mutex_, so no caller keeps a reference
  // into state that another thread changes. Two calls in a row may describe different moments;
  // snapshot() reads several values under one lock.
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
  // Moving out of an optional leaves it engaged with a moved-from value; the reset is what makes a
  // second take return nothing.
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

// ---- stop ---------------------------------------------------------------------------------------------

std::shared_future<void> GStreamerTranscodingSession::stop() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  // The captured shared pointer keeps the session alive until the posted work is done, so the
  // session must be owned by a shared_ptr. The promise is shared to keep the lambda copyable.
  GStreamerInitializer::shared().post([self = shared_from_this(), done] {
    self->stopAndWait();
    done->set_value();
  });
  return future;
}

PlaybackStarted GStreamerTranscodingSession::startPlayback() {
  PlaybackStarted started;
  // start() runs before the lock is taken because it locks mutex_ itself; the length is asked for
  // afterwards, when there is a pipeline to query.
  started.streams = start();
  std::lock_guard lock(mutex_);
  started.durationSeconds = fileLengthLocked();
  return started;
}

// Takes no lock, so it does not queue behind a start that holds mutex_. Joining the threads and
// releasing the pipeline are left to stopAndWait() or the destructor.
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
  // Serialises whole stops: a second caller waits here until the first has finished, then finds
  // the stopped state and returns. The order is stopMutex_ first, then mutex_.
  std::lock_guard stopLock(stopMutex_);
  std::unique_lock lock(mutex_);
  if (state_ == GStreamerTranscodingState::stopped()) {
    logger_.debug("Session already stopped, skipping cleanup");
    return;
  }
  logger_.info("Stopping transcoding session and cleaning up GStreamer resources");
  isRunning_ = false;
  cancelRequested_.store(true);
  // Once moved out, the handles belong to this call alone, and the destructor finds nothing left
  // to join.
  std::thread video = std::move(videoThread_);
  std::thread audio = std::move(audioThread_);
  std::vector<std::thread> subtitles = std::move(subtitleThreads_);
  subtitleThreads_.clear();
  lock.unlock();
  wake_.notify_all();
  if (video.joinable() || audio.joinable()) logger_.debug("Waiting for sample pull tasks to stop before cleanup");
  // A plain join, so this must not run on one of the session's own pull threads, which would be
  // waiting for itself.
  for (std::thread* thread : {&video, &audio}) {
    if (thread->joinable()) thread->join();
  }
  for (auto& thread : subtitles) {
    if (thread.joinable()) thread.join();
  }
  lock.lock();
  cleanupLocked();
  // Set only after the cleanup, so whoever reads the stopped state under the lock knows the
  // pipeline has been released. The outputs are finished last, when no pull thread is left to
  // deliver into them.
  state_ = GStreamerTranscodingState::stopped();
  outputs_.finishAll();
  lock.unlock();
  logger_.info("Transcoding session stopped and resources released");
}

// Needs mutex_ held and the pull threads joined, since it drops the sinks they read from. The bus
// watch goes before the bus it watches, and the element references go after the pipeline is shut
// down.
void GStreamerTranscodingSession::cleanupLocked() {
  removeBusWatchLocked();
  bus_.reset();
  if (pipeline_) {
    logger_.debug("Setting pipeline to NULL state");
    releasePipeline(std::move(pipeline_), logger_);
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

// Keeps "no answer" apart from a true position of 0, which queryPositionLocked() folds together.
// Positions come in nanoseconds: 2,500,000,000 becomes 2.5.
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
  // The cached value is checked before the pipeline, so a duration once learned is still reported
  // after cleanup.
  if (cachedDuration_) return *cachedDuration_;
  if (!pipeline_) return 0;
  gint64 duration = 0;
  if (!gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration)) return 0;
  const double seconds = static_cast<double>(duration) / 1e9;
  // Only a positive duration is cached; a 0 given before the length is known leaves the next call
  // to ask again.
  if (seconds > 0) cachedDuration_ = seconds;
  return seconds;
}

double GStreamerTranscodingSession::fileLengthLocked() {
  return lengthSeconds_ > 0 ? lengthSeconds_ : queryDurationLocked();
}

TranscodingSessionSnapshot GStreamerTranscodingSession::snapshot() {
  std::lock_guard lock(mutex_);
  TranscodingSessionSnapshot snap;
  snap.filePath = filePath_;
  snap.codecPreference = codecPreference_;
  snap.targetBitrate = targetBitrate_;
  if (videoEncoderElement_) {
    // g_object_get writes through an untyped pointer, so the variable must have the property's
    // exact type. Without an encoder the snapshot's field keeps its default.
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
  // Clamped as 64 bits before the cast: 4,294,967,297 ends at the encoder's maximum, where casting
  // first would wrap it to 1.
  const std::uint64_t applied = std::clamp(kilobitsPerSecond, minimum, maximum);
  // targetBitrate_ is left alone, so a snapshot shows the configured target beside the encoder's
  // current rate.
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
    // A timeout of 0 reports the state as it is now instead of waiting for a change to complete
    // with mutex_ held.
    const GstStateChangeReturn result = gst_element_get_state(element, &current, &pending, 0);
    return fmt::format("{}={}/{}[{}]", name, stateName(current), stateName(pending), stateChangeReturnName(result));
  };
  // The lookup returns a new reference, owned by demux until the text is built, or null when no
  // element has that name, which is then described as unavailable.
  gst::ElementPtr demux(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "demux"));
  return describe("pipeline", pipeline_.get()) + ", " + describe("demux", demux.get()) + ", " +
         describe("videosink", videoAppSink_.get()) + ", " + describe("audiosink", audioAppSink_.get());
}

void GStreamerTranscodingSession::interruptibleSleep(std::unique_lock<std::mutex>& lock, double seconds) {
  // Written as a negation so that NaN returns at once too, along with zero and negative times.
  if (!(seconds > 0)) return;
  // mutex_ is released during the wait, so callers must check the session's state again
  // afterwards. Either flag ends the wait early, and one already set means no wait at all.
  wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                 [&] { return cancelRequested_.load() || !isRunning_; });
}

}  // namespace marquelle
