#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "media/BDMVPath.h"
#include "media/GStreamerTranscodingTypes.h"
#include "media/PlaybackSession.h"
#include "protocol/Envelopes.h"

namespace marquelle {

class PhotosHandlers;

class AbrControllers;
class GStreamerMetadataExtractor;
class TranscodingSessionManager;
class VirtualPathMapper;
template <typename T>
class AsyncStreamReader;

// Playback: starting a client's session (in a task of its own, which answers through the request
// context), the push loop that carries the session's streams to the client, and stop (pause is
// carried out as a stop). A client acts only on its own sessions: another client's session is
// "Session not found".
//
// Every kind of session (video, audio only, Blu-ray, HLS) goes through one start path, one push
// loop and one stop; what differs is each kind's preparation (its checks, its session and what its
// answer says) and the labels its lines carry. A new kind adds its session and its preparation.
//
// Code: PlaybackConcern.cpp (the start dispatch, the video preparation and stop), +SessionStart
// (the one start path: session limits, the start on the media start pool, the stream road, the
// failure answers), +Push (the one push loop), +Bluray, +Audio, +HLS (those kinds' preparations).
//
// Concurrency: bound to no thread. Probing, starting and every call that takes a session's lock
// run on the blocking pool; the push loop's consumers run on the I/O executor. Fields are set at
// construction; the bitrate controllers synchronise themselves.
class PlaybackConcern : public HandlerConcern, public std::enable_shared_from_this<PlaybackConcern> {
 public:
  struct Dependencies {
    std::shared_ptr<VirtualPathMapper> pathMapper;
    boost::asio::any_io_executor blockingExecutor;
    // The registry of running playback sessions (shared with the disconnect clean-up); without
    // one, playback answers that the media engine is not available.
    std::shared_ptr<TranscodingSessionManager> transcodingSessionManager;
    // Probes media files for their tracks (blocking: used on the blocking pool).
    std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor;
    // Shared with the status reports.
    std::shared_ptr<AbrControllers> abrControllers;
    // Where media starts run (the probe and the preroll wait): a pool of their own, so logins,
    // browsing and the store never wait behind them. Empty: the media engine's start pool.
    boost::asio::any_io_executor mediaStartExecutor;
    // Photo videos ("__photos__/asset/" paths) play from their export; none: photos are not available.
    std::shared_ptr<PhotosHandlers> photos;
    // The port the HLS listener runs on, 0 while it is off. Empty: the configured port is given out
    // as it stands.
    std::function<std::uint16_t()> runningHLSPort;
  };

  explicit PlaybackConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  // Returns none at once; the start runs in a task of its own, which sends the answer through the
  // context before any message of the session's stream.
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStartPlaybackRequest(const StartPlaybackRequest& request,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const RequestContext& context);
  // Picks the kind of session for the path, prepares it and starts it; the answer to send
  // (success or error), or none when the start has delivered it itself (a session that pushes
  // sends its answer before its stream). Throws when a start fails in a way that has no answer of
  // its own.
  boost::asio::awaitable<std::optional<MessageEnvelope>> startPlaybackSession(StartPlaybackRequest request, MessageEnvelope envelope,
                                                              RequestContext context);
  // Also serves pause requests (the dispatcher turns them into a stop).
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStopPlaybackRequest(const StopPlaybackRequest& request,
                                                                                    const MessageEnvelope& envelope,
                                                                                    const RequestContext& context);
  // The push loop of every pushed kind: forwards the session's streams (those it has) to the
  // client's stream road until its video ends (its audio, without video), then sends the end of
  // stream (the session's override when it ended early), drops the session's bitrate controller and
  // removes it from the registry.
  boost::asio::awaitable<void> pushSessionStreams(std::shared_ptr<PlaybackSession> session, TranscodingStreams streams,
                                                  std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                  std::string sessionID);
  boost::asio::awaitable<void> sendStreamError(StreamError error, std::shared_ptr<ClientStreamSink> sink,
                                               std::string clientID, std::string sessionID);

  // The refusal of a pushed start from a client whose transport cannot carry a stream.
  static constexpr std::string_view kStreamNeedsWebSocket =
      "Streamed playback needs a WebSocket connection; over HTTP polling ask for HLS (prefer_hls)";

  // Request normalisation: offsets, sizes, quality and bitrate finite and within these ranges.
  static constexpr double kMaxPlaybackOffsetSeconds = 7 * 24 * 3600.0;
  static constexpr std::int32_t kMaxOutputWidth = 7680;
  static constexpr std::int32_t kMaxOutputHeight = 4320;
  static constexpr std::int64_t kMaxTargetBitrateBps = 200'000'000;
  static StartPlaybackRequest normalizedPlaybackRequest(StartPlaybackRequest request);
  // CodecPreference of the session: HEVC only when asked for and the HEVC encoder exists.
  static int negotiateVideoCodec(int requested);
  bool hasAbrController(const std::string& sessionID) const;

 private:
  // What one kind's preparation hands the shared start path.
  struct PreparedStart {
    std::shared_ptr<PlaybackSession> session;
    // The kind's own words on its transition lines, after its media type (" title_index=3").
    std::string detail;
    // Kinds that may play a file as sound alone say which on their transition lines
    // (" audio_only=true"): first as the file's name suggests, at success as the session found.
    std::optional<bool> audioOnly;
    // A failed start is answered with this followed by the failure's description.
    std::string_view failed;
    // The error line when a pushed session's client has no stream road (HTTP polling only, or gone).
    std::string_view noStreamRoad = "Client disconnected before streaming started";
    // How the failure's description reads in the log and in the answer; none: as it stands.
    std::function<std::string(std::string)> loggedFailure;
    std::function<std::string(std::string)> answeredFailure;
    // Sessions whose encoder follows the client's reports: the request's target bitrate (0: an
    // adaptive controller for the output size) and the output size. None: the kind has no encoder
    // bitrate to adapt.
    struct Bitrate {
      std::int64_t targetBitrate = 0;
      std::int64_t outputWidth = 0;
      std::int64_t outputHeight = 0;
    };
    std::optional<Bitrate> bitrate;
    // The answer as the kind knows it before the start. A duration left at 0 is the session's
    // (the file's length as its metadata gives it) once started.
    StartPlaybackResponse answer;
    int durationDecimals = 3;
  };

  // How the kinds read in the start path's, the push loop's and the stop's lines.
  static std::string_view refusedText(PlaybackKind kind);
  static std::string_view stopLabel(PlaybackKind kind);

  // Refuses a start beyond the client's or the server's session limits before any work is spent
  // on it: logged and answered with the limit's text. None: the client may start one now.
  std::optional<MessageEnvelope> refusedByLimits(const std::string& clientID, const MessageEnvelope& envelope,
                                                 std::string_view refused) const;
  // The line of a start given up because its client left (`when`: the step it had reached).
  void logAbandoned(std::string_view when, const std::string& sessionID, const std::string& clientID) const;
  // The one start path: registers the session under the session limits, logs its start, starts it
  // on the media start pool, takes the client's stream road when it pushes, sets up its bitrate
  // controller, answers and then starts its push loop, so the client knows the session's
  // identifier before its first stream message (the answer of a started session is sent here, and
  // none returned). A refusal, a failed start or a missing stream road is logged and answered as
  // `start` says, and the session removed. A client that leaves at any step, or whose answer cannot
  // be delivered, has its session stopped and removed with everything it holds, of every kind.
  boost::asio::awaitable<std::optional<MessageEnvelope>> startSession(PreparedStart start, MessageEnvelope envelope,
                                                      RequestContext context);

  // The kinds' preparations: their checks, their session and their answer; each ends in startSession.
  boost::asio::awaitable<std::optional<MessageEnvelope>> prepareVideoStart(StartPlaybackRequest request, MessageEnvelope envelope,
                                                           RequestContext context, std::string absolutePath);
  // One title of a Blu-ray disc folder ("#bdmv" for the main title, "#bdmv:titleN").
  boost::asio::awaitable<std::optional<MessageEnvelope>> prepareBDMVStart(StartPlaybackRequest request, MessageEnvelope envelope,
                                                          RequestContext context, BDMVPathInfo info);
  // An HLS session for a file: its answer carries the playlist's address on the HLS server.
  boost::asio::awaitable<std::optional<MessageEnvelope>> prepareHLSStart(StartPlaybackRequest request, MessageEnvelope envelope,
                                                         RequestContext context, std::string absolutePath);
  // An audio file played as paced 44,100 Hz stereo float PCM (no video, no bitrate adaptation).
  boost::asio::awaitable<std::optional<MessageEnvelope>> prepareAudioStart(StartPlaybackRequest request, MessageEnvelope envelope,
                                                           RequestContext context, std::string absolutePath);

  static MessageEnvelope playbackErrorResponse(const MessageEnvelope& envelope, std::string text);
  void logPlaybackTransition(AppLogger::Level level, std::string_view event, std::string_view fromState,
                             std::string_view toState, std::string_view outcome, std::string_view sessionID,
                             std::string_view clientID, std::string_view extra,
                             std::source_location where = std::source_location::current()) const;
  static boost::asio::awaitable<void> runPlaybackStart(std::shared_ptr<PlaybackConcern> self,
                                                       StartPlaybackRequest request, MessageEnvelope envelope,
                                                       RequestContext context);
  template <StreamMessage M>
  boost::asio::awaitable<bool> sendStreamItem(const std::shared_ptr<ClientStreamSink>& sink, const std::string& clientID,
                                              const std::string& sessionID, M message, std::string_view event,
                                              std::string_view failureKey);
  // What each kind's push lines say (+Push).
  struct ConsumerLabels;
  struct PushLabels;
  static const PushLabels& pushLabelsFor(PlaybackKind kind);
  // Opens once a session's first stream initialization has gone out (+Push).
  class InitializationGate;
  // `after`, when given, holds the first item back until it opens.
  template <StreamMessage M>
  static boost::asio::awaitable<std::int64_t> forwardItems(std::shared_ptr<PlaybackConcern> self,
                                                           std::shared_ptr<AsyncStreamReader<M>> reader,
                                                           std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                           std::string sessionID, ConsumerLabels labels,
                                                           std::shared_ptr<PlaybackSession> measured,
                                                           std::shared_ptr<InitializationGate> after);
  static boost::asio::awaitable<void> forwardInitializations(
      std::shared_ptr<PlaybackConcern> self, std::shared_ptr<AsyncStreamReader<StreamInitialization>> reader,
      std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID, ConsumerLabels labels,
      std::shared_ptr<InitializationGate> gate);
  static boost::asio::awaitable<void> forwardSubtitles(std::shared_ptr<PlaybackConcern> self,
                                                       std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
                                                       std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                       std::string sessionID, ConsumerLabels labels, bool logsCount,
                                                       std::shared_ptr<InitializationGate> after);
  static boost::asio::awaitable<void> forwardErrors(std::shared_ptr<PlaybackConcern> self,
                                                    std::shared_ptr<AsyncStreamReader<StreamError>> reader,
                                                    std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                    std::string sessionID);

  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::function<std::uint16_t()> runningHLSPort_;
  boost::asio::any_io_executor blockingExecutor_;
  boost::asio::any_io_executor mediaStartExecutor_;
  std::shared_ptr<TranscodingSessionManager> transcodingSessionManager_;
  std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor_;
  std::shared_ptr<AbrControllers> abrControllers_;
  std::shared_ptr<PhotosHandlers> photos_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
