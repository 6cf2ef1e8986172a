/*
 * Answers the library requests: search, details, media of a genre or person, genre lists, counts.
 * registerHandlers ties each request kind to a member coroutine, which logs the request, refuses
 * blank names or queries at once, and passes a lambda to answerFromStore. That lambda reads the
 * store on the blocking pool, has library_results convert the rows, logs the counts and returns
 * the finished response. Because it runs away from the caller, it captures self and copies of the
 * request's values. The fields it shares with other requests are set once, in the constructor.
 */
#include "handlers/LibraryConcern.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "async/AsyncSlots.h"
#include "config/VirtualPathMapper.h"
#include "handlers/AlbumArtPath.h"
#include "handlers/LibraryConcern+Answer.h"
#include "handlers/PhotosHandlers.h"
#include "handlers/LibraryResults.h"
#include "logging/LogText.h"
#include <boost/asio/thread_pool.hpp>

#include "media/GStreamerInitializer.h"
#include "photos/PhotosManager.h"
#include "platform/AppPaths.h"
#include "platform/FreedMemory.h"
#include "platform/Text.h"
#include "protocol/WirePaths.h"

namespace marquelle {

namespace asio = boost::asio;
namespace results = library_results;

namespace {

using Case = MessageEnvelope::MessageCase;

// A name or query counts as given when something is left of it once white space and line breaks
// are trimmed; the store still receives it as the client sent it.
bool isBlank(std::string_view value) { return text::trimWhitespace(value).empty(); }

// Takes the plain number so that a value without an enumerator can still be logged: a number n
// outside these four reads UNRECOGNIZED(n). The name is used for the log alone;
// handleGetGenreMediaRequest switches on the number itself.
std::string genreMediaTypeName(int mediaType) {
  switch (mediaType) {
    case MOVIES: return "MOVIES";
    case SHOWS: return "SHOWS";
    case MUSIC: return "MUSIC";
    case ALL: return "ALL";
    default: return fmt::format("UNRECOGNIZED({})", mediaType);
  }
}

// Builds a response of the request's own kind with nothing but the error text set. The handlers
// call it before answerFromStore, so a blank query gets its specific text even when there is no
// store to ask.
template <typename Response>
MessageEnvelope refused(const MessageEnvelope& envelope, std::string_view text) {
  Response response;
  response.set_error_message(std::string(text));
  return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace

// Each dependency is moved out once, and the two with a fallback are tested before they are moved.
// Only the chosen branch of a conditional is evaluated, so a given mediaStartExecutor means the
// shared GStreamer start pool is not asked for here, and a given album art folder means the
// application support directory is not looked up.
LibraryConcern::LibraryConcern(Dependencies dependencies)
    : dataStore_(std::move(dependencies.dataStore)),
      pathMapper_(std::move(dependencies.pathMapper)),
      albumArtFolder_(dependencies.albumArtFolder.empty() ? AppPaths::applicationSupportDirectory() / "AlbumArt"
                                                          : std::move(dependencies.albumArtFolder)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      probeSlots_(AsyncSlots::create(kMaxProbesInFlight, kMaxProbesWaiting,
                                     [] { FreedMemory::shared().workEnded(); })),
      mediaStartExecutor_(dependencies.mediaStartExecutor
                              ? std::move(dependencies.mediaStartExecutor)
                              : asio::any_io_executor(GStreamerInitializer::shared().startPool().get_executor())),
      metadataExtractor_(std::move(dependencies.metadataExtractor)),
      lookups_(std::move(dependencies.lookups)),
      photos_(std::move(dependencies.photos)) {}

// The concern must already be owned by a shared_ptr when this is called, since shared_from_this
// throws otherwise; it therefore cannot move into the constructor. Each registered closure holds a
// strong reference, so the concern lives at least as long as the registry keeps its handlers.
void LibraryConcern::registerHandlers(RequestHandlerRegistry& registry) {
  using Member = Answer (LibraryConcern::*)(const MessageEnvelope&);
  const auto add = [&](Case kind, Member member) {
    registry.add(kind, [self = shared_from_this(), member](const MessageEnvelope& envelope, const RequestContext&) {
      // The lambda is not a coroutine itself: it only creates the member's awaitable, whose body
      // starts when it is awaited. That coroutine holds a plain this and a reference to the
      // envelope, so the registered closure and the envelope must both outlive it.
      return ((*self).*member)(envelope);
    });
  };
  add(Case::kLibrarySearchRequest, &LibraryConcern::handleLibrarySearchRequest);
  add(Case::kGetMovieDetailRequest, &LibraryConcern::handleGetMovieDetailRequest);
  add(Case::kGetShowDetailRequest, &LibraryConcern::handleGetShowDetailRequest);
  add(Case::kGetEpisodeDetailRequest, &LibraryConcern::handleGetEpisodeDetailRequest);
  add(Case::kGetGenreMediaRequest, &LibraryConcern::handleGetGenreMediaRequest);
  add(Case::kGetActorMediaRequest, &LibraryConcern::handleGetActorMediaRequest);
  add(Case::kGetGenreListsRequest, &LibraryConcern::handleGetGenreListsRequest);
  add(Case::kGetLibraryStatsRequest, &LibraryConcern::handleGetLibraryStatsRequest);
  add(Case::kGetAlbumDetailRequest, &LibraryConcern::handleGetAlbumDetailRequest);
  add(Case::kGetArtistDetailRequest, &LibraryConcern::handleGetArtistDetailRequest);
  add(Case::kFileMetadataRequest, &LibraryConcern::handleFileMetadataRequest);
}

// ---- Search ------------------------------------------------------------------------------------

LibraryConcern::Answer LibraryConcern::handleLibrarySearchRequest(const MessageEnvelope& envelope) {
  const LibrarySearchRequest& request = envelope.library_search_request();
  logger_.debug(fmt::format("Handling library search request: query={}", logClientText(request.query())));
  if (isBlank(request.query())) {
    co_return refused<LibrarySearchResponse>(envelope, kEmptyQuery);
  }
  // Zero means that the client made no choice and selects every field, not none. The mask narrows
  // only searchLibrary; searchMusic takes no mask and runs whatever the client chose.
  const std::uint32_t fields = request.search_fields() == 0 ? search_field::kAll : request.search_fields();
  // request is a reference into the envelope, so the query is copied into the lambda, which then
  // needs nothing from the message while it runs on the pool.
  auto answer = answerFromStore<LibrarySearchResponse>(
      envelope, "Library search failed: ", "Search failed: ",
      [self = shared_from_this(), query = request.query(), fields](SQLiteDataStore& store) {
        // Both searches must succeed: a failure of the second discards the first's results.
        auto library = store.read();
        // The limit holds for each kind, not for the whole answer: 50 movies, 50 shows and 50
        // songs can arrive together.
        const LibrarySearchResults video = library.searchLibrary(query, fields, kSearchLimit);
        const MusicSearchResults music = library.searchMusic(query, kSearchLimit);

        LibrarySearchResponse response;
        for (const MovieHit& hit : video.movies) *response.add_movies() = results::movieResult(hit);
        for (const ShowHit& hit : video.shows) *response.add_shows() = results::showResult(hit);
        for (const std::string& genre : video.genres) response.add_genres()->set_name(results::wireText(genre));
        for (const ActorHit& hit : video.actors) *response.add_actors() = results::actorResult(hit);
        for (const Artist& artist : music.artists) *response.add_artists_music() = results::artistResult(artist);
        for (const AlbumMatch& album : music.albums) *response.add_albums() = results::albumResult(album);
        for (const SongMatch& song : music.songs) *response.add_songs() = results::songResult(song);
        // Photo albums only while the photo library is switched on and fully authorised.
        if (self->photos_) {
          // No limit is passed to this search, so kSearchLimit does not bound the photo albums;
          // the list is as long as searchAlbums makes it.
          for (const PhotoAlbumInfo& album : self->photos_->searchAlbums(query)) {
            LibraryPhotoAlbumResult* result = response.add_photo_albums();
            result->set_id(album.localIdentifier);
            result->set_title(results::wireText(album.title));
            // The wire field has 32 bits, so a larger count is capped: 3,000,000,000 would go out
            // as 2,147,483,647 instead of wrapping to a negative number. The explicit template
            // argument is needed because INT32_MAX is an int and std::min wants both arguments of
            // one type.
            result->set_count(static_cast<std::int32_t>(std::min<std::int64_t>(album.count, INT32_MAX)));
            result->set_album_type(album.albumType);
          }
        }
        self->logger_.info(fmt::format(
            "Library search returned {} movies, {} shows, {} genres, {} actors, {} artists, {} albums, {} songs, {} "
            "photo albums",
            response.movies_size(), response.shows_size(), response.genres_size(), response.actors_size(),
            response.artists_music_size(), response.albums_size(), response.songs_size(),
            response.photo_albums_size()));
        return response;
      });
  // An awaitable can be moved but not copied, so it has to be moved into co_await and can be
  // awaited only once. The other handlers end the same way.
  co_return co_await std::move(answer);
}

// ---- Film, show and episode details ------------------------------------------------------------

LibraryConcern::Answer LibraryConcern::handleGetMovieDetailRequest(const MessageEnvelope& envelope) {
  const std::int64_t id = envelope.get_movie_detail_request().movie_id();
  logger_.debug(fmt::format("Handling get movie detail request: movieId={}", id));
  // Unlike the album and artist handlers, this one does not refuse 0 up front. Any id is looked
  // up, and one without a row is answered with "Movie not found"; the show and episode handlers
  // work alike.
  auto answer = answerFromStore<GetMovieDetailResponse>(
      envelope, "Movie detail fetch failed: ", "Failed to fetch movie detail: ",
      [self = shared_from_this(), id](SQLiteDataStore& store) {
        const std::optional<MovieDetailResult> detail = store.read().getMovieDetail(id);
        if (!detail) {
          GetMovieDetailResponse response;
          response.set_error_message("Movie not found");
          return response;
        }
        GetMovieDetailResponse response = results::movieDetailResponse(*detail);
        // A film whose file has no virtual path is still answered in full, with an empty
        // file_path. The log writes EMPTY for it, so that such a film stands out from one that can
        // be played by path. Title and path are escaped because a line break in either would split
        // the log entry.
        self->logger_.info(fmt::format("Returning movie detail for: {} (filePath={})",
                                       text::escapeControlCharacters(response.title()),
                                       response.file_path().empty()
                                           ? std::string("EMPTY")
                                           : text::escapeControlCharacters(response.file_path())));
        return response;
      });
  co_return co_await std::move(answer);
}

LibraryConcern::Answer LibraryConcern::handleGetShowDetailRequest(const MessageEnvelope& envelope) {
  const std::int64_t id = envelope.get_show_detail_request().show_id();
  logger_.debug(fmt::format("Handling get show detail request: showId={}", id));
  auto answer = answerFromStore<GetShowDetailResponse>(
      envelope, "Show detail fetch failed: ", "Failed to fetch show detail: ",
      [self = shared_from_this(), id](SQLiteDataStore& store) {
        const std::optional<ShowDetailResult> detail = store.read().getShowDetail(id);
        if (!detail) {
          GetShowDetailResponse response;
          response.set_error_message("Show not found");
          return response;
        }
        // The response is built before the log line so that the season count logged is the one the
        // client receives.
        GetShowDetailResponse response = results::showDetailResponse(*detail);
        self->logger_.info(fmt::format("Returning show detail for: {} with {} seasons",
                                       text::escapeControlCharacters(response.title()), response.seasons_size()));
        return response;
      });
  co_return co_await std::move(answer);
}

LibraryConcern::Answer LibraryConcern::handleGetEpisodeDetailRequest(const MessageEnvelope& envelope) {
  const std::int64_t id = envelope.get_episode_detail_request().episode_id();
  logger_.debug(fmt::format("Handling get episode detail request: episodeId={}", id));
  auto answer = answerFromStore<GetEpisodeDetailResponse>(
      envelope, "Episode detail fetch failed: ", "Failed to fetch episode detail: ",
      [self = shared_from_this(), id](SQLiteDataStore& store) {
        const std::optional<EpisodeDetailResult> detail = store.read().getEpisodeDetail(id);
        if (!detail) {
          GetEpisodeDetailResponse response;
          response.set_error_message("Episode not found");
          return response;
        }
        GetEpisodeDetailResponse response = results::episodeDetailResponse(*detail);
        // "Untitled" appears only in the log; the client gets the empty title and has to choose
        // its own wording. The season and episode numbers are logged as stored, before the
        // conversion to 32 bits that the response goes through.
        self->logger_.info(fmt::format(
            "Returning episode detail for: {} (S{}E{})",
            response.title().empty() ? std::string("Untitled") : text::escapeControlCharacters(response.title()),
            detail->episode.seasonNumber, detail->episode.episodeNumber));
        return response;
      });
  co_return co_await std::move(answer);
}

// ---- Genre and person media --------------------------------------------------------------------

LibraryConcern::Answer LibraryConcern::handleGetGenreMediaRequest(const MessageEnvelope& envelope) {
  const GetGenreMediaRequest& request = envelope.get_genre_media_request();
  const int mediaType = request.media_type();
  logger_.debug(fmt::format("Handling get genre media request: genre={}, mediaType={}",
                            logClientText(request.genre_name()), genreMediaTypeName(mediaType)));
  if (isBlank(request.genre_name())) {
    co_return refused<GetGenreMediaResponse>(envelope, kEmptyGenreName);
  }
  auto answer = answerFromStore<GetGenreMediaResponse>(
      envelope, "Genre media fetch failed: ", "Failed to fetch genre media: ",
      [self = shared_from_this(), name = request.genre_name(), mediaType](SQLiteDataStore& store) {
        // Only the lists of the chosen media type are filled; the rest stay empty. An empty list
        // can thus mean either that the genre has no such media or that the type was not asked
        // for, and no error text tells the two apart.
        GetGenreMediaResponse response;
        const std::string loggedName = logClientText(name);
        switch (mediaType) {
          case MOVIES: {
            for (const MovieHit& hit : store.read().getMoviesByGenre(name))
              *response.add_movies() = results::movieResult(hit);
            self->logger_.info(fmt::format("Returning genre media (movies) for '{}': {} movies", loggedName,
                                           response.movies_size()));
            break;
          }
          case SHOWS: {
            for (const ShowHit& hit : store.read().getShowsByGenre(name))
              *response.add_shows() = results::showResult(hit);
            self->logger_.info(
                fmt::format("Returning genre media (shows) for '{}': {} shows", loggedName, response.shows_size()));
            break;
          }
          case MUSIC: {
            // One store call brings artists, albums and songs of the genre together, where the
            // other branches go through store.read(). The artist and album rows have types of
            // their own here, which select the ByGenre overloads of artistResult and albumResult.
            const GenreMusic music = store.readMusicOfGenre(name);
            for (const ArtistByGenre& artist : music.artists) *response.add_artists() = results::artistResult(artist);
            for (const AlbumByGenre& album : music.albums) *response.add_albums() = results::albumResult(album);
            for (const SongMatch& song : music.songs) *response.add_songs() = results::songResult(song);
            self->logger_.info(fmt::format("Returning genre media (music) for '{}': {} artists, {} albums, {} songs",
                                           loggedName, response.artists_size(), response.albums_size(),
                                           response.songs_size()));
            break;
          }
          // Music is left out of this answer even for ALL: a client that wants it must ask for
          // MUSIC as well. A type logged as UNRECOGNIZED ends up here too and gets films and shows
          // rather than an error.
          default: {
            // ALL, and any value this server does not know.
            auto library = store.read();
            // Both queries finish before anything is added to the response, so a failure of the
            // second one leaves no half-filled answer behind.
            const std::vector<MovieHit> movies = library.getMoviesByGenre(name);
            const std::vector<ShowHit> shows = library.getShowsByGenre(name);
            for (const MovieHit& hit : movies) *response.add_movies() = results::movieResult(hit);
            for (const ShowHit& hit : shows) *response.add_shows() = results::showResult(hit);
            self->logger_.info(fmt::format("Returning genre media for '{}': {} movies, {} shows", loggedName,
                                           response.movies_size(), response.shows_size()));
            break;
          }
        }
        return response;
      });
  co_return co_await std::move(answer);
}

LibraryConcern::Answer LibraryConcern::handleGetActorMediaRequest(const MessageEnvelope& envelope) {
  const GetActorMediaRequest& request = envelope.get_actor_media_request();
  logger_.debug(fmt::format("Handling get actor media request: actor={}", logClientText(request.actor_name())));
  if (isBlank(request.actor_name())) {
    co_return refused<GetActorMediaResponse>(envelope, kEmptyActorName);
  }
  auto answer = answerFromStore<GetActorMediaResponse>(
      envelope, "Actor media fetch failed: ", "Failed to fetch actor media: ",
      [self = shared_from_this(), name = request.actor_name()](SQLiteDataStore& store) {
        auto library = store.read();
        // These two reads stand outside the try block on purpose of the result: if either throws,
        // the exception leaves the lambda and the whole request is answered as a failure, whereas
        // a failed portrait costs only the portrait.
        const std::vector<MovieHit> movies = library.getMoviesByActor(name);
        const std::vector<ShowHit> shows = library.getShowsByActor(name);
        std::optional<std::string> photoUrl;
        try {
          photoUrl = library.getPersonPhotoUrl(name);
        } catch (const std::exception&) {
          // Answered without a portrait; the store has logged its failure.
        }
        GetActorMediaResponse response;
        for (const MovieHit& hit : movies) *response.add_movies() = results::movieResult(hit);
        for (const ShowHit& hit : shows) *response.add_shows() = results::showResult(hit);
        // After a failed look-up photoUrl is still empty, just as for a person without a picture,
        // and wireText turns both into an empty string. The client cannot tell one from the other.
        response.set_photo_url(results::wireText(photoUrl));
        self->logger_.info(fmt::format("Returning actor media for '{}': {} movies, {} shows", logClientText(name),
                                       response.movies_size(), response.shows_size()));
        return response;
      });
  co_return co_await std::move(answer);
}

// ---- Genre lists and statistics ----------------------------------------------------------------

LibraryConcern::Answer LibraryConcern::handleGetGenreListsRequest(const MessageEnvelope& envelope) {
  logger_.debug("Handling get genre lists request");
  auto answer = answerFromStore<GetGenreListsResponse>(
      envelope, "Genre lists fetch failed: ", "Failed to fetch genre lists: ",
      [self = shared_from_this()](SQLiteDataStore& store) {
        auto library = store.read();
        // All three lists are read before the response is started, so the client gets either every
        // list or an error text, not a partial set. They are kept apart on the wire, and a genre
        // used by both films and shows appears in both lists.
        const std::vector<std::string> movieGenres = library.getMovieGenres();
        const std::vector<std::string> showGenres = library.getShowGenres();
        const std::vector<std::string> musicGenres = library.getAllMusicGenres();
        GetGenreListsResponse response;
        for (const std::string& genre : movieGenres) response.add_movie_genres(results::wireText(genre));
        for (const std::string& genre : showGenres) response.add_show_genres(results::wireText(genre));
        for (const std::string& genre : musicGenres) response.add_music_genres(results::wireText(genre));
        self->logger_.info(fmt::format("Returning genre lists: {} movie, {} show, {} music genres",
                                       movieGenres.size(), showGenres.size(), musicGenres.size()));
        return response;
      });
  co_return co_await std::move(answer);
}

LibraryConcern::Answer LibraryConcern::handleGetLibraryStatsRequest(const MessageEnvelope& envelope) {
  logger_.debug("Handling get library stats request");
  auto answer = answerFromStore<GetLibraryStatsResponse>(
      envelope, "Library stats fetch failed: ", "Failed to fetch library stats: ",
      [self = shared_from_this()](SQLiteDataStore& store) {
        const LibraryStats stats = store.read().getLibraryStats();
        GetLibraryStatsResponse response;
        // Each count is clamped to 32 bits by narrow, since a plain conversion could turn a very
        // large count negative.
        response.set_movie_count(results::narrow(stats.movieCount));
        response.set_show_count(results::narrow(stats.showCount));
        response.set_episode_count(results::narrow(stats.episodeCount));
        response.set_artist_count(results::narrow(stats.artistCount));
        response.set_album_count(results::narrow(stats.albumCount));
        response.set_song_count(results::narrow(stats.songCount));
        // The log prints the counts as the store gave them, so a clamped count would differ
        // between this line and the response.
        self->logger_.info(fmt::format("Returning library stats: {} movies, {} shows, {} episodes, {} artists, {} "
                                       "albums, {} songs",
                                       stats.movieCount, stats.showCount, stats.episodeCount, stats.artistCount,
                                       stats.albumCount, stats.songCount));
        return response;
      });
  co_return co_await std::move(answer);
}

// ---- Art locations -----------------------------------------------------------------------------

std::string LibraryConcern::artLocation(const std::optional<std::string>& stored) const {
  // Every stored form that cannot be shown ends as an empty string, which the client reads as no
  // art. The cases run from web address to saved art to mapped file, and the first that fits
  // decides.
  if (!stored || stored->empty()) return {};
  if (stored->starts_with("http://") || stored->starts_with("https://")) {
    // A web address from a metadata service.
    return *stored;
  }
  if (!stored->starts_with('/')) return {};
  // Art the scanner saved from a song: named by its own path, which only thumbnails resolve.
  if (std::optional<std::string> saved = album_art_path::virtualPathOf(*stored, albumArtFolder_)) return *saved;
  // This test has to follow the saved-art look-up, which works without a mapper. For other files a
  // missing mapper means no virtual path can be found, and the raw disk path must not be sent in
  // its place.
  if (!pathMapper_) return {};
  // A file on the server's disk: only its virtual path, and only inside a location, goes out (in
  // its wire form: the music's folder may have a name that is not UTF-8).
  const std::optional<std::string> virtualPath = pathMapper_->absoluteToVirtual(*stored);
  // No virtual path means the mapper could not place the file in a location, and the answer is
  // then empty rather than the server's own path. library_results passes whatever is returned here
  // through wireText before it is set.
  return virtualPath ? wirePath(*virtualPath) : std::string();
}

}  // namespace marquelle
