#include <exception>
#include <string>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/ServerConfiguration.h"
#include "handlers/HLSAddress.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/GStreamerHLSSession.h"
#include "media/PlaybackSessionLimits.h"
#include "media/TranscodingSessionManager.h"
#include "platform/HostName.h"
#include "platform/MediaExtensions.h"
#include "platform/Random.h"

namespace marquelle {

namespace {

// The client knows the file by its virtual path only.
std::string hidingPath(std::string text, const std::string& absolutePath, const std::string& virtualPath) {
  for (std::size_t at = text.find(absolutePath); !absolutePath.empty() && at != std::string::npos;
       at = text.find(absolutePath, at + virtualPath.size())) {
    text.replace(at, absolutePath.size(), virtualPath);
  }
  return text;
}

}  // namespace

boost::asio::awaitable<MessageEnvelope> PlaybackConcern::handleStartHLSPlaybackRequest(StartPlaybackRequest request,
                                                                                      MessageEnvelope envelope,
                                                                                      RequestContext context,
                                                                                      std::string absolutePath) {
  const std::string& clientID = context.clientID;
  if (!transcodingSessionManager_) co_return playbackErrorResponse(envelope, "Playback failed: the media engine is not available");
  logger_.info("Starting HLS playback for: " + logClientText(absolutePath));
  if (std::optional<MessageEnvelope> refusal = refusedByLimits(clientID, envelope, "Playback start refused")) {
    co_return std::move(*refusal);
  }

  const std::string sessionID = makeUuidString();
  std::string extension = pathExtension(absolutePath);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!extension.empty() && extension.front() != '.') extension.insert(extension.begin(), '.');
  const bool audioOnly = isAudioFileExtension(extension);
  const std::int32_t width = request.output_width() > 0 ? request.output_width() : 396;
  const std::int32_t height = request.output_height() > 0 ? request.output_height() : 484;
  auto session = std::make_shared<GStreamerHLSSession>(sessionID, absolutePath, request.offset_seconds(), width, height,
                                                       audioOnly, 400, metadataExtractor_);
  const std::string audioOnlyText = audioOnly ? "true" : "false";
  // The start blocks for the probe, the preroll and the first segment. A failure's text names the
  // file by its virtual path, in the log as in the answer.
  const auto hiding = [&absolutePath, &request](std::string description) {
    return hidingPath(std::move(description), absolutePath, request.path());
  };
  auto starting = registerAndStart(session, sessionID,
                                   SessionStartTexts{
                                       .refused = "Playback start refused",
                                       .mediaType = "media_type=hls",
                                       .requested = " audio_only=" + audioOnlyText,
                                       .failed = "HLS playback failed: ",
                                       .loggedFailure = hiding,
                                       .answeredFailure = hiding,
                                   },
                                   envelope, context);
  StartedSession<GStreamerHLSSession::StartResult> started = co_await std::move(starting);
  if (!started.result) co_return std::move(started.errorResponse);

  // The configured port, whether or not the HLS listener runs.
  const std::uint16_t port = ServerConfiguration::load().hlsPort;
  const std::string host = formatURLHost(chooseHLSHost(context.localAddress, localNetworkHostName()));
  const std::string url = fmt::format("http://{}:{}/{}/playlist.m3u8", host, port, sessionID);
  logger_.info(fmt::format("HLS URL: {} (localAddress={})", url, context.localAddress.value_or("nil")));

  StartPlaybackResponse response;
  response.set_session_id(sessionID);
  response.set_duration_seconds(started.result->durationSeconds);
  // A file without a video stream plays as audio whatever its extension.
  const bool playsAudioOnly = started.result->audioOnly;
  response.set_video_width(playsAudioOnly ? 0 : width);
  response.set_video_height(playsAudioOnly ? 0 : height);
  response.set_hls_url(url);
  logPlaybackTransition(AppLogger::Level::info, "start", "starting", "playing", "success", sessionID, clientID,
                        fmt::format("media_type=hls audio_only={} duration_seconds={:.3f}",
                                    playsAudioOnly ? "true" : "false",
                                    started.result->durationSeconds));
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
