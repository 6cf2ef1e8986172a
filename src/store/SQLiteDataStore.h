#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
#include "store/DataStoreError.h"
#include "store/ChannelMediaItem.h"
#include "store/LibraryRecords.h"
#include "store/QueryResults.h"

namespace marquelle {

class SQLiteStatement;


class SQLiteConnection;
class DatabaseMigrator;

// The media library: one SQLite file ("media.db") on one connection. Every operation fails with
// DataStoreError; look-ups of one record return std::nullopt when nothing matches.
//
// Concurrency: one actor. All operations are serialised by `mutex_`, which guards `connection_`
// and `migrator_`; each public operation holds it for its whole statement work (so the last insert
// row id read after an insert is always its own). This is a blocking API: code on an Asio I/O
// thread must reach it through the blocking pool, never call it directly.
//
// How the code is laid out: the object's own operations are in SQLiteDataStore.cpp, every facet
// in SQLiteDataStore+<Facet>.cpp. A facet declares, in its own block below, its public operations
// and, for each of them, a private twin of the same name whose first parameter is `Locked` and
// which expects `mutex_` to be held already. The public operation locks and calls its twin;
// operations made of other operations (and facets of other files) call the twins, so nothing
// locks twice. Operations that the design names with the same base name and different argument
// labels (getGenres(forMovieId:) / getGenres(forShowId:)) take the label as a suffix here:
// getGenresForMovie / getGenresForShow.
class SQLiteDataStore {
 public:
  // Opens (creating when missing) the file at `path`; executes nothing. Throws
  // DataStoreError(connectionFailed).
  explicit SQLiteDataStore(const std::string& path);
  ~SQLiteDataStore();
  SQLiteDataStore(const SQLiteDataStore&) = delete;
  SQLiteDataStore& operator=(const SQLiteDataStore&) = delete;

  // ---- Lifecycle and library-wide queries (SQLiteDataStore.cpp) ----------------------------------
  // Switches foreign keys on and migrates the schema to version 17. Call once, before anything else.
  void initialize();
  bool isEmpty();
  LibraryStats getLibraryStats();

 private:
  // Proof that the caller holds `mutex_`: the first parameter of every unlocked twin.
  struct Locked {};
  static constexpr Locked kLocked{};

  bool isEmpty(Locked);
  LibraryStats getLibraryStats(Locked);

 public:
  // ---- Movies (SQLiteDataStore+Movies.cpp) --------------------------------------------------------
  Movie createMovie(const Movie& movie);
  std::optional<Movie> getMovie(std::int64_t id);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateMovie(const Movie& movie);
  void deleteMovie(std::int64_t id);
  // Title matches as LIKE "%title%"; genres (exact names, any of them) count only when non-empty.
  std::vector<Movie> searchMovies(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                  const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Movie> findMovieByTmdbId(const std::string& tmdbId);
  // Title compared with COLLATE NOCASE; without a year only films without a year match.
  std::optional<Movie> findMovieByExactTitleAndYear(const std::string& title, std::optional<std::int64_t> year);
  void updateMovieMetadataVersion(std::int64_t movieId, std::int64_t version);
  // (film id, TMDB id) of films below `currentVersion` that have a TMDB id.
  std::vector<std::pair<std::int64_t, std::string>> getMoviesNeedingMetadataRefresh(std::int64_t currentVersion,
                                                                                     std::int64_t limit);
  std::vector<std::string> getAllMovieTitles();

 private:
  Movie createMovie(Locked, const Movie& movie);
  std::optional<Movie> getMovie(Locked, std::int64_t id);
  void updateMovie(Locked, const Movie& movie);
  void deleteMovie(Locked, std::int64_t id);
  std::vector<Movie> searchMovies(Locked, const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                  const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Movie> findMovieByTmdbId(Locked, const std::string& tmdbId);
  std::optional<Movie> findMovieByExactTitleAndYear(Locked, const std::string& title,
                                                    std::optional<std::int64_t> year);
  void updateMovieMetadataVersion(Locked, std::int64_t movieId, std::int64_t version);
  std::vector<std::pair<std::int64_t, std::string>> getMoviesNeedingMetadataRefresh(Locked,
                                                                                     std::int64_t currentVersion,
                                                                                     std::int64_t limit);
  std::vector<std::string> getAllMovieTitles(Locked);

  // ---- Shows (SQLiteDataStore+Shows.cpp) ----------------------------------------------------------
 public:
  Show createShow(const Show& show);
  std::optional<Show> getShow(std::int64_t id);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateShow(const Show& show);
  void deleteShow(std::int64_t id);
  // As searchMovies; shows have no year, so `year` takes no part.
  std::vector<Show> searchShows(const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Show> findShowByTmdbId(const std::string& tmdbId);
  std::optional<Show> findShowByExactTitle(const std::string& title);
  void updateShowMetadataVersion(std::int64_t showId, std::int64_t version);
  std::vector<std::pair<std::int64_t, std::string>> getShowsNeedingMetadataRefresh(std::int64_t currentVersion,
                                                                                    std::int64_t limit);
  std::vector<std::string> getAllShowTitles();

 private:
  Show createShow(Locked, const Show& show);
  std::optional<Show> getShow(Locked, std::int64_t id);
  void updateShow(Locked, const Show& show);
  void deleteShow(Locked, std::int64_t id);
  std::vector<Show> searchShows(Locked, const std::optional<std::string>& title, std::optional<std::int64_t> year,
                                const std::optional<std::vector<std::string>>& genres, std::int64_t limit);
  std::optional<Show> findShowByTmdbId(Locked, const std::string& tmdbId);
  std::optional<Show> findShowByExactTitle(Locked, const std::string& title);
  void updateShowMetadataVersion(Locked, std::int64_t showId, std::int64_t version);
  std::vector<std::pair<std::int64_t, std::string>> getShowsNeedingMetadataRefresh(Locked, std::int64_t currentVersion,
                                                                                    std::int64_t limit);
  std::vector<std::string> getAllShowTitles(Locked);

  // ---- Episodes (SQLiteDataStore+Episodes.cpp) ------------------------------------------------------
 public:
  Episode createEpisode(const Episode& episode);
  std::optional<Episode> getEpisode(std::int64_t id);
  // Ordered by season, then episode number.
  std::vector<Episode> getEpisodesForShow(std::int64_t showId);
  // Show id -> average positive episode duration in whole minutes (truncated).
  std::map<std::int64_t, std::int64_t> getAverageEpisodeRuntimeBatchForShows(const std::vector<std::int64_t>& showIds);
  void deleteEpisode(std::int64_t id);
  std::optional<std::int64_t> getShowIdForEpisode(std::int64_t episodeId);
  std::int64_t getEpisodeCountForShow(std::int64_t showId);

 private:
  Episode createEpisode(Locked, const Episode& episode);
  std::optional<Episode> getEpisode(Locked, std::int64_t id);
  std::vector<Episode> getEpisodesForShow(Locked, std::int64_t showId);
  std::map<std::int64_t, std::int64_t> getAverageEpisodeRuntimeBatchForShows(Locked,
                                                                             const std::vector<std::int64_t>& showIds);
  void deleteEpisode(Locked, std::int64_t id);
  std::optional<std::int64_t> getShowIdForEpisode(Locked, std::int64_t episodeId);
  std::int64_t getEpisodeCountForShow(Locked, std::int64_t showId);

  // ---- Media files and their links to films and episodes (SQLiteDataStore+Files.cpp) ----------------
 public:
  // The stored row for the path if there is one (nothing written), else inserts the record.
  MediaFile createOrGetFile(const MediaFile& file);
  std::optional<MediaFile> getFile(const std::string& path);
  void deleteFile(std::int64_t id);
  std::vector<MediaFile> getAllFiles();
  std::set<std::string> getAllFilePathsWithDuration();
  // Paths of the records that have a duration and are linked to a film, an episode or a song:
  // the files a library scan counts as indexed.
  std::set<std::string> getIndexedFilePaths();
  // Sets the duration of a record that has none (and its updated_at); a record that has a
  // duration already is left alone.
  void fillMissingFileDuration(std::int64_t fileId, double durationSeconds);
  void linkMovieToFile(std::int64_t movieId, std::int64_t fileId);
  void unlinkMovieFromFile(std::int64_t movieId, std::int64_t fileId);
  std::vector<MediaFile> getFilesForMovie(std::int64_t movieId);
  std::optional<std::int64_t> getMovieIdForFile(std::int64_t fileId);
  std::int64_t getFileCountForMovie(std::int64_t movieId);
  void linkEpisodeToFile(std::int64_t episodeId, std::int64_t fileId);
  void unlinkEpisodeFromFile(std::int64_t episodeId, std::int64_t fileId);
  std::vector<MediaFile> getFilesForEpisode(std::int64_t episodeId);
  std::optional<std::int64_t> getEpisodeIdForFile(std::int64_t fileId);
  std::int64_t getFileCountForEpisode(std::int64_t episodeId);
  // Film id -> path of its earliest registered file.
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForMovies(const std::vector<std::int64_t>& movieIds);
  // Show id -> path of a file of its earliest stored episode.
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForShows(const std::vector<std::int64_t>& showIds);
  // What a folder listing shows of each stored path among `paths`, in one batched query (paths
  // not stored are absent): the file's first film, episode and song link, and what is shown of
  // the linked records.
  struct ListingLinks {
    std::optional<std::int64_t> movieLink;  // from the link tables, whether or not the record exists
    std::optional<std::int64_t> episodeLink;
    std::optional<std::int64_t> songLink;
    std::optional<std::string> movieTitle;  // present when the film record exists
    std::optional<std::int64_t> movieYear;
    bool episodeFound = false;  // the episode and its show exist
    std::int64_t showId = 0;
    std::string showTitle;
    std::int64_t seasonNumber = 0;
    std::int64_t episodeNumber = 0;
    std::optional<std::string> episodeTitle;
    std::optional<std::int64_t> songAlbumId;  // present when the song record exists
  };
  std::map<std::string, ListingLinks> getListingLinksBatch(const std::vector<std::string>& paths);

 private:
  MediaFile createOrGetFile(Locked, const MediaFile& file);
  std::optional<MediaFile> getFile(Locked, const std::string& path);
  void deleteFile(Locked, std::int64_t id);
  std::vector<MediaFile> getAllFiles(Locked);
  std::set<std::string> getAllFilePathsWithDuration(Locked);
  std::set<std::string> getIndexedFilePaths(Locked);
  void fillMissingFileDuration(Locked, std::int64_t fileId, double durationSeconds);
  void linkMovieToFile(Locked, std::int64_t movieId, std::int64_t fileId);
  void unlinkMovieFromFile(Locked, std::int64_t movieId, std::int64_t fileId);
  std::vector<MediaFile> getFilesForMovie(Locked, std::int64_t movieId);
  std::optional<std::int64_t> getMovieIdForFile(Locked, std::int64_t fileId);
  std::int64_t getFileCountForMovie(Locked, std::int64_t movieId);
  void linkEpisodeToFile(Locked, std::int64_t episodeId, std::int64_t fileId);
  void unlinkEpisodeFromFile(Locked, std::int64_t episodeId, std::int64_t fileId);
  std::vector<MediaFile> getFilesForEpisode(Locked, std::int64_t episodeId);
  std::optional<std::int64_t> getEpisodeIdForFile(Locked, std::int64_t fileId);
  std::int64_t getFileCountForEpisode(Locked, std::int64_t episodeId);
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForMovies(Locked,
                                                                            const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::string> getPrimaryThumbnailPathBatchForShows(Locked,
                                                                           const std::vector<std::int64_t>& showIds);
  std::map<std::string, ListingLinks> getListingLinksBatch(Locked, const std::vector<std::string>& paths);

  // ---- Genres (SQLiteDataStore+Genres.cpp) ----------------------------------------------------------
 public:
  std::int64_t getOrCreateGenre(const std::string& name);
  // Adds links (creating genres on first sight); empty names are skipped. Removes nothing.
  void linkGenresToMovie(std::int64_t movieId, const std::vector<std::string>& genreNames);
  void linkGenresToShow(std::int64_t showId, const std::vector<std::string>& genreNames);
  void linkGenresToSong(std::int64_t songId, const std::vector<std::string>& genreNames);
  std::vector<std::string> getGenresForMovie(std::int64_t movieId);
  std::vector<std::string> getGenresForShow(std::int64_t showId);
  void deleteMovieGenres(std::int64_t movieId);
  void deleteShowGenres(std::int64_t showId);
  // Genres linked to at least one film (show), each once, ascending.
  std::vector<std::string> getMovieGenres();
  std::vector<std::string> getShowGenres();
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForMovies(const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForShows(const std::vector<std::int64_t>& showIds);

 private:
  std::int64_t getOrCreateGenre(Locked, const std::string& name);
  void linkGenres(Locked, std::string_view linkSql, std::string_view noun, std::string_view failureText,
                  std::int64_t titleId, const std::vector<std::string>& genreNames);
  void linkGenresToMovie(Locked, std::int64_t movieId, const std::vector<std::string>& genreNames);
  void linkGenresToShow(Locked, std::int64_t showId, const std::vector<std::string>& genreNames);
  void linkGenresToSong(Locked, std::int64_t songId, const std::vector<std::string>& genreNames);
  std::vector<std::string> getGenresForMovie(Locked, std::int64_t movieId);
  std::vector<std::string> getGenresForShow(Locked, std::int64_t showId);
  void deleteMovieGenres(Locked, std::int64_t movieId);
  void deleteShowGenres(Locked, std::int64_t showId);
  std::vector<std::string> getMovieGenres(Locked);
  std::vector<std::string> getShowGenres(Locked);
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForMovies(Locked,
                                                                           const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getGenresBatchForShows(Locked,
                                                                          const std::vector<std::int64_t>& showIds);

  // ---- Keywords (SQLiteDataStore+Keywords.cpp) ------------------------------------------------------
 public:
  // Found by TMDB id first, then by name (filling in a missing TMDB id), else created.
  std::int64_t getOrCreateKeyword(const std::string& name, std::optional<std::int64_t> tmdbId);
  void linkKeywordsToMovie(std::int64_t movieId, const std::vector<KeywordInput>& keywords);
  void linkKeywordsToShow(std::int64_t showId, const std::vector<KeywordInput>& keywords);
  std::vector<KeywordEntry> getKeywordsForMovie(std::int64_t movieId);
  std::vector<KeywordEntry> getKeywordsForShow(std::int64_t showId);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForMovies(const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForShows(const std::vector<std::int64_t>& showIds);

 private:
  std::int64_t getOrCreateKeyword(Locked, const std::string& name, std::optional<std::int64_t> tmdbId);
  void linkKeywords(Locked, std::string_view linkSql, std::string_view noun, std::string_view failureText,
                    std::int64_t titleId, const std::vector<KeywordInput>& keywords);
  void linkKeywordsToMovie(Locked, std::int64_t movieId, const std::vector<KeywordInput>& keywords);
  void linkKeywordsToShow(Locked, std::int64_t showId, const std::vector<KeywordInput>& keywords);
  std::vector<KeywordEntry> getKeywordsForMovie(Locked, std::int64_t movieId);
  std::vector<KeywordEntry> getKeywordsForShow(Locked, std::int64_t showId);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForMovies(Locked,
                                                                             const std::vector<std::int64_t>& movieIds);
  std::map<std::int64_t, std::vector<std::string>> getKeywordsBatchForShows(Locked,
                                                                            const std::vector<std::int64_t>& showIds);

  // ---- People and cast (SQLiteDataStore+People.cpp) --------------------------------------------------
 public:
  // Found by exact name; a later sighting fills in only what is still missing.
  std::int64_t getOrCreatePerson(const std::string& name, const std::optional<std::string>& photoUrl,
                                 const std::optional<std::string>& externalId,
                                 const std::optional<std::string>& externalSource);
  // The whole cast in one transaction: all of it is stored, or none.
  void linkPeopleToMovie(std::int64_t movieId, const std::vector<CastMemberInfo>& castMembers,
                         const std::string& role);
  void linkPeopleToShow(std::int64_t showId, const std::vector<CastMemberInfo>& castMembers, const std::string& role);
  // Billing order: cast_order ascending (missing = 999999), then name.
  std::vector<CastMemberDetail> getCastMembersForMovie(std::int64_t movieId, const std::string& role);
  std::vector<CastMemberDetail> getCastMembersForShow(std::int64_t showId, const std::string& role);
  std::vector<std::string> getCastNamesForMovie(std::int64_t movieId, const std::string& role);
  std::vector<std::string> getCastNamesForShow(std::int64_t showId, const std::string& role);
  void deleteMoviePeople(std::int64_t movieId);
  void deleteShowPeople(std::int64_t showId);
  // Everyone holding a "cast" role in some film or show, ascending.
  std::vector<std::string> getAllCastMembers();
  std::optional<std::string> getPersonPhotoUrl(const std::string& name);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForMovies(const std::vector<std::int64_t>& movieIds,
                                                                           const std::string& role);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForShows(const std::vector<std::int64_t>& showIds,
                                                                          const std::string& role);

 private:
  std::int64_t getOrCreatePerson(Locked, const std::string& name, const std::optional<std::string>& photoUrl,
                                 const std::optional<std::string>& externalId,
                                 const std::optional<std::string>& externalSource);
  void linkPeople(Locked, std::string_view linkSql, std::string_view noun, std::string_view failureText,
                  std::int64_t titleId, const std::vector<CastMemberInfo>& castMembers, const std::string& role);
  void linkPeopleToMovie(Locked, std::int64_t movieId, const std::vector<CastMemberInfo>& castMembers,
                         const std::string& role);
  void linkPeopleToShow(Locked, std::int64_t showId, const std::vector<CastMemberInfo>& castMembers,
                        const std::string& role);
  std::vector<CastMemberDetail> getCastMembersForMovie(Locked, std::int64_t movieId, const std::string& role);
  std::vector<CastMemberDetail> getCastMembersForShow(Locked, std::int64_t showId, const std::string& role);
  std::vector<std::string> getCastNamesForMovie(Locked, std::int64_t movieId, const std::string& role);
  std::vector<std::string> getCastNamesForShow(Locked, std::int64_t showId, const std::string& role);
  void deleteMoviePeople(Locked, std::int64_t movieId);
  void deleteShowPeople(Locked, std::int64_t showId);
  std::vector<std::string> getAllCastMembers(Locked);
  std::optional<std::string> getPersonPhotoUrl(Locked, const std::string& name);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForMovies(Locked,
                                                                           const std::vector<std::int64_t>& movieIds,
                                                                           const std::string& role);
  std::map<std::int64_t, std::vector<std::string>> getPeopleBatchForShows(Locked,
                                                                          const std::vector<std::int64_t>& showIds,
                                                                          const std::string& role);

  // (Facets of the music library, play history, search, details and embeddings go here, each in
  // its own block like those above.)

  // ---- Removal of one file record with the titles it leaves empty (SQLiteDataStore+Removal.cpp) ----
 public:
  // What removeFileRecord deleted besides the file's row.
  struct FileRecordRemoval {
    bool fileRowDeleted = false;                 // the row existed and went
    std::vector<std::int64_t> unlinkedMovieIds;  // every film the file was linked to
    std::vector<std::int64_t> unlinkedEpisodeIds;  // every episode the file was linked to
    std::vector<std::int64_t> deletedMovieIds;   // films left without files, deleted
    std::vector<std::int64_t> deletedEpisodeIds;  // episodes left without files, deleted
    std::vector<std::int64_t> deletedShowIds;    // shows left without episodes, deleted
  };
  // In one transaction: unlinks the file from every film and episode it is linked to, deletes
  // each of those titles that is left without files (with its genres, people, play history and
  // title embedding), the shows left without episodes likewise, and the file's row. All of it
  // happens, or none of it (failure text "Failed to remove file record: "). Never touches a file
  // on disk.
  FileRecordRemoval removeFileRecord(std::int64_t fileId);

 private:
  FileRecordRemoval removeFileRecord(Locked, std::int64_t fileId);
  std::vector<std::int64_t> integerColumn(Locked, std::string_view sql, std::int64_t id);

  // ---- Shared by every facet ------------------------------------------------------------------------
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

  // A statement of the cache, lent for one run: reset (its run ended, bindings cleared) when the
  // lease ends, so no finished query keeps a read snapshot open.
  struct StatementLease {
    explicit StatementLease(SQLiteStatement& leased) : statement(leased) {}
    ~StatementLease();
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    SQLiteStatement& statement;
  };
  // The prepared statement of `sql`, prepared on first use and kept: the hot queries (look-ups by
  // path and id that listings and look-ups run for every entry) are not prepared afresh each time.
  StatementLease cachedStatement(Locked, const std::string& sql);

  mutable std::mutex mutex_;
  std::unique_ptr<SQLiteConnection> connection_;  // guarded by mutex_
  std::unique_ptr<DatabaseMigrator> migrator_;    // guarded by mutex_; uses connection_
  // Finalised before the connection closes (declared after it).
  std::unordered_map<std::string, std::unique_ptr<SQLiteStatement>> statementCache_;  // guarded by mutex_
  AppLogger logger_{"SQLiteDataStore"};

  // =================================================================================================
  // Music, song filter, play history, library search, detail views and embeddings. Kept together
  // at the end of the class; each sub-block names its file.
  // =================================================================================================
 public:
  // ---- Music (SQLiteDataStore+Music.cpp) ----------------------------------------------------------
  Artist createArtist(const Artist& artist);
  std::optional<Artist> getArtist(std::int64_t id);
  // Name compared with COLLATE NOCASE (ASCII letters only fold).
  std::optional<Artist> findArtistByName(const std::string& name);
  Album createAlbum(const Album& album);
  std::optional<Album> getAlbum(std::int64_t id);
  std::optional<Album> findAlbumByArtistAndTitle(std::int64_t artistId, const std::string& title);
  // Throws invalidData for a record without id; writes the current time into updated_at.
  void updateAlbum(const Album& album);
  Song createSong(const Song& song);
  std::optional<Song> getSong(std::int64_t id);
  // Linking a pair that is linked already is harmless.
  void linkSongToFile(std::int64_t songId, std::int64_t fileId);
  std::optional<std::int64_t> getSongIdForFile(std::int64_t fileId);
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
  // One row per client and file; for "music" with an album id, also one row per client and album
  // (the song played last): the album's other rows go in the same transaction as the insert.
  void upsertPlayHistory(const std::string& clientId, const std::string& filePath, const std::string& mediaType,
                         double offsetSeconds, std::optional<std::int64_t> movieId,
                         std::optional<std::int64_t> showId, std::optional<std::int64_t> episodeId,
                         std::optional<std::int64_t> artistId, std::optional<std::int64_t> albumId,
                         std::optional<std::int64_t> songId);
  // Newest first; `limit` is clamped to 1...100. A media type that is given (even "") filters.
  std::vector<PlayHistoryRecord> getPlayHistory(const std::string& clientId,
                                                const std::optional<std::string>& mediaType, std::int64_t limit);
  std::optional<PlayHistoryRecord> getPlayHistoryItem(const std::string& clientId, const std::string& filePath);
  // True when a row was deleted.
  bool deletePlayHistory(const std::string& clientId, const std::string& filePath);
  // True when a row was updated; never inserts.
  bool updatePlaybackOffset(const std::string& clientId, const std::string& filePath, double offsetSeconds);
  // Every client's history of one item: kind "movie", "episode", "show" or "song"; any other kind
  // is logged as a warning and changes nothing.
  void deletePlayHistoryForMedia(const std::string& mediaKind, std::int64_t mediaId);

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

  // ---- Detail views (SQLiteDataStore+Details.cpp) ------------------------------------------------
  std::optional<MovieDetailResult> getMovieDetail(std::int64_t id);
  std::optional<ShowDetailResult> getShowDetail(std::int64_t id);
  std::optional<EpisodeDetailResult> getEpisodeDetail(std::int64_t id);

  // ---- Embeddings (SQLiteDataStore+Embeddings.cpp) -----------------------------------------------
  // One vector per (kind, id), replaced on each store.
  void storeEmbedding(const std::string& mediaType, std::int64_t mediaId, const std::vector<double>& embedding,
                      const std::optional<std::string>& modelVersion);
  std::optional<std::vector<double>> getEmbedding(const std::string& mediaType, std::int64_t mediaId);
  std::unordered_map<std::int64_t, std::vector<double>> getEmbeddingsBatch(const std::string& mediaType,
                                                                           const std::vector<std::int64_t>& mediaIds);
  // The stored vector with the label of the model that made it (absent when no row, or no BLOB).
  struct StoredEmbedding {
    std::vector<double> embedding;
    std::optional<std::string> modelVersion;
  };
  std::optional<StoredEmbedding> getStoredEmbedding(const std::string& mediaType, std::int64_t mediaId);

 private:
  Artist createArtist(Locked, const Artist& artist);
  std::optional<Artist> getArtist(Locked, std::int64_t id);
  std::optional<Artist> findArtistByName(Locked, const std::string& name);
  Album createAlbum(Locked, const Album& album);
  std::optional<Album> getAlbum(Locked, std::int64_t id);
  std::optional<Album> findAlbumByArtistAndTitle(Locked, std::int64_t artistId, const std::string& title);
  void updateAlbum(Locked, const Album& album);
  Song createSong(Locked, const Song& song);
  std::optional<Song> getSong(Locked, std::int64_t id);
  void linkSongToFile(Locked, std::int64_t songId, std::int64_t fileId);
  std::optional<std::int64_t> getSongIdForFile(Locked, std::int64_t fileId);
  MusicSearchResults searchMusic(Locked, const std::string& query, std::int64_t limit);
  std::vector<std::string> getAllMusicGenres(Locked);
  std::vector<Artist> getAllArtists(Locked);
  std::vector<AlbumWithArtist> getAllAlbumsWithArtists(Locked);
  std::optional<AlbumDetailResult> getAlbumDetail(Locked, std::int64_t id);
  std::optional<ArtistDetailResult> getArtistDetail(Locked, std::int64_t id);

  std::vector<ChannelMediaItem> filterSongsForChannel(Locked, const std::vector<std::string>& genres,
                                                      const std::vector<std::int64_t>& artistIds,
                                                      const std::vector<std::int64_t>& albumIds,
                                                      const std::vector<std::int64_t>& songIds,
                                                      const std::vector<std::int64_t>& blacklistSongIds);
  std::vector<ChannelMediaItem> queryGenreArtistFilteredSongs(Locked, const std::vector<std::string>& genres,
                                                              const std::vector<std::int64_t>& artistIds);
  std::vector<ChannelMediaItem> queryAlbumFilteredSongs(Locked, const std::vector<std::int64_t>& albumIds);
  std::vector<ChannelMediaItem> querySongsByIds(Locked, const std::vector<std::int64_t>& songIds);
  std::vector<ChannelMediaItem> queryAllMusic(Locked);

  void upsertPlayHistory(Locked, const std::string& clientId, const std::string& filePath,
                         const std::string& mediaType, double offsetSeconds, std::optional<std::int64_t> movieId,
                         std::optional<std::int64_t> showId, std::optional<std::int64_t> episodeId,
                         std::optional<std::int64_t> artistId, std::optional<std::int64_t> albumId,
                         std::optional<std::int64_t> songId);
  std::vector<PlayHistoryRecord> getPlayHistory(Locked, const std::string& clientId,
                                                const std::optional<std::string>& mediaType, std::int64_t limit);
  std::optional<PlayHistoryRecord> getPlayHistoryItem(Locked, const std::string& clientId,
                                                      const std::string& filePath);
  bool deletePlayHistory(Locked, const std::string& clientId, const std::string& filePath);
  bool updatePlaybackOffset(Locked, const std::string& clientId, const std::string& filePath, double offsetSeconds);
  void deletePlayHistoryForMedia(Locked, const std::string& mediaKind, std::int64_t mediaId);

  LibrarySearchResults searchLibrary(Locked, const std::string& query, std::uint32_t fields, std::int64_t limit);
  // The episode-overview stage: appends to `shows` the shows, not in `excluded`, with an episode
  // whose overview matches `pattern`, at most `limit` of them; `indexed` as indexedRunPattern gives.
  void appendShowsOfEpisodeMatches(Locked, const std::string& pattern, const std::optional<std::string>& indexed,
                                   const std::unordered_set<std::int64_t>& excluded, std::int64_t limit,
                                   std::vector<ShowHit>& shows);
  std::vector<MovieHit> getMoviesByGenre(Locked, const std::string& genreName);
  std::vector<ShowHit> getShowsByGenre(Locked, const std::string& genreName);
  std::vector<MovieHit> getMoviesByActor(Locked, const std::string& actorName);
  std::vector<ShowHit> getShowsByActor(Locked, const std::string& actorName);
  std::vector<SongMatch> getSongsByGenre(Locked, const std::string& genreName);
  std::vector<ArtistByGenre> getArtistsByGenre(Locked, const std::string& genreName);
  std::vector<AlbumByGenre> getAlbumsByGenre(Locked, const std::string& genreName);

  std::optional<MovieDetailResult> getMovieDetail(Locked, std::int64_t id);
  std::optional<ShowDetailResult> getShowDetail(Locked, std::int64_t id);
  std::optional<EpisodeDetailResult> getEpisodeDetail(Locked, std::int64_t id);

  void storeEmbedding(Locked, const std::string& mediaType, std::int64_t mediaId,
                      const std::vector<double>& embedding, const std::optional<std::string>& modelVersion);
  std::optional<std::vector<double>> getEmbedding(Locked, const std::string& mediaType, std::int64_t mediaId);
  std::optional<StoredEmbedding> getStoredEmbedding(Locked, const std::string& mediaType, std::int64_t mediaId);
  std::unordered_map<std::int64_t, std::vector<double>> getEmbeddingsBatch(Locked, const std::string& mediaType,
                                                                           const std::vector<std::int64_t>& mediaIds);
};

}  // namespace marquelle
