/*
 * Copies the columns of a statement's current row into a record by fixed position. The statement
 * must already stand on a row and nothing here moves it on, so callers loop with step() and decode
 * once per row. Required fields get a fallback through value_or while optional ones stay absent,
 * so a row with gaps still yields a record. The positions are tied to the SELECT lists, so a
 * change to one side must be made on the other too.
 */
#include "store/RowDecoders.h"

namespace marquelle {
namespace {

// For the required timestamps: a default Timestamp counts zero seconds, which is the start of
// 1970.
Timestamp timeOrEpoch(const SQLiteStatement& row, int column) {
  return row.timeColumn(column).value_or(Timestamp{});
}

}  // namespace

Movie movieFromRow(const SQLiteStatement& row) {
  Movie movie;
  movie.id = row.integerColumn(0);
  movie.title = row.textColumn(1).value_or("");
  movie.year = row.integerColumn(2);
  movie.tmdbId = row.textColumn(3);
  movie.omdbId = row.textColumn(4);
  movie.posterUrl = row.textColumn(5);
  movie.backdropUrl = row.textColumn(6);
  movie.rottenTomatoesScore = row.integerColumn(7);
  // Text that matches no rating leaves the field absent, just as NULL does: "PG-13" decodes,
  // "pg-13" does not.
  if (const auto rating = row.textColumn(8)) movie.rating = movieRatingFromText(*rating);
  movie.overview = row.textColumn(9);
  movie.voteAverage = row.realColumn(10);
  movie.runtimeMinutes = row.integerColumn(11);
  // Falls back to 0 rather than kMetadataLookupPending, so a film without a stored version is not
  // taken for one awaiting another look-up.
  movie.metadataVersion = row.integerColumn(12).value_or(0);
  movie.createdAt = timeOrEpoch(row, 13);
  movie.updatedAt = timeOrEpoch(row, 14);
  return movie;
}

Show showFromRow(const SQLiteStatement& row) {
  Show show;
  show.id = row.integerColumn(0);
  show.title = row.textColumn(1).value_or("");
  show.tmdbId = row.textColumn(2);
  show.omdbId = row.textColumn(3);
  show.posterUrl = row.textColumn(4);
  show.backdropUrl = row.textColumn(5);
  // Shows have no year column, so positions differ from a film's: the rating is column 6 here and
  // column 8 there.
  if (const auto rating = row.textColumn(6)) show.rating = tvRatingFromText(*rating);
  show.overview = row.textColumn(7);
  show.voteAverage = row.realColumn(8);
  show.metadataVersion = row.integerColumn(9).value_or(0);
  show.createdAt = timeOrEpoch(row, 10);
  show.updatedAt = timeOrEpoch(row, 11);
  return show;
}

Episode episodeFromRow(const SQLiteStatement& row) {
  Episode episode;
  episode.id = row.integerColumn(0);
  episode.showId = row.integerColumn(1).value_or(0);
  episode.seasonNumber = row.integerColumn(2).value_or(0);
  episode.episodeNumber = row.integerColumn(3).value_or(0);
  episode.title = row.textColumn(4);
  episode.durationSeconds = row.realColumn(5);
  episode.overview = row.textColumn(6);
  episode.createdAt = timeOrEpoch(row, 7);
  episode.updatedAt = timeOrEpoch(row, 8);
  return episode;
}

MediaFile mediaFileFromRow(const SQLiteStatement& row) {
  MediaFile file;
  file.id = row.integerColumn(0);
  file.path = row.textColumn(1).value_or("");
  file.durationSeconds = row.realColumn(2);
  file.fileSizeBytes = row.integerColumn(3);
  // Stays optional, unlike the two times below, so an unknown modification date cannot be confused
  // with the epoch.
  file.fileModificationDate = row.timeColumn(4);
  file.blurayPlaylist = row.integerColumn(5);
  file.createdAt = timeOrEpoch(row, 6);
  file.updatedAt = timeOrEpoch(row, 7);
  return file;
}

// The header has no column list for artists, albums or songs, so their queries have to spell out
// this order themselves.
Artist artistFromRow(const SQLiteStatement& row) {
  Artist artist;
  artist.id = row.integerColumn(0);
  artist.name = row.textColumn(1).value_or("");
  artist.musicbrainzId = row.textColumn(2);
  artist.artUrl = row.textColumn(3);
  artist.createdAt = timeOrEpoch(row, 4);
  artist.updatedAt = timeOrEpoch(row, 5);
  return artist;
}

Album albumFromRow(const SQLiteStatement& row) {
  Album album;
  album.id = row.integerColumn(0);
  album.title = row.textColumn(1).value_or("");
  album.artistId = row.integerColumn(2).value_or(0);
  album.year = row.integerColumn(3);
  album.musicbrainzId = row.textColumn(4);
  album.artUrl = row.textColumn(5);
  album.createdAt = timeOrEpoch(row, 6);
  album.updatedAt = timeOrEpoch(row, 7);
  return album;
}

Song songFromRow(const SQLiteStatement& row) {
  Song song;
  song.id = row.integerColumn(0);
  song.title = row.textColumn(1).value_or("");
  song.albumId = row.integerColumn(2).value_or(0);
  song.artistId = row.integerColumn(3).value_or(0);
  song.trackNumber = row.integerColumn(4);
  song.discNumber = row.integerColumn(5);
  song.durationSeconds = row.realColumn(6);
  song.createdAt = timeOrEpoch(row, 7);
  song.updatedAt = timeOrEpoch(row, 8);
  return song;
}

}  // namespace marquelle
