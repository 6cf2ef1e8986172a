/*
 * Answers requests for one album or one artist by numeric id. Each coroutine copies the id out of
 * the envelope, refuses 0 without asking the store, and otherwise gives answerFromStore a lambda
 * that reads the detail on the blocking pool and lets library_results build the response. Both
 * pass artLocation along as a callback, so a stored art path is translated while still on that
 * pool.
 */
#include <fmt/format.h>

#include "handlers/LibraryConcern+Answer.h"
#include "handlers/LibraryResults.h"
#include "platform/Text.h"

// Album and artist details.

namespace marquelle {

namespace results = library_results;

LibraryConcern::Answer LibraryConcern::handleGetAlbumDetailRequest(const MessageEnvelope& envelope) {
  const std::int64_t id = envelope.get_album_detail_request().album_id();
  logger_.debug(fmt::format("Handling get album detail request: albumId={}", id));
  if (id == 0) {
    GetAlbumDetailResponse response;
    response.set_error_message("Invalid album ID");
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }
  // The lambda runs on another executor, so it owns what it needs: self keeps the concern alive
  // for artLocation and the logger, and id is a copy.
  auto answer = answerFromStore<GetAlbumDetailResponse>(
      envelope, "Album detail fetch failed: ", "Failed to fetch album detail: ",
      [self = shared_from_this(), id](SQLiteDataStore& store) {
        const std::optional<AlbumDetailResult> detail = store.read().getAlbumDetail(id);
        // An id without a row is an ordinary answer with its own text; neither of the two failure
        // prefixes above is used for it.
        if (!detail) {
          GetAlbumDetailResponse response;
          response.set_error_message("Album not found");
          return response;
        }
        GetAlbumDetailResponse response = results::albumDetailResponse(
            *detail, [&self](const std::optional<std::string>& stored) { return self->artLocation(stored); });
        self->logger_.info(fmt::format("Returning album detail for: {} with {} songs",
                                       text::escapeControlCharacters(response.title()), response.songs_size()));
        return response;
      });
  co_return co_await std::move(answer);
}

LibraryConcern::Answer LibraryConcern::handleGetArtistDetailRequest(const MessageEnvelope& envelope) {
  const std::int64_t id = envelope.get_artist_detail_request().artist_id();
  logger_.debug(fmt::format("Handling get artist detail request: artistId={}", id));
  if (id == 0) {
    GetArtistDetailResponse response;
    response.set_error_message("Invalid artist ID");
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }
  auto answer = answerFromStore<GetArtistDetailResponse>(
      envelope, "Artist detail fetch failed: ", "Failed to fetch artist detail: ",
      [self = shared_from_this(), id](SQLiteDataStore& store) {
        const std::optional<ArtistDetailResult> detail = store.read().getArtistDetail(id);
        if (!detail) {
          GetArtistDetailResponse response;
          response.set_error_message("Artist not found");
          return response;
        }
        // Capturing self by reference is enough here, because artistDetailResponse calls the
        // callback before it returns and does not keep it.
        GetArtistDetailResponse response = results::artistDetailResponse(
            *detail, [&self](const std::optional<std::string>& stored) { return self->artLocation(stored); });
        self->logger_.info(fmt::format("Returning artist detail for: {} with {} albums",
                                       text::escapeControlCharacters(response.name()), response.albums_size()));
        return response;
      });
  co_return co_await std::move(answer);
}

}  // namespace marquelle
