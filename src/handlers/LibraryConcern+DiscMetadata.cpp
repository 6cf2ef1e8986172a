/*
 * Answers a metadata request for a disc path in two stages. One blocking job resolves the path,
 * opens the disc, picks a title and fills the response from it; the coroutine then merges in the
 * library's details and sends the answer. The job returns its response with a flag that tells a
 * description from a failure, and a failure is answered without asking the library. The folder's
 * size goes through a cache shared with the browsing side.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BlurayLabels.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ClientPathText.h"
#include "handlers/LibraryConcern.h"
#include "handlers/LibraryResults.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/BlurayDiscReader.h"
#include "media/BlurayFolders.h"
#include "platform/Text.h"

// File metadata of a Blu-ray disc folder or one of its titles: the title's streams as tracks, its
// chapters, its length, the size of the whole disc folder and what the library knows of it.

namespace marquelle {

namespace asio = boost::asio;
namespace results = library_results;

LibraryConcern::Answer LibraryConcern::handleBDMVFileMetadataRequest(const MessageEnvelope& envelope,
                                                                     BDMVPathInfo disc) {
  // A reference into the envelope, which outlives the call, so it can still be used after the
  // awaits below. The job captures its own copy of the string.
  const std::string& requestPath = envelope.file_metadata_request().path();
  logger_.info(fmt::format("Handling BDMV metadata request: {}", logClientText(requestPath)));

  // Resolving, opening the disc, reading its playlists and walking the folder all touch the disk:
  // one job on the media start pool.
  struct Described {
    FileMetadataResponse response;
    std::uint32_t titleNumber = 0;
    // Stays false on every early return of the job; `response` then holds the failure to send.
    bool described = false;
  };
  auto describing = runBlocking(mediaStartExecutor_, [self = shared_from_this(), disc, requestPath]() -> Described {
    AppLogger& logger = self->logger_;
    Described result;
    // A missing mapper is answered like a path that resolves to nothing. Only `cleanPath` is
    // resolved here, while the answers carry the request's full path.
    const std::optional<std::string> folder =
        self->pathMapper_ ? resolveClientPath(*self->pathMapper_, disc.cleanPath) : std::nullopt;
    if (!folder) {
      logger.warning(fmt::format("Invalid virtual path for BDMV metadata: {}", logClientText(disc.cleanPath)));
      result.response = results::fileMetadataFailure(requestPath, kInvalidDiscPath);
      return result;
    }
    // A folder name may contain line breaks or other control characters, which would garble the
    // log.
    const std::string loggedFolder = text::escapeControlCharacters(*folder);
    const std::unique_ptr<BlurayDiscReader> reader = BlurayDiscReader::open(*folder);
    if (!reader) {
      logger.error(fmt::format("Failed to open BlurayDiscReader at: {}", loggedFolder));
      // Named by its virtual path: the client never learns where the disc lies on the server.
      result.response = results::fileMetadataFailure(requestPath, "Failed to open Blu-ray disc at: " + disc.cleanPath);
      return result;
    }
    const std::vector<BlurayTitleInfo> titles = reader->getTitles(kMinimumDiscTitleSeconds);
    if (titles.empty()) {
      logger.warning(fmt::format("No titles found for BDMV: {}", loggedFolder));
      result.response = results::fileMetadataFailure(requestPath, "No titles found on Blu-ray disc");
      return result;
    }
    // A title named in the request wins over the disc's main title. A negative main title is
    // raised to 0 before the cast, as -1 would otherwise turn into 4294967295 and match no title.
    const std::uint32_t number =
        disc.titleIndex ? *disc.titleIndex : static_cast<std::uint32_t>(std::max<std::int32_t>(reader->mainTitle(), 0));
    // Matched by the title's own index, not by its place in the list: among titles 0, 3 and 7,
    // asking for 3 picks the second entry.
    const auto title = std::find_if(titles.begin(), titles.end(),
                                    [number](const BlurayTitleInfo& info) { return info.index == number; });
    if (title == titles.end()) {
      logger.warning(fmt::format("Title index {} not found for BDMV: {}", number, loggedFolder));
      result.response =
          results::fileMetadataFailure(requestPath, fmt::format("Title index {} not found on disc", number));
      return result;
    }

    FileMetadataResponse& response = result.response;
    response.set_path(requestPath);
    // Each kind of track is numbered from 0 by its place in its own list, so with one video and
    // two audio streams the audio tracks are 0 and 1.
    for (std::size_t i = 0; i < title->videoStreams.size(); ++i) {
      const BlurayStreamInfo& stream = title->videoStreams[i];
      const auto [width, height] = parseBlurayResolution(stream.resolution);
      VideoTrackInfo* track = response.add_video_tracks();
      track->set_index(static_cast<std::int32_t>(i));
      track->set_width(width);
      track->set_height(height);
      track->set_codec(results::wireText(stream.codecName));
      track->set_frame_rate(results::discFrameRate(stream.rateName));
    }
    for (std::size_t i = 0; i < title->audioStreams.size(); ++i) {
      const BlurayStreamInfo& stream = title->audioStreams[i];
      AudioTrackInfo* track = response.add_audio_tracks();
      track->set_index(static_cast<std::int32_t>(i));
      track->set_language(results::wireText(stream.language));
      track->set_codec(results::wireText(stream.codecName));
      track->set_channel_count(parseBlurayChannelLayout(stream.channelLayout));
    }
    for (std::size_t i = 0; i < title->subtitleStreams.size(); ++i) {
      const BlurayStreamInfo& stream = title->subtitleStreams[i];
      SubtitleTrackInfo* track = response.add_subtitle_tracks();
      track->set_index(static_cast<std::int32_t>(i));
      track->set_language(results::wireText(stream.language));
      track->set_format(results::wireText(stream.codecName));
      // Set for every disc subtitle, whatever its codec.
      track->set_is_text_format(false);
    }
    // A NaN or infinite length is sent as 0.
    response.set_duration_seconds(std::isfinite(title->durationSeconds) ? title->durationSeconds : 0);
    std::vector<std::string> details;
    // This call is also what receives the response to fill, so it must stay even if the debug line
    // goes; the returned chapters serve only that line.
    for (const BlurayChapterInfo& chapter : results::addDiscChapters(*title, response)) {
      details.push_back(fmt::format("idx={} start={:.1f}s dur={:.1f}s", chapter.index, chapter.startSeconds,
                                    chapter.durationSeconds));
    }
    logger.debug(fmt::format("BDMV chapter details: {}", fmt::join(details, ", ")));

    // The whole folder's size is walked once per run, whoever asks first (a listing or this).
    std::optional<std::int64_t> size;
    if (self->lookups_) size = self->lookups_->bdmvSizeCache().cachedSize(*folder);
    // Tests whether a size is known, not whether it is positive: a cached 0 is used as it is.
    // Without `lookups_` there is no cache and each request walks the folder.
    if (!size) {
      size = calculateDirectorySize(*folder);
      if (self->lookups_) self->lookups_->bdmvSizeCache().storeSize(*size, *folder);
    }
    response.set_file_size(*size);
    result.titleNumber = number;
    // Set last, once the response is complete.
    result.described = true;
    return result;
  });
  Described described = co_await std::move(describing);
  if (!described.described) {
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(described.response));
  }

  // The library knows the disc (or the title) by the full path, suffix included.
  auto merging = addLibraryDetails(std::move(described.response), clientVirtualPath(requestPath).value_or(requestPath));
  FileMetadataResponse response = co_await std::move(merging);
  // The counts are read before the response is moved into the envelope below.
  logger_.info(fmt::format("Extracted BDMV metadata for title {}: {} video, {} audio, {} subtitle tracks, {} chapters",
                           described.titleNumber, response.video_tracks_size(), response.audio_tracks_size(),
                           response.subtitle_tracks_size(), response.chapters_size()));
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
