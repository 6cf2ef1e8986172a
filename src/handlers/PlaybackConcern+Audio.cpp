// Audio-only playback: an audio file played as paced PCM pushed to the client.
#include <fmt/format.h>

#include "handlers/ClientPathText.h"
#include "async/BlockingWork.h"
#include "handlers/PlaybackConcern.h"
#include "logging/LogText.h"
#include "media/DiscoveryTimedOut.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerAudioSession.h"
#include "media/WorkLeftRunning.h"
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
  // pipeline's length; but a probe that ended for lack of progress ends the start: the session
  // would only open the file again and wait as long a second time.
  double length = 0;
  {
    std::exception_ptr failure;
    bool hung = false;
    try {
      auto probe = runBlocking(mediaStartExecutor_, [extractor = metadataExtractor_, absolutePath] {
        const WorkOnFile reading(absolutePath);
        return extractor ? extractor->extractMetadata(absolutePath).duration_seconds() : 0.0;
      });
      length = co_await std::move(probe);
    } catch (const std::exception& error) {
      failure = std::current_exception();
      hung = discoveryTimedOut(error);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && hung) {
      const std::string description = describeFailure(failure);
      logger_.error(fmt::format("Audio playback failed for {}: {}", logClientText(absolutePath), description));
      co_return playbackErrorResponse(
          envelope, "Audio playback failed: " + withVirtualPath(description, absolutePath, request.path()));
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
