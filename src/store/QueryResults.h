#pragma once

// Result shapes of the store's music, search, play-history and detail queries: plain values built
// inside a store operation and handed to the caller by copy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/LibraryRecords.h"

namespace marquelle {

// ---- Music -------------------------------------------------------------------------------------

struct AlbumMatch {
  Album album;
  std::string artistName;
  // A file of the album's first song (by disc, then track) that has one: the album's art source.
  std::optional<std::string> thumbnailPath;

  bool operator==(const AlbumMatch&) const = default;
};

struct SongMatch {
  Song song;
  std::string artistName;
  std::string albumTitle;
  std::optional<std::string> filePath;

  bool operator==(const SongMatch&) const = default;
};

struct MusicSearchResults {
  std::vector<Artist> artists;
  std::vector<AlbumMatch> albums;
  std::vector<SongMatch> songs;
};

struct AlbumWithArtist {
  Album album;
  std::string artistName;

  bool operator==(const AlbumWithArtist&) const = default;
};

struct AlbumSong {
  Song song;
  std::optional<std::string> filePath;

  bool operator==(const AlbumSong&) const = default;
};

struct AlbumDetailResult {
  Album album;
  std::string artistName;
  std::vector<AlbumSong> songs;  // by disc, then track number; once per linked file
};

struct ArtistAlbum {
  Album album;
  std::int64_t trackCount = 0;

  bool operator==(const ArtistAlbum&) const = default;
};

struct ArtistDetailResult {
  Artist artist;
  std::vector<ArtistAlbum> albums;  // by year, then title
};

// ---- Play history ------------------------------------------------------------------------------

// One row of a client's play history with the titles of what it links to.
struct PlayHistoryRecord {
  std::int64_t id = 0;
  std::string filePath;
  std::string mediaType;
  double offsetSeconds = 0;
  Timestamp playedAt{};
  std::optional<std::int64_t> movieID;
  std::optional<std::int64_t> showID;
  std::optional<std::int64_t> episodeID;
  std::optional<std::int64_t> artistID;
  std::optional<std::int64_t> albumID;
  std::optional<std::int64_t> songID;
  // The linked film's, episode's or song's title by media type; else the file's name.
  std::string title;
  std::optional<std::int64_t> year;
  std::string showTitle;
  std::optional<std::int64_t> seasonNumber;
  std::optional<std::int64_t> episodeNumber;
  std::string artistName;
  std::string albumTitle;
  std::string songTitle;

  bool operator==(const PlayHistoryRecord&) const = default;
};

// ---- Library search ----------------------------------------------------------------------------

// Bits of the search field set; other bits are ignored.
namespace search_field {
inline constexpr std::uint32_t kTitle = 1;
inline constexpr std::uint32_t kOverview = 2;
inline constexpr std::uint32_t kGenre = 4;
inline constexpr std::uint32_t kActor = 8;
inline constexpr std::uint32_t kYear = 16;
inline constexpr std::uint32_t kAll = 31;
}  // namespace search_field

struct MovieHit {
  Movie movie;
  std::optional<std::string> thumbnailPath;

  bool operator==(const MovieHit&) const = default;
};

struct ShowHit {
  Show show;
  std::optional<std::string> thumbnailPath;

  bool operator==(const ShowHit&) const = default;
};

struct ActorHit {
  std::string name;
  std::optional<std::string> photoUrl;

  bool operator==(const ActorHit&) const = default;
};

struct LibrarySearchResults {
  std::vector<MovieHit> movies;
  std::vector<ShowHit> shows;
  std::vector<std::string> genres;
  std::vector<ActorHit> actors;
};

struct ArtistByGenre {
  std::int64_t id = 0;
  std::string name;

  bool operator==(const ArtistByGenre&) const = default;
};

struct AlbumByGenre {
  std::int64_t id = 0;
  std::string title;
  std::string artistName;

  bool operator==(const AlbumByGenre&) const = default;
};

// What a genre's music lists: the first 200 songs by title, artists and albums by name.
struct GenreMusic {
  std::vector<SongMatch> songs;
  std::vector<ArtistByGenre> artists;
  std::vector<AlbumByGenre> albums;
};

// ---- Detail views ------------------------------------------------------------------------------

struct MovieDetailResult {
  Movie movie;
  std::vector<std::string> genres;               // by name
  std::vector<CastMemberDetail> castMembers;     // role "cast", in cast order
  std::optional<std::string> filePath;           // one file of the film

  std::vector<std::string> castNames() const;
};

struct SeasonGroup {
  std::int64_t seasonNumber = 0;
  std::vector<Episode> episodes;  // by episode number

  bool operator==(const SeasonGroup&) const = default;
};

struct ShowDetailResult {
  Show show;
  std::vector<std::string> genres;
  std::vector<CastMemberDetail> castMembers;
  std::vector<SeasonGroup> seasons;  // ascending season number

  std::vector<std::string> castNames() const;
};

struct EpisodeDetailResult {
  Episode episode;
  std::optional<std::string> filePath;
};

// ---- Files -------------------------------------------------------------------------------------

// What a folder listing shows of one stored path: the file's first film, episode and song link, and
// what is shown of the linked records.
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

// What removing one file record deleted besides the file's row.
struct FileRecordRemoval {
  bool fileRowDeleted = false;                   // the row existed and went
  std::vector<std::int64_t> unlinkedMovieIds;    // every film the file was linked to
  std::vector<std::int64_t> unlinkedEpisodeIds;  // every episode the file was linked to
  std::vector<std::int64_t> deletedMovieIds;     // films left without files, deleted
  std::vector<std::int64_t> deletedEpisodeIds;   // episodes left without files, deleted
  std::vector<std::int64_t> deletedShowIds;      // shows left without episodes, deleted
  std::vector<std::int64_t> unlinkedSongIds;     // every song the file was linked to
  std::vector<std::int64_t> deletedSongIds;      // songs left without files, deleted
  std::vector<std::int64_t> deletedAlbumIds;     // albums left without songs, deleted
  std::vector<std::int64_t> deletedArtistIds;    // artists left without albums and songs, deleted
};

// How many titles have every file of theirs among a set of file records (and at least one there):
// what removing those records would take with them.
struct TitlesLeftWithoutFiles {
  std::int64_t movies = 0;
  std::int64_t shows = 0;  // every episode of the show so
  std::int64_t songs = 0;
  bool operator==(const TitlesLeftWithoutFiles&) const = default;
};

// What moving the library to a location's new name changed.
struct RootMoveCounts {
  std::int64_t files = 0;             // file records now under a new root name
  std::int64_t historyEntries = 0;    // play history rows now under a new root name
  std::int64_t displacedFiles = 0;    // records left behind at a new path, removed
  std::int64_t displacedHistory = 0;  // history rows left behind at a new path, removed
  bool operator==(const RootMoveCounts&) const = default;
};

// ---- Embeddings --------------------------------------------------------------------------------

// A stored vector with the label of the model that made it.
struct StoredEmbedding {
  std::vector<double> embedding;
  std::optional<std::string> modelVersion;
};

}  // namespace marquelle
