/*
 * Converts rows read from the store into the protobuf messages sent to clients. The small helpers
 * settle the doubtful values first: integers are clamped to 32 bits, durations that make no sense
 * become 0, text is sanitised and virtual paths take their wire form. The result functions apply
 * them to single hits, and the detail functions build whole responses with nested lists in the
 * order the store gave. Absent values mostly turn into 0 or an empty string. The functions keep no
 * state, and only the art callback handed to the album and artist details reaches outside.
 */
#include "handlers/LibraryResults.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/Text.h"
#include "protocol/WirePaths.h"

namespace marquelle::library_results {

namespace {

// Writes every person twice: as a structured entry made by addMember and as a bare name in names.
// Both lists grow in step, so with two empty lists at the start, entry i of one belongs to entry i
// of the other. The callback lets film and show responses, which are different types, share this
// loop.
template <typename Member>
void fillCast(const std::vector<CastMemberDetail>& members, Member&& addMember,
              google::protobuf::RepeatedPtrField<std::string>& names) {
  for (const CastMemberDetail& member : members) {
    CastMember* item = addMember();
    item->set_name(wireText(member.name));
    item->set_photo_url(wireText(member.photoUrl));
    item->set_character(wireText(member.character));
    *names.Add() = item->name();
  }
}

void fillGenres(const std::vector<std::string>& genres, google::protobuf::RepeatedPtrField<std::string>& out) {
  out.Reserve(static_cast<int>(genres.size()));
  for (const std::string& genre : genres) *out.Add() = wireText(genre);
}

}  // namespace

// Clamps instead of casting: 3,000,000,000 becomes 2,147,483,647, where a bare cast would give
// -1,294,967,296.
std::int32_t narrow(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// An absent number goes out as 0, so a client cannot distinguish an unknown year from a stored 0.
std::int32_t narrow(const std::optional<std::int64_t>& value) { return value ? narrow(*value) : 0; }

// NaN, infinities, zero and negative lengths all become 0, which therefore stands for an unknown
// duration.
double seconds(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0 ? *value : 0;
}

std::string wireText(std::string_view value) { return text::sanitizeUtf8(value); }

std::string wireText(const std::optional<std::string>& value) {
  return value ? text::sanitizeUtf8(*value) : std::string();
}

// Paths take wirePath rather than wireText, since a file or folder name need not be valid UTF-8.
std::string pathText(const std::optional<std::string>& virtualPath) {
  return virtualPath ? wirePath(*virtualPath) : std::string();
}

std::string ratingDisplayName(MovieRating rating) {
  return rating == MovieRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}

std::string ratingDisplayName(TVRating rating) {
  return rating == TVRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}

LibraryMovieResult movieResult(const MovieHit& hit) {
  LibraryMovieResult result;
  // A row without an id is sent with id 0, the same value that the album and artist handlers
  // refuse as invalid.
  result.set_id(hit.movie.id.value_or(0));
  result.set_title(wireText(hit.movie.title));
  result.set_year(narrow(hit.movie.year));
  result.set_thumbnail_path(pathText(hit.thumbnailPath));
  return result;
}

LibraryShowResult showResult(const ShowHit& hit) {
  LibraryShowResult result;
  result.set_id(hit.show.id.value_or(0));
  result.set_title(wireText(hit.show.title));
  result.set_thumbnail_path(pathText(hit.thumbnailPath));
  return result;
}

LibraryArtistResult artistResult(const Artist& artist) {
  LibraryArtistResult result;
  result.set_id(artist.id.value_or(0));
  result.set_name(wireText(artist.name));
  return result;
}

LibraryAlbumResult albumResult(const AlbumMatch& match) {
  LibraryAlbumResult result;
  result.set_id(match.album.id.value_or(0));
  result.set_title(wireText(match.album.title));
  result.set_artist_name(wireText(match.artistName));
  result.set_year(narrow(match.album.year));
  result.set_thumbnail_path(pathText(match.thumbnailPath));
  return result;
}

LibrarySongResult songResult(const SongMatch& match) {
  LibrarySongResult result;
  result.set_id(match.song.id.value_or(0));
  result.set_title(wireText(match.song.title));
  result.set_artist_name(wireText(match.artistName));
  result.set_album_title(wireText(match.albumTitle));
  result.set_duration_seconds(seconds(match.song.durationSeconds));
  result.set_file_path(pathText(match.filePath));
  return result;
}

LibraryArtistResult artistResult(const ArtistByGenre& artist) {
  LibraryArtistResult result;
  result.set_id(artist.id);
  result.set_name(wireText(artist.name));
  return result;
}

// Genre rows supply only these three values. Year and thumbnail path keep their defaults, although
// the same message carries both when it comes from a search.
LibraryAlbumResult albumResult(const AlbumByGenre& album) {
  LibraryAlbumResult result;
  result.set_id(album.id);
  result.set_title(wireText(album.title));
  result.set_artist_name(wireText(album.artistName));
  return result;
}

// No id is sent for a person; handleGetActorMediaRequest looks people up by name.
LibraryActorResult actorResult(const ActorHit& hit) {
  LibraryActorResult result;
  result.set_name(wireText(hit.name));
  result.set_photo_url(wireText(hit.photoUrl));
  return result;
}

GetMovieDetailResponse movieDetailResponse(const MovieDetailResult& detail) {
  const Movie& movie = detail.movie;
  GetMovieDetailResponse response;
  response.set_title(wireText(movie.title));
  response.set_year(narrow(movie.year));
  // A film without a stored rating leaves the field empty, while the stored value nr is sent as
  // "Not Rated", so the two stay distinct.
  if (movie.rating) response.set_rating(ratingDisplayName(*movie.rating));
  response.set_rotten_tomatoes_score(narrow(movie.rottenTomatoesScore));
  response.set_overview(wireText(movie.overview));
  response.set_poster_url(wireText(movie.posterUrl));
  response.set_backdrop_url(wireText(movie.backdropUrl));
  fillGenres(detail.genres, *response.mutable_genres());
  fillCast(detail.castMembers, [&] { return response.add_cast_members(); }, *response.mutable_cast());
  response.set_file_path(pathText(detail.filePath));
  return response;
}

GetShowDetailResponse showDetailResponse(const ShowDetailResult& detail) {
  const Show& show = detail.show;
  GetShowDetailResponse response;
  response.set_title(wireText(show.title));
  if (show.rating) response.set_rating(ratingDisplayName(*show.rating));
  response.set_overview(wireText(show.overview));
  response.set_poster_url(wireText(show.posterUrl));
  response.set_backdrop_url(wireText(show.backdropUrl));
  fillGenres(detail.genres, *response.mutable_genres());
  fillCast(detail.castMembers, [&] { return response.add_cast_members(); }, *response.mutable_cast());
  for (const SeasonGroup& group : detail.seasons) {
    ShowSeasonGroup* season = response.add_seasons();
    season->set_season_number(narrow(group.seasonNumber));
    for (const Episode& episode : group.episodes) {
      ShowEpisodeItem* item = season->add_episodes();
      item->set_id(episode.id.value_or(0));
      item->set_episode_number(narrow(episode.episodeNumber));
      item->set_title(wireText(episode.title));
    }
  }
  return response;
}

GetEpisodeDetailResponse episodeDetailResponse(const EpisodeDetailResult& detail) {
  const Episode& episode = detail.episode;
  GetEpisodeDetailResponse response;
  response.set_title(wireText(episode.title));
  response.set_season_number(narrow(episode.seasonNumber));
  response.set_episode_number(narrow(episode.episodeNumber));
  response.set_duration_seconds(seconds(episode.durationSeconds));
  response.set_overview(wireText(episode.overview));
  response.set_file_path(pathText(detail.filePath));
  return response;
}

GetAlbumDetailResponse albumDetailResponse(const AlbumDetailResult& detail, const ArtLocation& artLocation) {
  GetAlbumDetailResponse response;
  response.set_title(wireText(detail.album.title));
  response.set_artist_name(wireText(detail.artistName));
  response.set_year(narrow(detail.album.year));
  // The callback must see the stored value unchanged, because it compares it with real paths on
  // disk; sanitising comes afterwards, on the result.
  response.set_art_url(wireText(artLocation(detail.album.artUrl)));
  for (const AlbumSong& row : detail.songs) {
    AlbumSongItem* item = response.add_songs();
    item->set_id(row.song.id.value_or(0));
    item->set_title(wireText(row.song.title));
    item->set_track_number(narrow(row.song.trackNumber));
    item->set_disc_number(narrow(row.song.discNumber));
    item->set_duration_seconds(seconds(row.song.durationSeconds));
    item->set_file_path(pathText(row.filePath));
  }
  return response;
}

GetArtistDetailResponse artistDetailResponse(const ArtistDetailResult& detail, const ArtLocation& artLocation) {
  GetArtistDetailResponse response;
  response.set_name(wireText(detail.artist.name));
  response.set_art_url(wireText(artLocation(detail.artist.artUrl)));
  for (const ArtistAlbum& row : detail.albums) {
    ArtistAlbumItem* item = response.add_albums();
    item->set_id(row.album.id.value_or(0));
    item->set_title(wireText(row.album.title));
    item->set_year(narrow(row.album.year));
    item->set_track_count(narrow(row.trackCount));
  }
  return response;
}

// The whole label must be a plain decimal number, otherwise the result is 0. "23.976" gives
// 23.976, but "24000/1001" stops at the slash and "25 fps" at the space, so both give 0. The
// finite check is needed because from_chars also accepts "inf" and "nan".
double discFrameRate(const std::string& label) {
  double value = 0;
  const char* end = label.data() + label.size();
  const auto [stop, error] = std::from_chars(label.data(), end, value, std::chars_format::fixed);
  if (label.empty() || error != std::errc() || stop != end || !std::isfinite(value)) return 0;
  return value;
}

// Only the error text is sanitised. The path is set exactly as passed, so the caller must already
// have it in the form meant for the client.
FileMetadataResponse fileMetadataFailure(const std::string& path, std::string_view errorMessage) {
  FileMetadataResponse response;
  response.set_path(path);
  response.set_error_message(text::sanitizeUtf8(errorMessage));
  return response;
}

std::vector<BlurayChapterInfo> addDiscChapters(const BlurayTitleInfo& title, FileMetadataResponse& response) {
  std::vector<BlurayChapterInfo> chapters = title.chapters;
  // Sorting by start time is what makes the next entry usable as a chapter's end below. Being
  // stable, it leaves chapters with equal starts in the disc's order.
  std::stable_sort(chapters.begin(), chapters.end(), [](const BlurayChapterInfo& a, const BlurayChapterInfo& b) {
    return a.startSeconds < b.startSeconds;
  });
  for (std::size_t k = 0; k < chapters.size(); ++k) {
    const BlurayChapterInfo& chapter = chapters[k];
    double duration = chapter.durationSeconds;
    // Written as a negation so that NaN is caught along with zero and negative lengths. With no
    // lengths given, starts at 0, 300 and 750 in a title of 1000 seconds yield 300, 450 and 250.
    // The last is held at 0 if the chapter starts after the title's end.
    if (!(duration > 0)) {
      duration = k + 1 < chapters.size() ? chapters[k + 1].startSeconds - chapter.startSeconds
                                         : std::max(0.0, title.durationSeconds - chapter.startSeconds);
    }
    ChapterInfo* item = response.add_chapters();
    item->set_index(chapter.index);
    item->set_start_seconds(chapter.startSeconds);
    item->set_duration_seconds(duration);
    // The title counts positions after sorting, while index keeps the disc's own number, so the
    // two may differ.
    item->set_title(fmt::format("Chapter {}", k + 1));
  }
  // The returned list has the order of the chapters just added, but still holds the original
  // durations, not the derived ones.
  return chapters;
}

}  // namespace marquelle::library_results
