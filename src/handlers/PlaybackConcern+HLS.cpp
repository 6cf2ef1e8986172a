// HLS playback: a session that writes its playlist and segments for the client to fetch.
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "config/ServerConfiguration.h"
#include "handlers/ClientPathText.h"
#include "handlers/HLSAddress.h"
#include "handlers/PlaybackConcern.h"
#include "logging/LogText.h"
#include "media/GStreamerHLSSession.h"
#include "media/PipelinePlanner.h"
#include "platform/HostName.h"
#include "platform/MediaExtensions.h"
#include "platform/Random.h"

namespace marquelle {

boost::asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::prepareHLSStart(StartPlaybackRequest request,
                                                                        MessageEnvelope envelope,
                                                                        RequestContext context,
                                                                        std::string absolutePath) {
  // An address nobody serves would be a failure reported as success: with the HLS listener off
  // the start is refused before any work is spent on it.
  std::uint16_t port = ServerConfiguration::load().hlsPort;
  if (runningHLSPort_) {
    port = runningHLSPort_();
    if (port == 0) co_return playbackErrorResponse(envelope, "HLS playback failed: the HLS server is not running");
  }
  const std::string sessionID = makeUuidString();
  std::string extension = pathExtension(absolutePath);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!extension.empty() && extension.front() != '.') extension.insert(extension.begin(), '.');
  const bool audioOnly = isAudioFileExtension(extension);
  const std::int32_t width = request.output_width() > 0 ? request.output_width() : 396;
  const std::int32_t height = request.output_height() > 0 ? request.output_height() : 484;
  // A failure's text names the file by its virtual path, in the log as in the answer.
  const auto hiding = [absolutePath, virtualPath = request.path()](std::string description) {
    return withVirtualPath(std::move(description), absolutePath, virtualPath);
  };
  PreparedStart start{
      .session = std::make_shared<GStreamerHLSSession>(sessionID, absolutePath, request.offset_seconds(), width,
                                                       height, audioOnly, 400, metadataExtractor_),
      .audioOnly = audioOnly,
      .failed = "HLS playback failed: ",
      .loggedFailure = hiding,
      .answeredFailure = hiding,
  };

  // The playlist's address, on the port the HLS listener runs on.
  const std::string host = formatURLHost(chooseHLSHost(context.localAddress, localNetworkHostName()));
  const std::string url = fmt::format("http://{}:{}/{}/playlist.m3u8", host, port, sessionID);
  // The address holds the whole session id, which grants access to the stream: the log names its
  // first 8 characters.
  logger_.info(fmt::format("HLS URL: http://{}:{}/{}.../playlist.m3u8 (localAddress={})", host, port, logId(sessionID),
                           context.localAddress.value_or("nil")));
  // A file without a video stream plays as audio whatever its extension (the start tells). The
  // size is the one the pictures are sent at: an odd side asked for loses its last column or row,
  // and the started session holds it to the source's size (the answer then gives that).
  const ScaledDimensions sent = planner::askedPictureSize(width, height);
  start.answer.set_video_width(audioOnly ? 0 : static_cast<std::int32_t>(sent.width));
  start.answer.set_video_height(audioOnly ? 0 : static_cast<std::int32_t>(sent.height));
  start.answer.set_hls_url(url);
  auto started = startSession(std::move(start), std::move(envelope), std::move(context));
  co_return co_await std::move(started);
}

}  // namespace marquelle
