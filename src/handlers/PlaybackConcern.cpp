// Starting and stopping a client's playback.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gst/gst.h>

#include "config/VirtualPathMapper.h"
#include "media/BDMVPath.h"
#include "async/BlockingWork.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/AbrControllers.h"
#include "handlers/PlaybackConcern.h"
#include "platform/Error.h"

#include "handlers/ClientPathText.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "media/WorkLeftRunning.h"
#include "platform/FreedMemory.h"
#include "platform/MediaExtensions.h"
#include "platform/Random.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Marks a request path that names a photo asset, not a file. startPlaybackSession tests it before
// the disc and file branches, so such a path never reaches resolveClientPath.
constexpr std::string_view kPhotosAssetPrefix = "__photos__/asset/";

// A kind start that this server does not offer yet; its description becomes "Playback failed: ...".
class PlaybackUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The dependencies come by value and are moved into the members. The start executor may be left
// empty: the constructor then takes the shared GStreamer start pool, so probes and session starts
// have an executor to run on either way.
PlaybackConcern::PlaybackConcern(Dependencies dependencies)
    : pathMapper_(std::move(dependencies.pathMapper)),
      runningHLSPort_(std::move(dependencies.runningHLSPort)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      mediaStartExecutor_(dependencies.mediaStartExecutor
                              ? std::move(dependencies.mediaStartExecutor)
                              : boost::asio::any_io_executor(GStreamerInitializer::shared().startPool().get_executor())),
      transcodingSessionManager_(std::move(dependencies.transcodingSessionManager)),
      metadataExtractor_(std::move(dependencies.metadataExtractor)),
      abrControllers_(std::move(dependencies.abrControllers)),
      photos_(std::move(dependencies.photos)) {}

// Each handler captures a shared pointer to this object, so it lives as long as the registry keeps
// the handlers. shared_from_this needs the object to be owned by a shared_ptr already, so this
// can't be called from the constructor.
void PlaybackConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kStartPlaybackRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleStartPlaybackRequest(envelope.start_playback_request(), envelope, context);
               });
  registry.add(MessageEnvelope::kStopPlaybackRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleStopPlaybackRequest(envelope.stop_playback_request(), envelope, context);
               });
  // A pause is carried out as a stop and answered with the stop's answer.
  registry.add(MessageEnvelope::kPausePlaybackRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope,
                                           const RequestContext& context) -> asio::awaitable<std::optional<MessageEnvelope>> {
                 // handleStopPlaybackRequest takes its request by reference and is itself a
                 // coroutine. This local stays in the frame until the await below ends, so the
                 // stop must be awaited here and not spawned or returned unawaited.
                 StopPlaybackRequest stop;
                 stop.set_session_id(envelope.pause_playback_request().session_id());
                 // The pause's own envelope is passed on, so the stop's answer is built as the
                 // response to the pause request.
                 auto stopping = self->handleStopPlaybackRequest(stop, envelope, context);
                 co_return co_await std::move(stopping);
               });
}

bool PlaybackConcern::hasAbrController(const std::string& sessionID) const { return abrControllers_->contains(sessionID); }

// A refusal has the same message type as a successful start. What tells them apart is the error
// text together with an empty session identifier and zero length and picture size, so the fields
// are all set here whatever the caller knows about the file.
MessageEnvelope PlaybackConcern::playbackErrorResponse(const MessageEnvelope& envelope, std::string text) {
  StartPlaybackResponse response;
  response.set_session_id("");
  response.set_duration_seconds(0);
  response.set_video_width(0);
  response.set_video_height(0);
  response.set_error_message(std::move(text));
  return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

// Writes one line of key=value pairs for a change of playback state. Both identifiers go through
// logId, while extra is appended as it stands after a space, so callers must pass it already
// formatted as pairs. The source location is a parameter and is handed on to the logger instead of
// being taken here.
void PlaybackConcern::logPlaybackTransition(AppLogger::Level level, std::string_view event,
                                                  std::string_view fromState, std::string_view toState,
                                                  std::string_view outcome, std::string_view sessionID,
                                                  std::string_view clientID, std::string_view extra,
                                                  std::source_location where) const {
  std::string line = fmt::format("playback_transition={} from_state={} to_state={} outcome={} sessionID={} clientID={}",
                                 event, fromState, toState, outcome, logId(sessionID), logId(clientID));
  if (!extra.empty()) line += fmt::format(" {}", extra);
  logger_.log(level, line, where);
}

// Brings a client's numbers into range before any of them reach a session. Zero is kept as the
// mark for "not given" in size, quality and bitrate: prepareVideoStart replaces a zero size or
// quality with its defaults, and a zero bitrate selects adaptive mode in startSession.
StartPlaybackRequest PlaybackConcern::normalizedPlaybackRequest(StartPlaybackRequest request) {
  // Numbers from clients are checked to be finite and kept in ranges a pipeline can take.
  const double offset = request.offset_seconds();
  // The finite test has to come first, because std::clamp would pass NaN through unchanged. An
  // offset of -5 becomes 0, NaN and infinity become 0, and one beyond the maximum becomes the
  // maximum.
  request.set_offset_seconds(std::isfinite(offset) ? std::clamp(offset, 0.0, kMaxPlaybackOffsetSeconds) : 0.0);
  const auto clampSize = [](std::int32_t value, std::int32_t maximum) { return value <= 0 ? 0 : std::min(value, maximum); };
  request.set_output_width(clampSize(request.output_width(), kMaxOutputWidth));
  request.set_output_height(clampSize(request.output_height(), kMaxOutputHeight));
  const double quality = request.quality();
  // The result is 0 or a value up to 1. For example 1.7 becomes 1.0, 0.3 stays, and -0.2 or NaN
  // becomes 0, which prepareVideoStart later reads as 0.5.
  request.set_quality(std::isfinite(quality) && quality > 0 ? std::min(quality, 1.0) : 0.0);
  request.set_target_bitrate(std::clamp<std::int64_t>(request.target_bitrate(), 0, kMaxTargetBitrateBps));
  return request;
}

// Turns the client's wish into a codec this server can produce. Any value other than the HEVC
// preference, unknown numbers included, gives H.264.
int PlaybackConcern::negotiateVideoCodec(int requested) {
  // Software HEVC runs at about half the speed of H.264, so it is produced only when asked for;
  // no preference gives H.264.
  if (requested != CODEC_PREFERENCE_HEVC) return CODEC_PREFERENCE_H264;
  // The lookup returns null when the encoder plugin is not installed. When it succeeds it hands
  // over a reference, which is released at once because the factory is needed only as proof that
  // the encoder exists.
  if (GstElementFactory* factory = gst_element_factory_find("x265enc")) {
    gst_object_unref(factory);
    return CODEC_PREFERENCE_HEVC;
  }
  AppLogger("ServerMessageHandlers").warning("Client requested HEVC but x265enc unavailable; falling back to H.264");
  return CODEC_PREFERENCE_H264;
}

// ---- Start ---------------------------------------------------------------------------------------------

asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::handleStartPlaybackRequest(
    const StartPlaybackRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  logger_.info(fmt::format("Handle start playback request for clientID = {}, path = {}", logId(context.clientID),
                           logClientText(request.path())));
  // The start runs as a detached coroutine, so this handler returns without an answer and the
  // message road is not held up by a probe or a preroll. The request, envelope and context are
  // references here, and runPlaybackStart takes them by value because it outlives this call. The
  // shared pointer keeps this object alive for it.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, runPlaybackStart(shared_from_this(), request, envelope, context), asio::detached);
  co_return std::nullopt;
}

// The outermost frame of a start. Nothing awaits it, so it has to turn exceptions from the start
// and from the sending into log lines and answers itself.
asio::awaitable<void> PlaybackConcern::runPlaybackStart(std::shared_ptr<PlaybackConcern> self,
                                                        StartPlaybackRequest request, MessageEnvelope envelope,
                                                        RequestContext context) {
  // A start probes and builds its pipeline before its session is registered: memory freed by
  // sessions that ended just before stays mapped for it meanwhile.
  const FreedMemory::Session starting = FreedMemory::shared().sessionBegan();
  std::optional<MessageEnvelope> response;
  std::exception_ptr failure;
  try {
    auto start = self->startPlaybackSession(request, envelope, context);
    response = co_await std::move(start);
  } catch (...) {
    failure = std::current_exception();
  }
  // Anything thrown on the way ends here and still gives the client an answer. The missing media
  // engine, for example, is answered as "Playback failed: the media engine is not available".
  if (failure) {
    const std::string description = describeFailure(failure);
    self->logger_.error(fmt::format("Playback request failed: {}", description));
    response = playbackErrorResponse(envelope, "Playback failed: " + description);
  }
  // An empty result also covers a client that left during the start and an answer startSession
  // could not deliver. In those cases too there is nothing more to send.
  if (!response) co_return;  // delivered by the start itself, before its stream

  const std::string requestTag = logId(envelope.request_id());
  const std::string clientTag = logId(context.clientID);
  std::exception_ptr sendFailure;
  try {
    // The answer leaves by the transport that carried the request.
    auto send = context.send(std::move(*response));
    co_await std::move(send);
  } catch (...) {
    sendFailure = std::current_exception();
  }
  if (sendFailure) {
    self->logger_.error(fmt::format("Failed to deliver playback response: {} (requestID={}, clientID={})",
                                    describeFailure(sendFailure), requestTag, clientTag));
  } else {
    self->logger_.debug(fmt::format("Playback response delivered (requestID={}, clientID={})", requestTag, clientTag));
  }
}

// Routes a request by its path: photo asset, then disc, then ordinary file. A returned envelope is
// a refusal that runPlaybackStart still has to send; an empty result means startSession has dealt
// with the client itself.
asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::startPlaybackSession(StartPlaybackRequest request,
                                                                      MessageEnvelope envelope,
                                                                      RequestContext context) {
  request = normalizedPlaybackRequest(std::move(request));
  // This refers into the request held in this coroutine's frame and is used until the end, so the
  // request must be copied into the prepare calls and not moved.
  const std::string& path = request.path();
  // This must come before the branches below, because refusedByLimits uses the manager without
  // testing it for null.
  if (!transcodingSessionManager_) throw PlaybackUnavailable("the media engine is not available");

  if (path.starts_with(kPhotosAssetPrefix)) {
    if (!photos_) {
      logger_.warning("Photos playback requested but iCloud Photos not enabled/authorized");
      co_return playbackErrorResponse(envelope, std::string(PhotosHandlers::kNotAvailable));
    }
    // A photo video plays from its copy in the temporary photo folder, always as a video (HLS and
    // the audio test do not apply).
    auto export_ = runBlocking(blockingExecutor_, [photos = photos_, path] { return photos->exportVideoForPlayback(path); });
    const PhotosHandlers::ExportedVideo exported = co_await std::move(export_);
    if (!exported.file) co_return playbackErrorResponse(envelope, exported.errorMessage);
    if (auto refusal = refusedByLimits(context.clientID, envelope, refusedText(PlaybackKind::video))) {
      co_return std::move(*refusal);
    }
    auto video = prepareVideoStart(request, envelope, context, exported.file->string());
    co_return co_await std::move(video);
  }
  if (std::optional<BDMVPathInfo> disc = parseBDMVPath(path)) {
    logger_.info("Starting BDMV playback for: " + logClientText(path));
    // Within the session limits, before any work is spent on the start.
    if (auto refusal = refusedByLimits(context.clientID, envelope, refusedText(PlaybackKind::bdmv))) {
      co_return std::move(*refusal);
    }
    auto bluray = prepareBDMVStart(request, envelope, context, std::move(*disc));
    co_return co_await std::move(bluray);
  }

  // Resolving a path may touch the disk, so it runs on the blocking pool. The lambda takes copies
  // of the mapper and the path. An empty result means that the client's path maps to nothing it
  // may play.
  auto translate = runBlocking(blockingExecutor_, [mapper = pathMapper_, path]() -> std::optional<std::string> {
    return resolveClientPath(*mapper, path);
  });
  const std::optional<std::string> absolute = co_await std::move(translate);
  if (!absolute) {
    logger_.warning(fmt::format("Invalid virtual path for playback: {}", logClientText(path)));
    co_return playbackErrorResponse(envelope, "Access denied: invalid virtual path");
  }
  logger_.info(fmt::format("Translated playback path: {} \u2192 {}", logClientText(path), logClientText(*absolute)));
  // With an error code, exists does not throw: a failed lookup, such as a folder that can't be
  // read, gives false and is answered as a missing file.
  auto exists = runBlocking(blockingExecutor_, [file = *absolute] {
    std::error_code ignored;
    return std::filesystem::exists(file, ignored);
  });
  if (!co_await std::move(exists)) co_return playbackErrorResponse(envelope, "File not found");
  // A file whose earlier work still waits in its open or read is refused at once, with that reason:
  // a start would only wait in the same open.
  refuseIfLeftHanging(*absolute);

  // The HLS preference is tested before the extension, so an audio file requested with prefer_hls
  // starts as HLS and not as audio-only playback.
  const PlaybackKind kind = request.prefer_hls()                               ? PlaybackKind::hls
                            : isAudioFileExtension(pathExtension(*absolute)) ? PlaybackKind::audio
                                                                             : PlaybackKind::video;
  if (kind == PlaybackKind::hls) logger_.info("Starting HLS playback for: " + logClientText(*absolute));
  if (kind == PlaybackKind::audio) logger_.info(fmt::format("Starting audio-only playback for: {}", *absolute));
  // Within the session limits, before any work is spent on the start.
  if (auto refusal = refusedByLimits(context.clientID, envelope, refusedText(kind))) co_return std::move(*refusal);
  switch (kind) {
    case PlaybackKind::hls: {
      auto hls = prepareHLSStart(request, envelope, context, *absolute);
      co_return co_await std::move(hls);
    }
    case PlaybackKind::audio: {
      auto audio = prepareAudioStart(request, envelope, context, *absolute);
      co_return co_await std::move(audio);
    }
    // Only video gets here: discs have returned further up, and the selection above yields HLS,
    // audio or video.
    default: {
      auto video = prepareVideoStart(request, envelope, context, *absolute);
      co_return co_await std::move(video);
    }
  }
}

asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::prepareVideoStart(StartPlaybackRequest request,
                                                                    MessageEnvelope envelope, RequestContext context,
                                                                    std::string absolutePath) {
  // 1. Probe, once: the track checks, the answer and the session's pipeline all use this result.
  // Probe and start run on the media start pool.
  MediaProbeResult probed;
  {
    std::exception_ptr failure;
    try {
      auto probe = runBlocking(mediaStartExecutor_, [extractor = metadataExtractor_, absolutePath] {
        // The object has a name so that it lives until the probe returns. An unnamed temporary
        // would be destroyed at the end of this statement, before the probe begins.
        const WorkOnFile reading(absolutePath);
        return extractor->probe(absolutePath);
      });
      probed = co_await std::move(probe);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_return playbackErrorResponse(
          envelope,
          withVirtualPath("Failed to extract metadata: " + describeFailure(failure), absolutePath, request.path()));
    }
  }

  const FileMetadataResponse& metadata = probed.metadata;

  // 2. Track checks.
  const int videoCount = metadata.video_tracks_size();
  const int audioCount = metadata.audio_tracks_size();
  const int subtitleCount = metadata.subtitle_tracks_size();
  // The upper bound also refuses a file with no picture at all: with a count of 0, even the
  // default index 0 is out of range. The later access to the chosen video track relies on this
  // check.
  if (request.video_track_index() < 0 || request.video_track_index() >= videoCount) {
    co_return playbackErrorResponse(envelope, "Invalid video track index");
  }
  // A film without sound plays its pictures alone: the default index 0 then asks for no sound.
  if (request.audio_track_index() < 0 || request.audio_track_index() >= std::max(audioCount, 1)) {
    co_return playbackErrorResponse(envelope, "Invalid audio track index");
  }
  // Only the upper bound is tested, because a negative index means that no subtitle is wanted.
  // With two tracks, -1, 0 and 1 pass and 2 is refused.
  if (request.subtitle_track_index() >= subtitleCount) {
    co_return playbackErrorResponse(envelope, "Invalid subtitle track index");
  }

  // 3. Session settings.
  const std::string sessionID = makeUuidString();
  // Normalization has left 0 where the client gave no usable size, so each side falls back on its
  // own default.
  const std::int64_t outputWidth = request.output_width() > 0 ? request.output_width() : 1920;
  const std::int64_t outputHeight = request.output_height() > 0 ? request.output_height() : 1080;
  const double quality = request.quality() > 0 ? request.quality() : 0.5;
  std::vector<std::int32_t> textTracks;
  for (const SubtitleTrackInfo& track : metadata.subtitle_tracks()) {
    if (track.is_text_format()) textTracks.push_back(track.index());
  }
  std::int32_t subtitleIndex = request.subtitle_track_index();
  // Text tracks are handed to the session as a list, so a chosen text track is not passed as the
  // single subtitle index. If track 0 is text and track 1 is not, a request for 0 gives -1 and a
  // request for 1 stays 1. The range tests come first so that a negative index never reaches the
  // track lookup.
  if (subtitleIndex < 0 || subtitleIndex >= subtitleCount || metadata.subtitle_tracks(subtitleIndex).is_text_format()) {
    subtitleIndex = -1;
  }

  // 4. The session.
  TranscodingSessionOptions options;
  options.sessionID = sessionID;
  options.filePath = absolutePath;
  options.videoTrackIndex = request.video_track_index();
  options.audioTrackIndex = request.audio_track_index();
  options.subtitleTrackIndex = subtitleIndex;
  options.textSubtitleTrackIndices = textTracks;
  options.codecPreference = negotiateVideoCodec(request.codec_preference());
  options.targetBitrate = request.target_bitrate();
  options.startOffset = request.offset_seconds();
  options.lengthSeconds = metadata.duration_seconds();
  options.outputWidth = outputWidth;
  options.outputHeight = outputHeight;
  options.quality = quality;
  // The format is picked for the same two track indexes the options carry. If the choice of tracks
  // changes, both places must change together.
  options.probedFormat = probed.formatFor(request.video_track_index(), request.audio_track_index());
  // Every session the same encoder and decoder threads: the scheduler shares the cores among them.
  options.threads = codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));

  // 5. The answer describes the source track (not the output size).
  const VideoTrackInfo& track = metadata.video_tracks(request.video_track_index());
  // Bundles what startSession needs to know about this kind. The options are moved into the
  // session and must not be read after this. The bitrate part carries the request's target: 0
  // makes startSession register an adaptive controller for the output size, and any other value is
  // used as a fixed rate.
  PreparedStart start{
      .session = std::make_shared<GStreamerTranscodingSession>(std::move(options)),
      .failed = "Video playback failed: ",
      .answeredFailure = [absolutePath, virtualPath = request.path()](std::string description) {
        // startSession applies this to the description of a failed start before appending it to
        // the prefix above.
        return withVirtualPath(std::move(description), absolutePath, virtualPath);
      },
      .bitrate = PreparedStart::Bitrate{request.target_bitrate(), outputWidth, outputHeight},
  };
  // If the probe found no length, this stays at 0 and startSession fills in the length the started
  // session reports.
  start.answer.set_duration_seconds(metadata.duration_seconds());
  // These sizes are provisional: startSession overwrites them with the picture size the started
  // session reports, or with 0 when it plays sound alone.
  start.answer.set_video_width(track.width());
  start.answer.set_video_height(track.height());
  // True as soon as the file has one text track, whichever subtitle the request chose.
  start.answer.set_client_side_subtitles(!textTracks.empty());
  auto started = startSession(std::move(start), std::move(envelope), std::move(context));
  co_return co_await std::move(started);
}

// ---- Stop ----------------------------------------------------------------------------------------------

std::string_view PlaybackConcern::stopLabel(PlaybackKind kind) {
  // There is no default case, so a compiler with switch warnings on points out a kind added later
  // without a label. The return below the switch serves values outside the enumeration.
  switch (kind) {
    case PlaybackKind::video: return "video";
    case PlaybackKind::audio: return "audio";
    case PlaybackKind::bdmv: return "BDMV";
    case PlaybackKind::hls: return "HLS";
  }
  return "video";
}

// Ends one session of the asking client and answers with the position reached. The order matters:
// ownership is settled first, then the controller goes, then the progress is read, and only then
// is the session removed.
asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::handleStopPlaybackRequest(
    const StopPlaybackRequest& request, const MessageEnvelope& envelope, const RequestContext& context) {
  const std::string& clientID = context.clientID;
  const std::string sessionID = request.session_id();
  logger_.info(fmt::format("Handling stop playback request: sessionID={}, clientID={}", logId(sessionID),
                           logId(clientID)));
  StopPlaybackResponse response;
  response.set_session_id(sessionID);

  // A client acts only on its own sessions: another client's session is answered as not found
  // and left untouched, controller included.
  const std::optional<std::string> owner =
      transcodingSessionManager_ ? transcodingSessionManager_->clientOf(sessionID) : std::nullopt;
  // An unknown session has no owner and so does not count as foreign. If A owns the session, a
  // stop from B is foreign and one from A is not; both B's stop and one for an unknown identifier
  // end in the same "Session not found".
  const bool foreign = owner && *owner != clientID;

  if (!foreign) {
    // This does not depend on the session still being registered, so a controller that outlived
    // its session is cleared too. A session started with a fixed bitrate has no controller, and
    // then nothing is logged.
    if (std::optional<std::int64_t> finalBitrate = abrControllers_->remove(sessionID)) {
      logger_.info(fmt::format("[ABR] Session stopped: session={}, finalBitrate={}kbps", logId(sessionID), *finalBitrate / 1000));
    }
  }

  // Stays 0 unless the session reports a finite position above zero, so the answer never carries
  // NaN or a negative number.
  double position = 0;
  // This shared pointer keeps the session object alive past removeSession, which the kind lookup
  // for the log line below depends on.
  std::shared_ptr<PlaybackSession> session =
      !foreign && transcodingSessionManager_ ? transcodingSessionManager_->find(sessionID) : nullptr;
  if (session) {
    // State and position before anything is stopped; reading them takes the session's lock, so it
    // never overlaps a pipeline being torn down (and runs on the blocking pool).
    auto read = runBlocking(blockingExecutor_, [session] { return session->progress(); });
    const PlaybackProgress progress = co_await std::move(read);
    if (progress.positionSeconds && std::isfinite(*progress.positionSeconds) && *progress.positionSeconds > 0) {
      position = *progress.positionSeconds;
    }
    const std::string_view label = stopLabel(session->kind());
    logger_.info(fmt::format("Stopping active {} session: sessionID={}", label, logId(sessionID)));
    transcodingSessionManager_->removeSession(sessionID);
    logger_.info(fmt::format("Stopped {} session: sessionID={}", label, logId(sessionID)));
    // A video line leaves out the media type, while the other kinds name theirs. A sound session
    // stopped at 12.5 seconds logs its media type followed by position_seconds=12.500; for video
    // the position stands alone, without a leading space.
    std::string extra =
        session->kind() == PlaybackKind::video ? "" : fmt::format("media_type={}", mediaTypeName(session->kind()));
    // Logged whenever the session reported a position, but with the checked value: a reported NaN
    // appears as 0.000.
    if (progress.positionSeconds) {
      extra += fmt::format("{}position_seconds={:.3f}", extra.empty() ? "" : " ", position);
    }
    logPlaybackTransition(AppLogger::Level::info, "stop", progress.state, "stopped", "success", sessionID, clientID,
                          extra);
  } else {
    // A repeated stop ends here once the first has removed the session. The client still gets a
    // normal stop response, with the error text set and position 0.
    logPlaybackTransition(AppLogger::Level::warning, "stop", "unknown", "missing", "not_found", sessionID, clientID, "");
    response.set_error_message("Session not found");
  }
  response.set_final_position_seconds(position);
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
