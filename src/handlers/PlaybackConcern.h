#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "media/BDMVPath.h"
#include "media/GStreamerTranscodingTypes.h"
#include "protocol/Envelopes.h"

namespace marquelle {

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
// Code: PlaybackConcern.cpp (start and stop), +Push (the push loop), +Bluray (Blu-ray start),
// +BlurayPush (the Blu-ray push loop), +Audio (audio-only start and its push loop).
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
  template <typename M>
  static boost::asio::awaitable<void> forwardWithStatistics(std::shared_ptr<PlaybackConcern> self,
                                                            std::shared_ptr<GStreamerTranscodingSession> session,
                                                            std::shared_ptr<AsyncStreamReader<M>> reader,
                                                            std::shared_ptr<ClientStreamSink> sink,
                                                            std::string clientID, std::string sessionID);
  static boost::asio::awaitable<void> forwardInitializations(
      std::shared_ptr<PlaybackConcern> self, std::shared_ptr<AsyncStreamReader<StreamInitialization>> reader,
      std::shared_ptr<ClientStreamSink> sink, std::string clientID, std::string sessionID);
  static boost::asio::awaitable<void> forwardSubtitles(std::shared_ptr<PlaybackConcern> self,
                                                       std::shared_ptr<AsyncStreamReader<SubtitleData>> reader,
                                                       std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                       std::string sessionID);
  template <StreamMessage M>
  static boost::asio::awaitable<void> forwardBDMVItems(std::shared_ptr<PlaybackConcern> self,
                                                       std::shared_ptr<AsyncStreamReader<M>> reader,
                                                       std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                       std::string sessionID, std::string_view event,
                                                       std::string_view failureKey, std::string_view sentKey);
  template <StreamMessage M>
  static boost::asio::awaitable<void> forwardAudioItems(std::shared_ptr<PlaybackConcern> self,
                                                        std::shared_ptr<AsyncStreamReader<M>> reader,
                                                        std::shared_ptr<ClientStreamSink> sink, std::string clientID,
                                                        std::string sessionID, std::string_view event,
                                                        std::string_view failureKey, std::string_view sentKey);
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
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
