#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logging/AppLogger.h"
#include "store/CastMemberInfo.h"
#include "store/ChannelMediaItem.h"
#include "store/DataStoreError.h"
#include "store/LibraryRecords.h"
#include "store/QueryResults.h"

namespace marquelle {

class SQLiteConnection;
class StatementLease;
class StoreConnection;

// Every query of the media library that only reads, each written once against the connection
// of the transaction it runs in. A caller never makes one itself: it reads through
// SQLiteDataStore::read() (a ReadTransaction) or, beside its writes, through
// SQLiteDataStore::write() (a WriteTransaction); both are StoreReaders, so a helper that only
// reads takes a `StoreReader&`.
//
// Every operation fails with DataStoreError; look-ups of one record return std::nullopt when
// nothing matches. Operations that the design names with the same base name and different
// argument labels (getGenres(forMovieId:) / getGenres(forShowId:)) take the label as a suffix
// here: getGenresForMovie / getGenresForShow.
//
// The code of each facet is in SQLiteDataStore+<Facet>.cpp, beside the facet's writes.
class StoreReader {
 public:
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // ---- Library-wide (SQLiteDataStore.cpp) -------------------------------------------------------
  bool isEmpty();
  LibraryStats getLibraryStats();

  // ---- Movies (SQLiteDataStore+Movies.cpp) -------------------------------------------------------
  std::optional<Movie> getMovie(std::int64_t id);
  // Title matches as LIKE "%title%"; genres (exact names, any of them) count only when non-empty.
  std::vector<Movie> searchMovies(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                  const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Movie> findMovieByTmdbId(const std::string& tmdbId);
  // Title compared with COLLATE NOCASE; without a year only films without a year match.
  std::optional<Movie> findMovieByExactTitleAndYear(const std::string& title, std::optional<std::int64_t> year);
  // (film id, TMDB id) of films below `currentVersion` that have a TMDB id; films awaiting another
  // look-up (a negative version) are not due.
  std::vector<std::pair<std::int64_t, std::string>> getMoviesNeedingMetadataRefresh(std::int64_t currentVersion,
                                                                                    std::int64_t limit);
  // Films marked kMetadataLookupPending, oldest first.
  std::vector<Movie> getMoviesAwaitingLookup(std::int64_t limit);
  std::vector<std::string> getAllMovieTitles();

  // ---- Shows (SQLiteDataStore+Shows.cpp) ---------------------------------------------------------
  std::optional<Show> getShow(std::int64_t id);
  // As searchMovies; shows have no year, so `year` takes no part.
  std::vector<Show> searchShows(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Show> findShowByTmdbId(const std::string& tmdbId);
  std::optional<Show> findShowByExactTitle(const std::string& title);
  // As for films.
  std::vector<std::pair<std::int64_t, std::string>> getShowsNeedingMetadataRefresh(std::int64_t currentVersion,
                                                                                   std::int64_t limit);
  // Shows marked kMetadataLookupPending, oldest first.
  std::vector<Show> getShowsAwaitingLookup(std::int64_t limit);
  std::vector<std::string> getAllShowTitles();

  // ---- Episodes (SQLiteDataStore+Episodes.cpp) ---------------------------------------------------
  std::optional<Episode> getEpisode(std::int64_t id);
  // Ordered by season, then episode number.
  std::vector<Episode> getEpisodesForShow(std::int64_t showId);
  // Show id -> average positive episode duration in whole minutes (truncated).
  std::map<std::int64_t, std::int64_t> getAverageEpisodeRuntimeBatchForShows(const std::vector<std::int64_t>& showIds);
  std::optional<std::int64_t> getShowIdForEpisode(std::int64_t episodeId);
  std::int64_t getEpisodeCountForShow(std::int64_t showId);

  // ---- Media files and their links (SQLiteDataStore+Files.cpp) -----------------------------------
  std::optional<MediaFile> getFile(const std::string& path);
  std::vector<MediaFile> getAllFiles();
  std::set<std::string> getAllFilePathsWithDuration();
  // Paths of the records that have a duration and are linked to a film, an episode or a song:
  // the files a library scan counts as indexed.
  std::set<std::string> getIndexedFilePaths();
  std::vector<MediaFile> getFilesForMovie(std::int64_t movieId);
  std::optional<std::int64_t> getMovieIdForFile(std::int64_t fileId);
  std::int64_t getFileCountForMovie(std::int64_t movieId);
  std::vector<MediaFile> getFilesForEpisode(std::int64_t episodeId);
  std::optional<std::int64_t> getEpisodeIdForFile(std::int64_t fileId);
  std::int64_t getFileCountForEpisode(std::int64_t episodeId);
  // The films, shows and songs that removing the file records `fileIds` would leave without files
  // (as WriteTransaction::removeFileRecord() removes them).
  TitlesLeftWithoutFiles countTitlesLeftWithoutFiles(const std::vector<std::int64_t>& fileIds);
  // Film id -> path of its earliest registered file.
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForMovies(const std::vector<std::int64_t>& movieIds);
  // Show id -> path of a file of its earliest stored episode.
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForShows(const std::vector<std::int64_t>& showIds);
  // What a folder listing shows of each stored path among `paths`, in one batched query (paths
  // not stored are absent).
  std::unordered_map<std::string, ListingLinks> getListingLinksBatch(const std::vector<std::string>& paths);
  // The same for every stored file directly inside the folder at `folderPath` (files further down
  // are not read).
  std::unordered_map<std::string, ListingLinks> getListingLinksInFolder(const std::string& folderPath);

  // ---- Genres (SQLiteDataStore+Genres.cpp) -------------------------------------------------------
  std::vector<std::string> getGenresForMovie(std::int64_t movieId);
  std::vector<std::string> getGenresForShow(std::int64_t showId);
  // Genres linked to at least one film (show), each once, ascending.
  std::vector<std::string> getMovieGenres();
  std::vector<std::string> getShowGenres();
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForMovies(const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForShows(const std::vector<std::int64_t>& showIds);

  // ---- Keywords (SQLiteDataStore+Keywords.cpp) ---------------------------------------------------
  std::vector<KeywordEntry> getKeywordsForMovie(std::int64_t movieId);
  std::vector<KeywordEntry> getKeywordsForShow(std::int64_t showId);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForMovies(const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForShows(const std::vector<std::int64_t>& showIds);

  // ---- People and cast (SQLiteDataStore+People.cpp) ----------------------------------------------
  // Billing order: cast_order ascending (missing = 999999), then name.
  std::vector<CastMemberDetail> getCastMembersForMovie(std::int64_t movieId, const std::string& role);
  std::vector<CastMemberDetail> getCastMembersForShow(std::int64_t showId, const std::string& role);
  std::vector<std::string> getCastNamesForMovie(std::int64_t movieId, const std::string& role);
  std::vector<std::string> getCastNamesForShow(std::int64_t showId, const std::string& role);
  // Everyone holding a "cast" role in some film or show, ascending.
  std::vector<std::string> getAllCastMembers();
  std::optional<std::string> getPersonPhotoUrl(const std::string& name);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForMovies(const std::vector<std::int64_t>& movieIds,
                                                                           const std::string& role);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForShows(const std::vector<std::int64_t>& showIds,
                                                                          const std::string& role);

  // ---- Music (SQLiteDataStore+Music.cpp) ---------------------------------------------------------
  std::optional<Artist> getArtist(std::int64_t id);
  // Name compared with COLLATE NOCASE (ASCII letters only fold).
  std::optional<Artist> findArtistByName(const std::string& name);
  std::optional<Album> getAlbum(std::int64_t id);
  std::optional<Album> findAlbumByArtistAndTitle(std::int64_t artistId, const std::string& title);
  std::optional<Song> getSong(std::int64_t id);
  std::optional<std::int64_t> getSongIdForFile(std::int64_t fileId);
  // Every song linked to the file, in link order.
  std::vector<Song> getSongsForFile(std::int64_t fileId);
  // The songs that no file record plays, by title.
  std::vector<Song> getSongsWithoutFiles();
  // Artists by name, albums and songs by title, each as LIKE "%query%" with its own limit. The
  // query is client text: it is bound, and cut to 256 characters (SearchQuery.h).
  MusicSearchResults searchMusic(const std::string& query, std::int64_t limit);
  std::vector<std::string> getAllMusicGenres();
  std::vector<Artist> getAllArtists();
  std::vector<AlbumWithArtist> getAllAlbumsWithArtists();
  std::optional<AlbumDetailResult> getAlbumDetail(std::int64_t id);
  std::optional<ArtistDetailResult> getArtistDetail(std::int64_t id);

  // ---- Music channel song filter (SQLiteDataStore+SongFilter.cpp) --------------------------------
  // The songs a music channel may schedule: the union (first choice of each song kept) of songs in
  // the genres and/or by the artists, of the albums, and of the ids; all music (one item per file)
  // when those four lists are empty. Then the blacklist goes, and durations outside (0, 86400).
  std::vector<ChannelMediaItem> filterSongsForChannel(const std::vector<std::string>& genres,
                                                      const std::vector<std::int64_t>& artistIds,
                                                      const std::vector<std::int64_t>& albumIds,
                                                      const std::vector<std::int64_t>& songIds,
                                                      const std::vector<std::int64_t>& blacklistSongIds);

  // ---- Play history (SQLiteDataStore+PlayHistory.cpp) --------------------------------------------
  // Newest first; `limit` is clamped to 1...100. A media type that is given (even "") filters.
  std::vector<PlayHistoryRecord> getPlayHistory(const std::string& clientId,
                                                const std::optional<std::string>& mediaType, std::int64_t limit);
  std::optional<PlayHistoryRecord> getPlayHistoryItem(const std::string& clientId, const std::string& filePath);

  // ---- Library search (SQLiteDataStore+Search.cpp) -----------------------------------------------
  // Staged search over the video library (title, overview, genre, actor, year; see search_field).
  // The query is client text: bound, never spliced, and cut to 256 characters (SearchQuery.h).
  LibrarySearchResults searchLibrary(const std::string& query, std::uint32_t fields, std::int64_t limit);
  // Fixed lists of at most 200, names compared exactly.
  std::vector<MovieHit> getMoviesByGenre(const std::string& genreName);
  std::vector<ShowHit> getShowsByGenre(const std::string& genreName);
  std::vector<MovieHit> getMoviesByActor(const std::string& actorName);
  std::vector<ShowHit> getShowsByActor(const std::string& actorName);
  std::vector<SongMatch> getSongsByGenre(const std::string& genreName);
  std::vector<ArtistByGenre> getArtistsByGenre(const std::string& genreName);
  std::vector<AlbumByGenre> getAlbumsByGenre(const std::string& genreName);
  // The three lists above at once, deciding once how to read them (SQLiteDataStore::readMusicOfGenre
  // reads them side by side).
  GenreMusic getMusicByGenre(const std::string& genreName);

  // ---- Detail views (SQLiteDataStore+Details.cpp) ------------------------------------------------
  std::optional<MovieDetailResult> getMovieDetail(std::int64_t id);
  std::optional<ShowDetailResult> getShowDetail(std::int64_t id);
  std::optional<EpisodeDetailResult> getEpisodeDetail(std::int64_t id);

  // ---- Embeddings (SQLiteDataStore+Embeddings.cpp) -----------------------------------------------
  std::optional<std::vector<double>> getEmbedding(const std::string& mediaType, std::int64_t mediaId);
  std::unordered_map<std::int64_t, std::vector<double>> getEmbeddingsBatch(const std::string& mediaType,
                                                                           const std::vector<std::int64_t>& mediaIds);
  // The stored vector with the label of the model that made it (absent when no row, or no BLOB).
  std::optional<StoredEmbedding> getStoredEmbedding(const std::string& mediaType, std::int64_t mediaId);

 protected:
  StoreReader(StoreConnection& connection, const AppLogger& logger) : connection_(connection), logger_(logger) {}
  ~StoreReader() = default;

  SQLiteConnection& connection();
  // The prepared statement of `sql` from this connection's cache, so no query is prepared afresh
  // each time it runs. Every query takes its statements from here.
  StatementLease cachedStatement(std::string_view sql);

  // The error path of every operation: logs `failureText` + the cause at error level (attributed to
  // the calling operation) and returns queryFailed with that same text, for the caller to throw.
  DataStoreError queryFailure(std::string_view failureText, const std::exception& cause,
                              std::source_location where = std::source_location::current()) const;

  // Runs `body`; any exception it throws becomes queryFailure(failureText, ...).
  template <typename Body>
  auto guarded(std::string_view failureText, Body&& body,
               std::source_location where = std::source_location::current()) const -> decltype(body()) {
    try {
      return body();
    } catch (const std::exception& e) {
      throw queryFailure(failureText, e, where);
    }
  }

 private:
  friend class SQLiteDataStore;

  // How a genre's films or shows are read (SQLiteDataStore+Search.cpp): its id, and whether the
  // titles are walked in title order rather than gathered through the genre's links. None for a
  // genre of no such name.
  struct GenreListPlan {
    std::int64_t genreId = 0;
    bool walk = false;
  };
  std::optional<GenreListPlan> genreListPlan(std::string_view planSql, const std::string& genreName);
  // How the lists of a genre's music are read (SQLiteDataStore+Search.cpp).
  struct MusicGenrePlan {
    std::optional<std::int64_t> genreId;  // absent: no such genre, nothing to list
    bool walk = false;                    // walk each list's own order rather than gather the genre's songs
  };
  MusicGenrePlan musicGenrePlan(const std::string& genreName);
  std::vector<SongMatch> songsOfGenre(const MusicGenrePlan& plan);
  std::vector<ArtistByGenre> artistsOfGenre(const MusicGenrePlan& plan);
  std::vector<AlbumByGenre> albumsOfGenre(const MusicGenrePlan& plan);
  // The episode-overview stage of searchLibrary: appends to `shows` the shows, not in `excluded`,
  // with an episode whose overview matches `pattern`, at most `limit` of them; `indexed` as
  // indexedRunPattern gives.
  void appendShowsOfEpisodeMatches(const std::string& pattern, const std::optional<std::string>& indexed,
                                   const std::unordered_set<std::int64_t>& excluded, std::int64_t limit,
                                   std::vector<ShowHit>& shows);
  std::vector<ChannelMediaItem> queryGenreArtistFilteredSongs(const std::vector<std::string>& genres,
                                                              const std::vector<std::int64_t>& artistIds);
  std::vector<ChannelMediaItem> queryAlbumFilteredSongs(const std::vector<std::int64_t>& albumIds);
  std::vector<ChannelMediaItem> querySongsByIds(const std::vector<std::int64_t>& songIds);
  std::vector<ChannelMediaItem> queryAllMusic();

  StoreConnection& connection_;

 protected:
  const AppLogger& logger_;
};

}  // namespace marquelle
