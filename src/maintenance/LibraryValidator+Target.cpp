/*
 * Validates one library item by transcoding it for real and judging the streams that come out.
 * validateTarget() turns a file or a Blu-ray folder into a session, playAndJudge() starts and
 * stops that session, and waitForStreamValidation() feeds its output to a shared tracker until
 * there is a verdict. Success is a normal return; failure and cancellation travel as exceptions,
 * which are held back until the reading threads have joined and the session has stopped. The title
 * lookup at the end stands apart from this and turns store errors into an empty string.
 */
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "maintenance/LibraryValidator.h"
#include "maintenance/ValidationStreamTracker.h"
#include "media/BlurayDiscReader.h"
#include "media/BlurayFolders.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerTranscodingSession.h"
#include "platform/Random.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace {

constexpr std::int64_t kBitrate = 2'000'000;
constexpr std::uint32_t kMinimumTitleSeconds = 120;

// Only these exact names are known: "5.1" gives 6, while a missing or different layout gives 0.
int channelCount(const std::optional<std::string>& layout) {
  if (!layout) return 0;
  if (*layout == "mono") return 1;
  if (*layout == "stereo") return 2;
  if (*layout == "5.1") return 6;
  if (*layout == "7.1") return 8;
  return 0;
}

}  // namespace

// Throws ValidationRuntimeError as soon as a precondition fails, before any session is created. A
// target with bdmvInfo takes the disc path below, any other the plain file path.
void LibraryValidator::validateTarget(const ValidationTarget& target, std::stop_token stop) {
  if (!target.bdmvInfo) {
    if (!target.absolutePath) throw ValidationRuntimeError("Access denied: invalid virtual path");
    std::error_code error;
    // The error_code overload does not throw on a failed lookup; it returns false, so an
    // unreadable path is also reported as not found.
    if (!std::filesystem::exists(*target.absolutePath, error)) throw ValidationRuntimeError("File not found on disk");
    TranscodingSessionOptions options;
    options.sessionID = makeUuidString();
    options.filePath = *target.absolutePath;
    options.videoTrackIndex = 0;
    options.audioTrackIndex = 0;
    options.subtitleTrackIndex = -1;
    options.codecPreference = CODEC_PREFERENCE_H264;
    options.targetBitrate = kBitrate;
    options.startOffset = 0;
    options.outputWidth = 1920;
    options.outputHeight = 1080;
    options.quality = 0.5;
    playAndJudge(std::make_shared<GStreamerTranscodingSession>(std::move(options)), stop);
    return;
  }

  if (!target.absolutePath) throw ValidationRuntimeError("Access denied: invalid virtual path for BDMV disc");
  if (!isBlurayFolder(*target.absolutePath)) throw ValidationRuntimeError("Path is not a valid BDMV directory");
  auto reader = BlurayDiscReader::open(*target.absolutePath);
  if (!reader) throw ValidationRuntimeError("Failed to open Blu-ray disc");
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  if (titles.empty()) throw ValidationRuntimeError("No titles found on Blu-ray disc");
  // The disc's main title is validated, whichever title the record names.
  const auto main = static_cast<std::uint32_t>(std::max<std::int32_t>(0, reader->mainTitle()));
  // Matched by the title's own index, not by its position: the list was requested with a minimum
  // length, so the two need not agree.
  const auto title = std::find_if(titles.begin(), titles.end(), [&](const auto& info) { return info.index == main; });
  if (title == titles.end()) throw ValidationRuntimeError(fmt::format("Title index {} not found on disc", main));
  if (title->videoStreams.empty()) throw ValidationRuntimeError("Selected title has no video streams");
  if (title->audioStreams.empty()) throw ValidationRuntimeError("Selected title has no audio streams");
  // The emptiness checks above make front() valid. Both references point into `titles`, which must
  // stay alive until the options are filled.
  const auto& video = title->videoStreams.front();
  const auto& audio = title->audioStreams.front();
  BlurayTranscodingOptions options;
  options.sessionID = makeUuidString();
  options.discPath = *target.absolutePath;
  options.titleIndex = main;
  options.codecPreference = CODEC_PREFERENCE_H264;
  options.targetBitrate = kBitrate;
  options.titleDurationSeconds = title->durationSeconds;
  options.sourceAudioChannels = channelCount(audio.channelLayout);
  options.selectedAudioCodecName = audio.codecName;
  options.videoCodecName = video.codecName;
  options.videoPID = video.pid;
  options.audioPID = audio.pid;
  playAndJudge(std::make_shared<GStreamerBlurayTranscodingSession>(std::move(options)), stop);
}

// Blocks until the play is judged and the session has stopped. The session is stopped on success
// and on failure alike.
void LibraryValidator::playAndJudge(ActiveValidationSession session, std::stop_token stop) {
  {
    std::lock_guard lock(controlMutex_);
    // Stored before start(), so that code holding controlMutex_ can already reach the session
    // while it is starting. The local copy keeps it alive even if the member is reset meanwhile.
    activeSession_ = session;
  }
  std::exception_ptr failure;
  try {
    const auto streams = std::visit([](const auto& running) { return running->start(); }, session);
    // Subtitles are not judged; the initialization is read for the length of what plays and
    // whether the file has a sound track.
    if (streams.subtitles) streams.subtitles->cancel();
    const std::string& sessionID = std::visit([](const auto& running) -> const std::string& { return running->sessionID(); },
                                              session);
    waitForStreamValidation(streams, sessionID, stop);
  } catch (...) {
    // Kept rather than thrown on, because the session must still be stopped and unregistered
    // below; that includes a failure of start() itself.
    failure = std::current_exception();
  }
  std::visit([](const auto& running) { running->stopAndWait(); }, session);
  {
    std::lock_guard lock(controlMutex_);
    // Clears the member only if it still holds this session, so one stored by someone else in the
    // meantime is left alone.
    if (activeSession_ && *activeSession_ == session) activeSession_.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

// Four tasks read the streams and a fifth watches the time; all report to one tracker, and this
// thread waits for its verdict. Each task owns a share of the tracker and of its stream. The
// reading tasks wait at most 100 ms at a time, so that they notice a stop request soon.
void LibraryValidator::waitForStreamValidation(const TranscodingStreams& streams, const std::string& sessionID,
                                               std::stop_token stop) {
  auto tracker = std::make_shared<ValidationStreamTracker>(options_.requiredSpanSeconds);
  std::vector<std::jthread> tasks;
  tasks.emplace_back([tracker, frames = streams.videoFrames](std::stop_token own) {
    // A null stream ends its task at once, with nothing reported to the tracker.
    while (frames && !own.stop_requested()) {
      auto frame = frames->next(std::chrono::milliseconds(100));
      // Checked again after the wait, so that a frame arriving after the stop request is not
      // recorded.
      if (own.stop_requested()) return;
      if (frame) {
        tracker->recordVideoTimestamp(frame->presentation_timestamp());
      } else if (frames->ended()) {
        // An empty result can also mean that 100 ms passed without a frame; only ended() tells the
        // real end, and just that is reported.
        tracker->videoEnded();
        return;
      }
    }
  });
  tasks.emplace_back([tracker, samples = streams.audioSamples](std::stop_token own) {
    while (samples && !own.stop_requested()) {
      auto sample = samples->next(std::chrono::milliseconds(100));
      if (own.stop_requested()) return;
      if (sample) {
        tracker->recordAudioTimestamp(sample->presentation_timestamp());
      } else if (samples->ended()) {
        tracker->audioEnded();
        return;
      }
    }
  });
  tasks.emplace_back([tracker, initialization = streams.initialization](std::stop_token own) {
    while (initialization && !own.stop_requested()) {
      auto announced = initialization->next(std::chrono::milliseconds(100));
      if (own.stop_requested()) return;
      if (announced) {
        tracker->recordDuration(announced->duration_seconds());
        // A file without a sound track says so here; a sound stream that ends empty does not.
        if (announced->selected_audio_codec() == AUDIO_CODEC_UNSPECIFIED) tracker->recordNoSoundTrack();
        // One announcement holds all that is needed here, so the stream is cancelled and the task
        // ends.
        initialization->cancel();
        return;
      }
      if (initialization->ended()) return;
    }
  });
  tasks.emplace_back([tracker, errors = streams.errors](std::stop_token own) {
    while (errors && !own.stop_requested()) {
      auto error = errors->next(std::chrono::milliseconds(100));
      if (own.stop_requested()) return;
      if (error) {
        const std::string text = error->error_message().empty() ? "Transcoding pipeline error" : error->error_message();
        // An error decides the verdict as a failure. The task goes on reading until the stream
        // ends or the stop request that follows the verdict.
        tracker->finish(std::make_exception_ptr(ValidationRuntimeError(text)));
      } else if (errors->ended()) {
        return;
      }
    }
  });
  // A play that is slow on a busy machine is late, not broken: the limit ends only a play that
  // stops moving towards a verdict (or reaches the ceiling).
  const ProgressLimits limits = ProgressLimits::hangAfter(options_.timeLimit, options_.clock);
  tasks.emplace_back([this, tracker, limits, session = logId(sessionID)](std::stop_token own) {
    std::mutex waitMutex;
    std::condition_variable_any wake;
    std::unique_lock lock(waitMutex);
    ProgressWait wait(limits, [&tracker] { return tracker->progress(); });
    // Looks at the progress about ten times a second. The predicate of the wait never holds, so it
    // ends after 100 ms or at once on a stop request.
    while (!own.stop_requested() && wait.look() == ProgressWait::Verdict::going) {
      wake.wait_for(lock, own, std::chrono::milliseconds(100), [] { return false; });
    }
    // A stop request means the verdict came from elsewhere or the caller is unwinding, so no limit
    // is logged or reported.
    if (own.stop_requested()) return;
    // The message names the limit that struck, stall or ceiling, while the log gives the time that
    // really passed.
    const auto limit = wait.verdict() == ProgressWait::Verdict::stalled ? limits.stall : limits.ceiling;
    const double seconds = std::chrono::duration<double>(limit).count();
    // The result keeps its designed text; why the limit struck goes to the log.
    logger_.warning(fmt::format("Validation session {}: the play was judged at its limit after {:.1f} s: {}", session,
                                wait.elapsedSeconds(), wait.reason()));
    tracker->finish(std::make_exception_ptr(ValidationRuntimeError(tracker->timeoutMessage(seconds))));
  });
  // A cancelled run ends the watch at once (unless a result was decided already).
  std::stop_callback onCancel(stop, [tracker] { tracker->finish(std::make_exception_ptr(ValidationCancelled())); });
  std::exception_ptr failure;
  try {
    tracker->waitForResult();
  } catch (...) {
    failure = std::current_exception();
  }
  // All tasks are asked to stop before the first join, so their waits run out together: about 100
  // ms in all, where stopping them one after another could take that long for each reader.
  for (auto& task : tasks) task.request_stop();
  tasks.clear();  // joins
  if (failure) std::rethrow_exception(failure);
}

// Tries the film first, then the episode. Season 1, episode 2 of a show gives "Show - S1E2",
// followed by ": " and the episode title if there is one. A missing id, a missing record or a
// failing episode lookup gives an empty string.
std::string LibraryValidator::mediaTitle(std::optional<std::int64_t> fileID) {
  if (!fileID) return "";
  auto& store = *dependencies_.store;
  // Has its own try block so that a failed film lookup still leaves the episode lookup to run.
  try {
    if (const auto movieId = store.read().getMovieIdForFile(*fileID)) {
      if (const auto movie = store.read().getMovie(*movieId)) return movie->title;
    }
  } catch (const std::exception&) {
    // The store logged it; try the episode.
  }
  try {
    const auto episodeId = store.read().getEpisodeIdForFile(*fileID);
    if (!episodeId) return "";
    const auto episode = store.read().getEpisode(*episodeId);
    if (!episode) return "";
    const auto show = store.read().getShow(episode->showId);
    if (!show) return "";
    std::string title = fmt::format("{} - S{}E{}", show->title, episode->seasonNumber, episode->episodeNumber);
    if (episode->title && !episode->title->empty()) title += ": " + *episode->title;
    return title;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace marquelle
