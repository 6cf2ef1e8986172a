// Audio-only playback: an audio file played as paced PCM pushed to the client.
#include <fmt/format.h>

#include "handlers/ClientPathText.h"
#include "handlers/PlaybackConcern.h"
#include "media/GStreamerAudioSession.h"
#include "platform/Random.h"

namespace marquelle {

boost::asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::prepareAudioStart(StartPlaybackRequest request,
                                                                          MessageEnvelope envelope,
                                                                          RequestContext context,
                                                                          std::string absolutePath) {
  PreparedStart start{
      .session = std::make_shared<GStreamerAudioSession>(makeUuidString(), absolutePath, request.offset_seconds()),
      .failed = "Audio playback failed: ",
      .noStreamRoad = "Client disconnected before audio streaming started",
      .answeredFailure = [absolutePath, virtualPath = request.path()](std::string description) {
        return withVirtualPath(std::move(description), absolutePath, virtualPath);
      },
  };
  // No picture; the duration is the session's, else the file's metadata.
  start.answer.set_video_width(0);
  start.answer.set_video_height(0);
  start.durationFallbackPath = absolutePath;
  auto started = startSession(std::move(start), std::move(envelope), std::move(context));
  co_return co_await std::move(started);
}

}  // namespace marquelle
