#include <fmt/format.h>

#include "async/AsyncSlots.h"
#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BrowseConcern.h"
#include "handlers/LibraryConcern.h"

#include "handlers/ClientPathText.h"
#include "handlers/LibraryResults.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/BDMVPath.h"
#include "media/GStreamerMetadataExtractor.h"

// File metadata: what the media probe finds in the file at a virtual path, with what the library
// knows of the film or episode it belongs to.

namespace marquelle {

namespace asio = boost::asio;
namespace results = library_results;

LibraryConcern::Answer LibraryConcern::handleFileMetadataRequest(const MessageEnvelope& envelope) {
  const std::string& requestPath = envelope.file_metadata_request().path();
  const std::string loggedPath = logClientText(requestPath);
  logger_.debug(fmt::format("Handling file metadata request: {}", loggedPath));

  if (std::optional<BDMVPathInfo> disc = parseBDMVPath(requestPath)) {
    // A disc or one of its titles is described from the disc's playlists, never probed as a file.
    auto describing = handleBDMVFileMetadataRequest(envelope, std::move(*disc));
    co_return co_await std::move(describing);
  }

  // The mapper touches the disk (links are resolved).
  auto resolving = runBlocking(blockingExecutor_, [mapper = pathMapper_, requestPath]() -> std::optional<std::string> {
    return mapper ? resolveClientPath(*mapper, requestPath) : std::nullopt;
  });
  const std::optional<std::string> absolutePath = co_await std::move(resolving);
  if (!absolutePath) {
    logger_.warning(fmt::format("Invalid virtual path for metadata: {}", loggedPath));
    co_return ServerMessageHandlers::createResponseEnvelope(
        envelope, results::fileMetadataFailure(requestPath, kInvalidVirtualPath));
  }

  // A probe in its turn: a burst of requests never runs more discoveries at once than the bound.
  auto waiting = probeSlots_->acquire();
  std::optional<AsyncSlots::Slot> slot = co_await std::move(waiting);
  if (!slot) {
    logger_.warning(fmt::format("Refused file metadata for {}: too many waiting", loggedPath));
    co_return ServerMessageHandlers::createResponseEnvelope(
        envelope, results::fileMetadataFailure(requestPath, "Failed to extract metadata: too many files are being "
                                                            "described at once; try again shortly"));
  }
  FileMetadataResponse response;
  try {
    auto probing = runBlocking(mediaStartExecutor_, [extractor = metadataExtractor_, path = *absolutePath] {
      return extractor->extractMetadata(path);
    });
    response = co_await std::move(probing);
    slot->release();
  } catch (const std::exception& error) {
    slot->release();
    const std::string description = withVirtualPath(error.what(), *absolutePath, requestPath);
    logger_.error(fmt::format("Failed to extract metadata for {}: {}", loggedPath, logClientText(description)));
    co_return ServerMessageHandlers::createResponseEnvelope(
        envelope, results::fileMetadataFailure(requestPath, "Failed to extract metadata: " + description));
  }
  logger_.info(fmt::format("Extracted metadata for: {} ({})", loggedPath, logClientText(*absolutePath)));
  // The client asked by virtual path and gets that path back, not where the file lies on disk.
  response.set_path(requestPath);
  response.clear_chapters();

  // Resolved above, so the client's text is some path's wire form.
  auto merging = addLibraryDetails(std::move(response), clientVirtualPath(requestPath).value_or(requestPath));
  response = co_await std::move(merging);
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

asio::awaitable<FileMetadataResponse> LibraryConcern::addLibraryDetails(FileMetadataResponse response,
                                                                        std::string virtualPath) {
  if (!lookups_) co_return response;
  // One after another, as each repeats the file and title queries.
  auto overviewLookup = lookups_->lookupOverview(virtualPath);
  const std::optional<std::string> overview = co_await std::move(overviewLookup);
  auto ratingsLookup = lookups_->lookupRatings(virtualPath);
  const BrowseConcern::Ratings ratings = co_await std::move(ratingsLookup);
  auto creditsLookup = lookups_->lookupCreditsAndGenres(virtualPath);
  const BrowseConcern::CreditsAndGenres credits = co_await std::move(creditsLookup);

  // A text replaces what the probe found; a score or year only from 1; a list only when not empty.
  if (overview) response.set_overview(results::wireText(*overview));
  if (ratings.rating) response.set_content_rating(results::wireText(*ratings.rating));
  if (ratings.rottenTomatoesScore && *ratings.rottenTomatoesScore >= 1) {
    response.set_rotten_tomatoes_score(results::narrow(*ratings.rottenTomatoesScore));
  }
  if (credits.year && *credits.year >= 1) response.set_year(results::narrow(*credits.year));
  if (!credits.actors.empty()) {
    response.clear_actors();
    for (const std::string& actor : credits.actors) response.add_actors(results::wireText(actor));
  }
  if (!credits.genres.empty()) {
    response.clear_genres();
    for (const std::string& genre : credits.genres) response.add_genres(results::wireText(genre));
  }
  co_return response;
}

}  // namespace marquelle
