#pragma once

// Internal to the store: turn the current row of a statement into a library record. Each reads
// its record's columns by position from column 0, in the record's field order; a query may select
// further columns after them, which the decoder ignores. A NULL or a value of another storage
// class reads as absent (optional fields), 0 (required integers), "" (required texts) or the
// 1970 epoch (createdAt/updatedAt). Ratings take only their exact text.

#include "store/LibraryRecords.h"
#include "store/SQLiteStatement.h"

namespace marquelle {

Movie movieFromRow(const SQLiteStatement& row);
Show showFromRow(const SQLiteStatement& row);
Episode episodeFromRow(const SQLiteStatement& row);
MediaFile mediaFileFromRow(const SQLiteStatement& row);
Artist artistFromRow(const SQLiteStatement& row);
Album albumFromRow(const SQLiteStatement& row);
Song songFromRow(const SQLiteStatement& row);

// Column lists in decoder order, for the facets' SELECTs (unprefixed).
inline constexpr std::string_view kMovieColumns =
    "id, title, year, tmdb_id, omdb_id, poster_url, backdrop_url, rotten_tomatoes_score, rating, overview, "
    "vote_average, runtime_minutes, metadata_version, created_at, updated_at";
inline constexpr std::string_view kShowColumns =
    "id, title, tmdb_id, omdb_id, poster_url, backdrop_url, rating, overview, vote_average, metadata_version, "
    "created_at, updated_at";
inline constexpr std::string_view kEpisodeColumns =
    "id, show_id, season_number, episode_number, title, duration_seconds, overview, created_at, updated_at";
inline constexpr std::string_view kMediaFileColumns =
    "id, path, duration_seconds, file_size_bytes, file_modification_date, bluray_playlist, created_at, updated_at";

}  // namespace marquelle
