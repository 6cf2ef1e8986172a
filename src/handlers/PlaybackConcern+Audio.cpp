// Audio-only playback: an audio file played as paced PCM pushed to the client.
#include <fmt/format.h>

#include "handlers/ClientPathText.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackConcern.h"
#include "logging/LogText.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerAudioSession.h"
#include "platform/Error.h"
#include "platform/Random.h"

namespace marquelle {

boost::asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::prepareAudioStart(StartPlaybackRequest request,
                                                                          MessageEnvelope envelope,
                                                                          RequestContext context,
                                                                          std::string absolutePath) {
  // The answer and the initialization give the file's length as its metadata gives it (a song's
  // pipeline only estimates it from the bytes read, which moves with the offset). A file the probe
  // cannot read is left to the session, which fails with its own reason or falls back to the
  // pipeline's length.
  double length = 0;
  {
    std::exception_ptr failure;
    try {
      auto probe = runBlocking(mediaStartExecutor_, [extractor = metadataExtractor_, absolutePath] {
        return extractor ? extractor->extractMetadata(absolutePath).duration_seconds() : 0.0;
      });
      length = co_await std::move(probe);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.warning(fmt::format("Audio file length unavailable from metadata for path={}: {}",
                                  logClientText(absolutePath), describeFailure(failure)));
    }
  }
  PreparedStart start{
      .session = std::make_shared<GStreamerAudioSession>(makeUuidString(), absolutePath, request.offset_seconds(),
                                                         length),
      .failed = "Audio playback failed: ",
      .noStreamRoad = "Client disconnected before audio streaming started",
      .answeredFailure = [absolutePath, virtualPath = request.path()](std::string description) {
        return withVirtualPath(std::move(description), absolutePath, virtualPath);
      },
  };
  // No picture; the length is the session's.
  start.answer.set_video_width(0);
  start.answer.set_video_height(0);
  auto started = startSession(std::move(start), std::move(envelope), std::move(context));
  co_return co_await std::move(started);
}

}  // namespace marquelle
