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
#include "protocol/Envelopes.h"

namespace marquelle {

class PhotosHandlers;

class AbrControllers;
class GStreamerBlurayTranscodingSession;
struct AudioSessionStreams;
class GStreamerMetadataExtractor;
class GStreamerTranscodingSession;
class TranscodingSessionManager;
class VirtualPathMapper;
template <typename T>
class AsyncStreamReader;

// Playback: starting a client's session (in a task of its own, which answers through the request
// context), the push loop that carries the session's streams to the client, and stop (pause is
// carried out as a stop). A client acts only on its own sessions: another client's session is
// "Session not found".
//
// Code: PlaybackConcern.cpp (start and stop), +SessionStart (what every kind's start shares:
// registering under the session limits, starting on the media start pool, the failure answers),
// +Push (the one push loop, for video, Blu-ray and audio-only sessions), +Bluray (Blu-ray start),
// +Audio (audio-only start), +HLS (HLS start).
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
  };

  explicit PlaybackConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  // Returns none at once; the start runs in a task of its own, which sends the answer through the
  // context (the session's stream may reach the client before it).
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStartPlaybackRequest(const StartPlaybackRequest& request,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const RequestContext& context);
  // Picks the kind of session for the path and starts it; the answer to send (success or error).
  // Throws when a kind start fails in a way that has no answer of its own.
  boost::asio::awaitable<MessageEnvelope> startPlaybackSession(StartPlaybackRequest request, MessageEnvelope envelope,
                                                              RequestContext context);
  boost::asio::awaitable<MessageEnvelope> handleStartVideoPlaybackRequest(StartPlaybackRequest request,
                                                                         MessageEnvelope envelope, RequestContext context,
                                                                         std::string absolutePath);
  // One title of a Blu-ray disc folder ("#bdmv" for the main title, "#bdmv:titleN").
  boost::asio::awaitable<MessageEnvelope> handleStartBDMVPlaybackRequest(StartPlaybackRequest request,
                                                                        MessageEnvelope envelope,
                                                                        RequestContext context, BDMVPathInfo info);
  // An HLS session for a file: registered, started (it returns once its first playlist exists)
  // and answered with the playlist's address on the HLS server.
  boost::asio::awaitable<MessageEnvelope> handleStartHLSPlaybackRequest(StartPlaybackRequest request,
                                                                       MessageEnvelope envelope, RequestContext context,
                                                                       std::string absolutePath);
  // An audio file played as paced 44,100 Hz stereo float PCM (no video, no bitrate adaptation).
  boost::asio::awaitable<MessageEnvelope> handleStartAudioPlaybackRequest(StartPlaybackRequest request,
                                                                         MessageEnvelope envelope,
                                                                         RequestContext context, std::string absolutePath);
  // Forwards an audio session's initialization and samples until its sample stream ends, then
  // sends the end of stream and removes the session from the registry.
  boost::asio::awaitable<void> streamAudioToClient(AudioSessionStreams streams, std::shared_ptr<ClientStreamSink> sink,
                                                   std::string clientID, std::string sessionID);
  // Also serves pause requests (the dispatcher turns them into a stop).
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleStopPlaybackRequest(const StopPlaybackRequest& request,
                                                                                    const MessageEnvelope& envelope,
                                                                                    const RequestContext& context);
  // Forwards a started session's streams to the client's stream road until its video ends, then
  // sends the end of stream, drops the session's controller and removes it from the registry.
  boost::asio::awaitable<void> streamRawFramesToClient(std::shared_ptr<GStreamerTranscodingSession> session,
                                                       TranscodingStreams streams,
                                                       std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                       std::string sessionID);
  // The same for a Blu-ray session: no send statistics, no bitrate controller.
  boost::asio::awaitable<void> streamBDMVFramesToClient(std::shared_ptr<GStreamerBlurayTranscodingSession> session,
                                                        TranscodingStreams streams,
                                                        std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                        std::string sessionID);
  boost::asio::awaitable<void> sendStreamError(StreamError error, std::shared_ptr<ClientStreamSink> sink,
                                               std::string clientID, std::string sessionID);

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
  // How one kind of session's start reads in the log and in its error answers.
  struct SessionStartTexts {
    // The limit refusal's log line begins with this ("Playback start refused").
    std::string_view refused;
    // The transition lines' extra text ("media_type=video"); the "requested" line adds `requested`.
    std::string mediaType;
    std::string requested;
    // A failed start is answered with this followed by the failure's description.
    std::string_view failed;
    // The error line when the client has no stream road (HTTP polling only, or gone); empty: the
    // kind sends nothing over one.
    std::string_view noStreamRoad;
    // How the failure's description reads in the log and in the answer; none: as it stands.
    std::function<std::string(std::string)> loggedFailure;
    std::function<std::string(std::string)> answeredFailure;
  };
  // What a start gives: the session's start result and, when the kind needs one, the client's
  // stream road; or, when it was refused or failed, the error answer (the session is then out of
  // the registry again).
  template <typename Result>
  struct StartedSession {
    std::optional<Result> result;
    std::shared_ptr<ClientStreamSink> sink;
    MessageEnvelope errorResponse;
  };
  template <typename Session>
  using StartResultOf = decltype(std::declval<Session&>().start());

  // Refuses a start beyond the client's or the server's session limits before any work is spent
  // on it: logged and answered with the limit's text. None: the client may start one now.
  std::optional<MessageEnvelope> refusedByLimits(const std::string& clientID, const MessageEnvelope& envelope,
                                                 std::string_view refused) const;
  // Registers the session under the session limits, logs its start, starts it on the media start
  // pool and, when the kind needs it, takes the client's stream road. A refusal, a failed start
  // or a missing stream road is logged and answered as `texts` say, and the session removed.
  template <typename Session>
  boost::asio::awaitable<StartedSession<StartResultOf<Session>>> registerAndStart(std::shared_ptr<Session> session,
                                                                                  std::string sessionID,
                                                                                  SessionStartTexts texts,
                                                                                  MessageEnvelope envelope,
                                                                                  RequestContext context);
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
  // The push loops of the three pushed kinds differ only in what these say (+Push).
  struct ConsumerLabels;
  struct PushLabels;
  struct PushLoop;
  boost::asio::awaitable<void> pushStreams(PushLoop loop, std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                           std::string sessionID);
  template <StreamMessage M>
  static boost::asio::awaitable<std::int64_t> forwardItems(std::shared_ptr<PlaybackConcern> self,
                                                           std::shared_ptr<AsyncStreamReader<M>> reader,
                                                           std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                           std::string sessionID, ConsumerLabels labels,
                                                           std::shared_ptr<GStreamerTranscodingSession> measured);
  static boost::asio::awaitable<void> forwardSubtitles(std::shared_ptr<PlaybackConcern> self,
                                                       std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
                                                       std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                       std::string sessionID, ConsumerLabels labels, bool logsCount);
  static boost::asio::awaitable<void> forwardErrors(std::shared_ptr<PlaybackConcern> self,
                                                    std::shared_ptr<AsyncStreamReader<StreamError>> reader,
                                                    std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                    std::string sessionID);

  std::shared_ptr<VirtualPathMapper> pathMapper_;
  boost::asio::any_io_executor blockingExecutor_;
  boost::asio::any_io_executor mediaStartExecutor_;
  std::shared_ptr<TranscodingSessionManager> transcodingSessionManager_;
  std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor_;
  std::shared_ptr<AbrControllers> abrControllers_;
  std::shared_ptr<PhotosHandlers> photos_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
