/*
 * Decodes one media file to interleaved 32-bit float PCM at 44.1 kHz stereo through a GStreamer
 * pipeline and hands the caller two bounded streams, one for a single initialization message and
 * one for samples. start() holds mutex_ while it builds the pipeline, prerolls it in PAUSED,
 * learns the length, seeks, sends the initialization and goes to PLAYING; it then spawns the pull
 * thread that feeds the sample stream. Because that lock is held through the long waits, a stop is
 * signalled by the atomic stopRequested_, which the waits poll. Tear-down keeps a strict order:
 * flags under the lock, join without it, clean-up under it again, and last the streams' ends,
 * whose handlers lock mutex_ themselves.
 */
#include "media/GStreamerAudioSession.h"

#include "media/FilterTailGuard.h"
#include "media/RawPadHold.h"
#include "media/PipelinePlanner.h"
#include "media/PipelineProgress.h"
#include "media/PipelineQueries.h"
#include "media/WorkLeftRunning.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>

#include "logging/LogText.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMessageBudget.h"
#include "media/ThreadJoin.h"
#include "media/GStreamerTranscodingSession.h"

namespace marquelle {

namespace {

// Shortest form with at least one decimal ("30.0", "12.5").
std::string offsetText(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // 30 prints as "30" and becomes "30.0"; 12.5 has its point already. An exponent ("1e+20") or the
  // n of "nan" and "inf" also counts as complete, so no ".0" is glued to those.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// An ID shorter than eight characters is used whole: substr clamps the length and, from position
// 0, cannot throw.
std::string categoryFor(const std::string& sessionID) { return "AudioSession[" + sessionID.substr(0, 8) + "]"; }

}  // namespace

std::string_view fixedText(AudioSessionErrorCode code) {
  switch (code) {
    case AudioSessionErrorCode::alreadyStarted: return "Session already started";
    case AudioSessionErrorCode::notInitialized: return "GStreamer not initialized";
    case AudioSessionErrorCode::pipelineCreate: return "Failed to create pipeline: ";
    case AudioSessionErrorCode::missingAppSink: return "Failed to get audio appsink";
    case AudioSessionErrorCode::pausedFailed: return "Failed to set pipeline to PAUSED";
    case AudioSessionErrorCode::pausedWaitFailed: return "Failed waiting for PAUSED state";
    case AudioSessionErrorCode::playingFailed: return "Failed to set pipeline to PLAYING";
    case AudioSessionErrorCode::stoppedWhileStarting: return "Session stopped while starting";
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so a
  // compiler can warn when a new code lacks its text.
  return "";
}

// Shifted by one, so an enumerator of value 0 is logged as code 1. Renumbering the enumerators
// therefore changes the codes seen in the logs.
int numericCode(AudioSessionErrorCode code) { return static_cast<int>(code) + 1; }

// What the bus watch holds: a copy of the logger only, so a watch never reaches the session.
struct GStreamerAudioSession::BusWatchContext {
  AppLogger logger;
};

// Members are initialised in the order the class declares them, and logger_ reads sessionID_
// because the parameter has been moved from by then: sessionID_ must stay declared before logger_.
// An infinite or NaN offset becomes 0, which later means no seek.
GStreamerAudioSession::GStreamerAudioSession(std::string sessionID, std::string filePath, double startOffset,
                                             double lengthSeconds, MediaClock clock)
    : sessionID_(std::move(sessionID)),
      filePath_(std::move(filePath)),
      startOffset_(std::isfinite(startOffset) ? startOffset : 0),
      clock_(clock ? std::move(clock) : steadyMediaClock()),
      logger_(categoryFor(sessionID_)) {
  // A usable length given by the caller wins over the pipeline's: queryDurationLocked() returns it
  // at once, and start() skips its 200 ms retry. Zero, negative or non-finite lengths leave the
  // question to the pipeline.
  if (std::isfinite(lengthSeconds) && lengthSeconds > 0) cachedDuration_ = lengthSeconds;
  logger_.debug(fmt::format("sessionId = {}", logId(sessionID_)));
  logger_.debug(fmt::format("filePath = {}", filePath_));
  logger_.debug(fmt::format("startOffset = {}", startOffset_));
}

GStreamerAudioSession::~GStreamerAudioSession() {
  std::thread pull;
  {
    std::lock_guard lock(mutex_);
    isRunning_ = false;
    stopping_ = true;
    // The thread is moved out under the lock and joined after it is released: the loop's host
    // takes mutex_ on its calls, so joining with the lock held would deadlock. The destructor can
    // itself run on the pull thread, when ending the sample stream there drops the last reference.
    pull = std::move(audioPullThread_);
  }
  wake_.notify_all();
  joinUnlessSelf(pull);
  std::lock_guard lock(mutex_);
  cleanupLocked();
}

// The names "filesource" and "audiosink" are looked up again after parsing, so they must match.
// With sync=false the sink does not hold buffers back to the clock; the pull loop sets the pace.
// With max-buffers=2 a full sink blocks the decoder, so a slow reader bounds memory instead of
// letting decoded audio pile up.
std::string GStreamerAudioSession::pipelineDescription(const PlannerEnvironment& environment) {
  // The planner's DC blocker; any rate and layout is then resampled and down-mixed (channels
  // without positions first get the usual ones for their count: the planner's step).
  return "filesrc name=filesource ! decodebin ! " + planner::channelPositionsStep(environment) +
         planner::kDcBlockerStep +
         " ! audioresample ! volume volume=1.0 ! audio/x-raw,format=F32LE,rate=44100,channels=2,layout=interleaved ! "
         "appsink name=audiosink emit-signals=false sync=false max-buffers=2";
}

// May block for as long as a preroll takes, since start() keeps mutex_ through it; the same goes
// for isRunning() and the duration and position queries.
GStreamerAudioState GStreamerAudioSession::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool GStreamerAudioSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}

// ---- Start ---------------------------------------------------------------------------------------

void GStreamerAudioSession::failStart(AudioSessionErrorCode code, const std::string& message, bool cleanup) {
  // Requires mutex_.
  if (cleanup) cleanupLocked();
  // Built after the clean-up, so the resources are gone before anyone can learn of the failure.
  AudioSessionError error(code, message);
  // A failed session cannot be started again: checkStartableLocked() accepts the starting state
  // alone.
  state_ = GStreamerAudioState::failed(error.what());
  logger_.error(fmt::format("Audio session start failed ({} code {}): {}", kAudioSessionErrorDomain, numericCode(code),
                            error.what()));
  // This function never returns normally. Its callers rely on that and go on to use the pointer or
  // result they have just checked.
  throw error;
}

AudioSessionStreams GStreamerAudioSession::start() {
  std::unique_lock lock(mutex_);
  checkStartableLocked();
  buildPipelineLocked();
  // Installed before the first state change, so that an error posted while the file opens or
  // prerolls is already noted in failure_.
  installBusWatchLocked();
  takeAppSinkLocked();
  AudioSessionStreams streams = openStreamsLocked();
  // Counts until the start returns.
  const PipelineProgress progress(pipeline_.get());
  askForPausedLocked(progress);
  awaitPrerollLocked(progress);
  // Asked before the seek and before PLAYING. The lock is passed along because this step may
  // release it for a moment, and a stop can then come in between.
  const double duration = fileLengthLocked(lock);
  seekToOffsetLocked();
  sendInitializationLocked(duration);
  playLocked();
  return streams;
}

void GStreamerAudioSession::checkStartableLocked() const {
  // These refusals throw directly instead of going through failStart(), which would mark a session
  // that is playing as failed because of a second start().
  if (state_.value != GStreamerAudioState::Case::starting || pipeline_) {
    throw AudioSessionError(AudioSessionErrorCode::alreadyStarted, "");
  }
  if (!GStreamerInitializer::shared().isInitialized()) {
    throw AudioSessionError(AudioSessionErrorCode::notInitialized, "");
  }
}

// The description holds no path: the file source gets its location as a property.
void GStreamerAudioSession::buildPipelineLocked() {
  logger_.info("Starting GStreamer audio session for PCM output");
  const std::string description = pipelineDescription();
  logger_.info(fmt::format("Pipeline: {}", description));
  GError* rawError = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &rawError);
  // Owns the error on both paths, and is declared before the null check because the failure
  // message is read from it.
  gst::ErrorPtr parseError(rawError);
  if (parsed == nullptr) {
    // No clean-up is asked for: neither the pipeline nor its bus or sink is held yet.
    failStart(AudioSessionErrorCode::pipelineCreate,
              parseError && parseError->message ? parseError->message : "Unknown error", false);
  }
  // The parser returns a floating reference; sinking it makes pipeline_ the owner of an ordinary
  // one.
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  guardFilterTails(pipeline_.get());
  // Its decoding bin links what follows before the data of a raw parser (AIFF) can go.
  holdRawPadsInDecodingBins(pipeline_.get());
  // The lookup returns a new reference, hence the unref below. Setting the path as a property also
  // spares it the parser's quoting rules, so spaces or exclamation marks in a file name do no
  // harm.
  if (GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_.get()), "filesource")) {
    g_object_set(source, "location", filePath_.c_str(), nullptr);
    gst_object_unref(source);
  }
}

void GStreamerAudioSession::takeAppSinkLocked() {
  // The reference the lookup returns passes to audioAppSink_, which cleanupLocked() drops after
  // the pipeline.
  audioAppSink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "audiosink"));
  if (!audioAppSink_) failStart(AudioSessionErrorCode::missingAppSink, "", true);
  logger_.debug("Got audio appsink element");
}

// The two streams; each clears its field when it ends.
AudioSessionStreams GStreamerAudioSession::openStreamsLocked() {
  auto initialization = std::make_shared<BoundedStream<StreamInitialization>>(kInitializationBuffer);
  auto samples = std::make_shared<BoundedStream<AudioSampleData>>(kSampleBuffer);
  // The fields are filled before the handlers are set, since each handler compares its stream with
  // what the field holds.
  initContinuation_ = initialization;
  audioSampleContinuation_ = samples;
  forgetWhenEnded(*initialization, &GStreamerAudioSession::initContinuation_);
  forgetWhenEnded(*samples, &GStreamerAudioSession::audioSampleContinuation_);
  return {initialization, samples};
}

template <typename T>
void GStreamerAudioSession::forgetWhenEnded(BoundedStream<T>& stream,
                                            std::shared_ptr<BoundedStream<T>> GStreamerAudioSession::*field) {
  // The handler holds the session weakly, so a stream that outlives it does not keep it alive. The
  // raw pointer is compared, never dereferenced: a field that holds another stream by then is left
  // alone. Since the handler locks mutex_, a stream must not be ended by a thread that holds it.
  stream.setTerminationHandler([weak = weak_from_this(), ended = &stream, field] {
    // self outlives the guard declared inside the block, so if it is the last reference, mutex_ is
    // already unlocked when the destructor locks it.
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->mutex_);
      if (((*self).*field).get() == ended) ((*self).*field).reset();
    }
  });
}

void GStreamerAudioSession::askForPausedLocked(const PipelineProgress& progress) {
  logger_.info("Setting pipeline to PAUSED state");
  // The change opens the file: on a disk that stopped answering, that open does not return.
  ProgressWait wait(startWaits_, progress.counter());
  // The stop test reads the atomic flag, not stopping_: that one is set under mutex_, which
  // start() holds during this call.
  const std::optional<GstStateChangeReturn> paused = gst::changeStateWhileProgressing(
      pipeline_.get(), GST_STATE_PAUSED, wait, [this] { return stopRequested_.load(); });
  // No result means the wait was given up, either for a stop or for lack of progress; the two are
  // told apart because they end in different error codes.
  if (!paused) {
    if (stopRequested_.load()) failStart(AudioSessionErrorCode::stoppedWhileStarting, "", true);
    logger_.warning(gst::stateChangeLeftText(GST_STATE_PAUSED, wait));
    failStart(AudioSessionErrorCode::pausedWaitFailed, "", true);
  }
  logger_.debug(fmt::format("Set state result: {}", GStreamerTranscodingSession::stateChangeReturnName(*paused)));
  // An asynchronous result is normal here: the preroll goes on in the pipeline's threads and
  // awaitPrerollLocked() waits for it.
  if (*paused == GST_STATE_CHANGE_FAILURE) failStart(AudioSessionErrorCode::pausedFailed, "", true);
  // A slow preroll on a busy machine is late, not stuck: the wait ends on no progress.
  logger_.debug(fmt::format("Waiting for PAUSED state (no progress for at most {}, {} in all)",
                            secondsText(startWaits_.stall), secondsText(startWaits_.ceiling)));
}

void GStreamerAudioSession::awaitPrerollLocked(const PipelineProgress& progress) {
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  GstStateChangeReturn waited = GST_STATE_CHANGE_ASYNC;
  ProgressWait wait(startWaits_, progress.counter());
  // A failure the pipeline reports ends the wait at once: the state change would only stall.
  waited = gst::waitForStateWhileProgressing(pipeline_.get(), &current, &pending, wait,
                                             [this] { return stopRequested_.load() || failure_->failed(); });
  logger_.debug(fmt::format("Wait result: {}, current: {}, pending: {}",
                            GStreamerTranscodingSession::stateChangeReturnName(waited),
                            GStreamerTranscodingSession::stateName(current),
                            GStreamerTranscodingSession::stateName(pending)));
  // Tested first, so a start that was told to stop reports that, even if the pipeline failed as
  // well.
  if (stopRequested_.load()) failStart(AudioSessionErrorCode::stoppedWhileStarting, "", true);
  // A noted error counts only while PAUSED has not been reached. GStreamer's states are ordered,
  // so READY (2) is below PAUSED (3) and fails the start, while a pipeline already in PAUSED goes
  // on.
  if (const std::optional<std::string> failure = failure_->failure(); failure && current < GST_STATE_PAUSED) {
    logger_.error("The pipeline failed while prerolling: " + *failure);
    failStart(AudioSessionErrorCode::pausedWaitFailed, "", true);
  }
  if (waited == GST_STATE_CHANGE_FAILURE) failStart(AudioSessionErrorCode::pausedWaitFailed, "", true);
  // A hang (or a preroll past the ceiling) ends the start rather than a session that never plays:
  // the answer keeps its designed text, the cause goes to the log.
  if (wait.ended()) {
    logger_.warning(fmt::format("The preroll ended unfinished after {:.1f} s: {}", wait.elapsedSeconds(), wait.reason()));
    failStart(AudioSessionErrorCode::pausedWaitFailed, "", true);
  }
}

// The metadata's, else the pipeline's before the seek, with one retry (some demuxers know it only
// after a little data has flowed).
double GStreamerAudioSession::fileLengthLocked(std::unique_lock<std::mutex>& lock) {
  double duration = queryDurationLocked();
  if (duration <= 0) {
    logger_.debug("Duration not available yet, retrying after 200ms");
    // Waiting releases mutex_, so stop() can run its whole clean-up here. The predicate ends the
    // pause early on either flag, and pipeline_ has to be tested again afterwards.
    wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_ || stopRequested_.load(); });
    duration = pipeline_ ? queryDurationLocked() : 0;
  }
  // A stop has released everything and set the state to stopped. Throwing directly keeps that
  // state, where failStart() would overwrite it with failed.
  if (!pipeline_) throw AudioSessionError(AudioSessionErrorCode::playingFailed, "");
  return duration;
}

// In PAUSED.
void GStreamerAudioSession::seekToOffsetLocked() {
  if (startOffset_ <= 0) return;
  logger_.info(fmt::format("Performing initial seek to {}s", offsetText(startOffset_)));
  // Seconds to nanoseconds: 12.5 becomes 12,500,000,000, and any fraction of a nanosecond is cut
  // off.
  const auto target = static_cast<gint64>(startOffset_ * 1'000'000'000.0);
  // The flush discards what was prerolled from the file's beginning, so it is not heard first.
  // Seeking by key unit may land somewhat off the asked time. A refused seek is not fatal.
  if (gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                              static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), target)) {
    logger_.info("Initial seek successful");
  } else {
    logger_.warning(fmt::format("Initial seek to {}s failed, starting from beginning", offsetText(startOffset_)));
  }
}

// Before any sample can exist.
void GStreamerAudioSession::sendInitializationLocked(double duration) {
  StreamInitialization init;
  init.set_selected_video_codec(VIDEO_CODEC_UNSPECIFIED);
  init.set_width(0);
  init.set_height(0);
  init.set_selected_audio_codec(AUDIO_CODEC_PCM);
  // The rate, channel count and sample size announced here must agree with the caps filter in
  // pipelineDescription(), which spells out its own values; change both together.
  init.set_sample_rate(kSampleRate);
  init.set_channel_count(kChannels);
  init.set_bits_per_sample(32);
  init.set_duration_seconds(duration);
  // The field is empty if the stream has already ended, as its termination handler clears it.
  if (initContinuation_) initContinuation_->yield(std::move(init));
  logger_.info(fmt::format("Stream initialization sent: audio-only PCM F32LE 44100Hz stereo, duration={:.2f}s", duration));
}

// Unless a stop came during the duration's retry: it has released everything and the session
// stays stopped.
void GStreamerAudioSession::playLocked() {
  if (!pipeline_) throw AudioSessionError(AudioSessionErrorCode::playingFailed, "");
  // The last look at the flag before sound can flow: requestStop() sets it without the lock, so it
  // may have been raised since the preroll.
  if (stopRequested_.load()) failStart(AudioSessionErrorCode::stoppedWhileStarting, "", true);
  logger_.info("Setting pipeline to PLAYING state");
  const GstStateChangeReturn playing = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  logger_.debug(fmt::format("Set state result: {}", GStreamerTranscodingSession::stateChangeReturnName(playing)));
  if (playing == GST_STATE_CHANGE_FAILURE) failStart(AudioSessionErrorCode::playingFailed, "", true);

  // Set before the thread exists, because the loop's keepGoing() ends the run when it reads false.
  isRunning_ = true;
  state_ = {GStreamerAudioState::Case::playing, {}};
  logger_.info("GStreamer audio pipeline started successfully");
  // The thread first locks mutex_, so it waits until start() has returned and released it. It
  // holds a bare pointer to the session, which is why stop() and the destructor take the thread
  // over and join it.
  audioPullThread_ = std::thread([this] { pullAudioSamplesLoop(); });
}

PlaybackStarted GStreamerAudioSession::startPlayback() {
  AudioSessionStreams streams = start();
  PlaybackStarted started;
  started.streams.initialization = std::move(streams.initialization);
  started.streams.audioSamples = std::move(streams.samples);
  // start() has released mutex_ by now, so the locking query is the right one. A length found
  // during the start comes from the cache; 0 means it is still unknown.
  started.durationSeconds = queryDuration();
  return started;
}

// Takes no lock, so it works while start() holds mutex_ in a wait. It releases nothing itself: the
// start under way gives up and cleans up. A pull loop already running watches isRunning_ and
// stopping_ instead, which stop() sets.
void GStreamerAudioSession::requestStop() {
  stopRequested_.store(true);
  wake_.notify_all();
}

// ---- Stop and clean-up ---------------------------------------------------------------------------

void GStreamerAudioSession::stop() {
  // A start under way holds the lock while it waits for the preroll: make it give up first.
  stopRequested_.store(true);
  // Lets one stop run at a time: a second caller waits for the first to finish and then finds the
  // state stopped.
  std::lock_guard whole(stopMutex_);
  std::thread pull;
  {
    std::lock_guard lock(mutex_);
    // A session whose start failed is not in this state, so it passes through: the clean-up finds
    // little or nothing left, but its streams are still finished below.
    if (state_.value == GStreamerAudioState::Case::stopped) {
      logger_.debug("Session already stopped, skipping cleanup");
      return;
    }
    logger_.info("Stopping audio session and cleaning up GStreamer resources");
    isRunning_ = false;
    stopping_ = true;
    pull = std::move(audioPullThread_);
  }
  wake_.notify_all();
  if (pull.joinable()) {
    logger_.debug("Waiting for audio pull task to stop before cleanup");
    joinUnlessSelf(pull);
  }
  {
    std::lock_guard lock(mutex_);
    // Comes after the join, so the pipeline is not torn down while the loop still pulls from its
    // sink.
    cleanupLocked();
    state_ = {GStreamerAudioState::Case::stopped, {}};
  }
  finishStreams();
  logger_.info("Audio session stopped and resources released");
}

void GStreamerAudioSession::finishStreams() {
  std::shared_ptr<BoundedStream<StreamInitialization>> initialization;
  std::shared_ptr<BoundedStream<AudioSampleData>> samples;
  {
    std::lock_guard lock(mutex_);
    // The copies keep both streams alive while they finish, since the handlers reset the very
    // fields they came from.
    initialization = initContinuation_;
    samples = audioSampleContinuation_;
  }
  // Outside the lock: the termination handlers take it.
  if (initialization) initialization->finish();
  if (samples) samples->finish();
}

// Needs mutex_. It may run more than once, as after a failed start and again in the destructor:
// each field is emptied as it is released, so a second run finds nothing to do.
void GStreamerAudioSession::cleanupLocked() {
  if (busWatchSource_ != nullptr) {
    logger_.debug(fmt::format("Removing bus watch ID: {}", busWatchID_));
    // Destroying detaches the source from its context and stops further callbacks; the unref then
    // gives back the reference kept since its creation. Both are needed.
    g_source_destroy(busWatchSource_);
    g_source_unref(busWatchSource_);
    busWatchSource_ = nullptr;
    busWatchID_ = 0;
  }
  bus_.reset();
  if (pipeline_) {
    logger_.debug("Setting pipeline to NULL state");
    releasePipeline(std::move(pipeline_), logger_);
  }
  audioAppSink_.reset();
  logger_.debug("Cleanup complete");
}

// ---- Duration ------------------------------------------------------------------------------------

double GStreamerAudioSession::queryDuration() {
  std::lock_guard lock(mutex_);
  return queryDurationLocked();
}

double GStreamerAudioSession::queryPosition() {
  std::lock_guard lock(mutex_);
  return gst::positionSeconds(pipeline_.get());
}

double GStreamerAudioSession::queryDurationLocked() {
  // Looked at before the pipeline, so the length can still be told after the pipeline is gone.
  if (cachedDuration_) return *cachedDuration_;
  if (!pipeline_) return 0;
  gint64 nanoseconds = 0;
  if (!gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &nanoseconds)) return 0;
  const double seconds = static_cast<double>(nanoseconds) / 1'000'000'000.0;
  // Only a positive length is kept. A demuxer that does not know it yet is asked again next time,
  // which is what makes the retry in fileLengthLocked() useful.
  if (seconds > 0) cachedDuration_ = seconds;
  return seconds;
}

// ---- Bus -----------------------------------------------------------------------------------------

void GStreamerAudioSession::installBusWatchLocked() {
  bus_.reset(gst_element_get_bus(pipeline_.get()));
  GSource* source = bus_ ? gst_bus_create_watch(bus_.get()) : nullptr;
  if (source == nullptr) {
    logger_.warning("Failed to get pipeline bus for message monitoring");
    // The start goes on without a watch. No failure is noted then, so a broken preroll ends by its
    // state change failing or by the wait's own limits.
    return;
  }
  logger_.debug("Setting up bus message monitoring");
  // Failures are noted as they are posted, so that the preroll's wait ends on them at once.
  gst_bus_set_sync_handler(
      bus_.get(),
      [](GstBus*, GstMessage* message, gpointer data) {
        (*static_cast<std::shared_ptr<PipelineFailureNote>*>(data))->note(message);
        // Leaves the message on the bus, so the watch below still receives and logs it.
        return GST_BUS_PASS;
      },
      new std::shared_ptr<PipelineFailureNote>(failure_),
      [](gpointer data) { delete static_cast<std::shared_ptr<PipelineFailureNote>*>(data); });
  // Owned by the source from the next call on: GLib runs the delete function when the source lets
  // go of its callback.
  auto* context = new BusWatchContext{logger_};
  // A bus watch source calls back with the bus-function signature; GLib's generic cast stands.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&busTrampoline)), context,
                        [](gpointer data) { delete static_cast<BusWatchContext*>(data); });
  // The context takes a reference of its own, so the one from creation stays with busWatchSource_
  // for cleanupLocked() to release. Messages are handled on whichever thread runs this context.
  busWatchID_ = g_source_attach(source, GStreamerInitializer::shared().busContext());
  busWatchSource_ = source;
  logger_.debug(fmt::format("Bus watch set up with ID: {}", busWatchID_));
}

gboolean GStreamerAudioSession::busTrampoline(GstBus*, GstMessage* message, gpointer userData) {
  // Returning FALSE from a watch would make GLib remove it, so every path here returns TRUE and
  // removal is left to cleanupLocked().
  if (message == nullptr || userData == nullptr) return TRUE;
  const AppLogger& logger = static_cast<BusWatchContext*>(userData)->logger;
  const std::string source = GST_MESSAGE_SRC(message) != nullptr && GST_MESSAGE_SRC_NAME(message) != nullptr
                                 ? GST_MESSAGE_SRC_NAME(message)
                                 : "Unknown";
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      logger.info(fmt::format("End of stream from {}", source));
      break;
    // Logged only: the session's state does not change here. A start under way learns of the error
    // through the sync handler's note.
    case GST_MESSAGE_ERROR: {
      const gst::MessageDetail detail = gst::messageDetail(message, "Unknown error");
      logger.error(fmt::format("GST ERROR from {}: {}", source, detail.text));
      logger.error(fmt::format("Debug info: {}", detail.debug));
      break;
    }
    case GST_MESSAGE_WARNING: {
      // A damaged file can raise one for every packet: within the budget GStreamer's own share.
      GStreamerMessageBudget::shared().spend(logger, [&] {
        logger.warning(
            fmt::format("GST WARNING from {}: {}", source, gst::messageDetail(message, "Unknown warning").text));
      });
      break;
    }
    case GST_MESSAGE_STATE_CHANGED:
      // Every element posts its own state changes. A parsed pipeline is named like "pipeline0" by
      // default, so this test keeps the log to the pipeline as a whole.
      if (source.find("pipeline") != std::string::npos) {
        GstState oldState = GST_STATE_VOID_PENDING;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
        logger.debug(fmt::format("{} state changed: {} -> {}", source, GStreamerTranscodingSession::stateName(oldState),
                                 GStreamerTranscodingSession::stateName(newState)));
      }
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace marquelle
