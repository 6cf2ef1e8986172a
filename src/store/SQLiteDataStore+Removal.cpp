/*
 * Deletes library records that have lost their last file, along with the parents this leaves
 * empty. Removing a file first notes what it was linked to, then cuts the links, and then works
 * upward: movies, episodes and their shows, songs and their albums and artists. Both public
 * removals run inside one AtomicChange and hand their songs to deleteSongs, which relies on that
 * and opens none itself. The ids of what was deleted are gathered in a FileRecordRemoval along the
 * way.
 */
#include <fmt/format.h>

#include <algorithm>

#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

// Reads the first column for one bound id and skips nulls. All rows are collected before
// returning, so callers can loop over the ids and run deletes without a half-read statement.
std::vector<std::int64_t> WriteTransaction::integerColumn(std::string_view sql, std::int64_t id) {
  StatementLease statementLease = cachedStatement(sql);
  SQLiteStatement& statement = statementLease.statement;
  statement.bindAll(id);
  std::vector<std::int64_t> values;
  while (statement.step()) {
    if (const auto value = statement.integerColumn(0)) values.push_back(*value);
  }
  return values;
}

// The unlinked lists name everything the file was attached to, the deleted lists only what had no
// other file. If movie 5 has files 10 and 11, removing 10 reports it as unlinked and keeps it;
// removing 11 afterwards deletes it.
FileRecordRemoval WriteTransaction::removeFileRecord(std::int64_t fileId) {
  FileRecordRemoval removal;
  const auto run = [&](std::string_view sql, auto... values) {
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(values...);
    statement.run();
  };
  const auto count = [&](std::string_view sql, std::int64_t id) {
    const auto values = integerColumn(sql, id);
    return values.empty() ? std::int64_t{0} : values.front();
  };
  try {
    AtomicChange transaction(*this);
    // The links have to be read before the deletes below, since they are the only record of what
    // this file belonged to.
    removal.unlinkedMovieIds =
        integerColumn("SELECT DISTINCT movie_id FROM movie_files WHERE file_id = ? ORDER BY rowid", fileId);
    removal.unlinkedEpisodeIds =
        integerColumn("SELECT DISTINCT episode_id FROM episode_files WHERE file_id = ? ORDER BY rowid", fileId);
    removal.unlinkedSongIds =
        integerColumn("SELECT DISTINCT song_id FROM song_files WHERE file_id = ? ORDER BY rowid", fileId);
    run("DELETE FROM movie_files WHERE file_id = ?", fileId);
    run("DELETE FROM episode_files WHERE file_id = ?", fileId);
    run("DELETE FROM song_files WHERE file_id = ?", fileId);

    for (const auto movieId : removal.unlinkedMovieIds) {
      // This file's links are already gone, so any count above zero comes from another file and
      // the movie stays.
      if (count("SELECT COUNT(*) FROM movie_files WHERE movie_id = ?", movieId) != 0) continue;
      run("DELETE FROM movie_genres WHERE movie_id = ?", movieId);
      run("DELETE FROM movie_people WHERE movie_id = ?", movieId);
      run("DELETE FROM play_history WHERE media_type = 'movie' AND movie_id = ?", movieId);
      run("DELETE FROM media_embeddings WHERE media_type = 'movie' AND media_id = ?", movieId);
      run("DELETE FROM movies WHERE id = ?", movieId);
      removal.deletedMovieIds.push_back(movieId);
    }
    // Shows wait until all episodes are handled. If a file holds the last two episodes of a show,
    // a check after the first would still count the second.
    std::vector<std::int64_t> showsToCheck;
    for (const auto episodeId : removal.unlinkedEpisodeIds) {
      if (count("SELECT COUNT(*) FROM episode_files WHERE episode_id = ?", episodeId) != 0) continue;
      // The show id has to be fetched before the episode row that holds it is deleted.
      const auto show = integerColumn("SELECT show_id FROM episodes WHERE id = ?", episodeId);
      run("DELETE FROM play_history WHERE media_type = 'show' AND episode_id = ?", episodeId);
      run("DELETE FROM episodes WHERE id = ?", episodeId);
      removal.deletedEpisodeIds.push_back(episodeId);
      // The result is empty when show_id is null. A show already noted is not added again, so it
      // is checked and reported once.
      if (!show.empty() && std::find(showsToCheck.begin(), showsToCheck.end(), show.front()) == showsToCheck.end()) {
        showsToCheck.push_back(show.front());
      }
    }
    for (const auto showId : showsToCheck) {
      if (count("SELECT COUNT(*) FROM episodes WHERE show_id = ?", showId) != 0) continue;
      run("DELETE FROM show_genres WHERE show_id = ?", showId);
      run("DELETE FROM show_people WHERE show_id = ?", showId);
      run("DELETE FROM media_embeddings WHERE media_type = 'show' AND media_id = ?", showId);
      run("DELETE FROM shows WHERE id = ?", showId);
      removal.deletedShowIds.push_back(showId);
    }
    std::vector<std::int64_t> songsLeftEmpty;
    for (const auto songId : removal.unlinkedSongIds) {
      if (count("SELECT COUNT(*) FROM song_files WHERE song_id = ?", songId) == 0) songsLeftEmpty.push_back(songId);
    }
    deleteSongs(songsLeftEmpty, removal);
    // The file row goes after the link rows that refer to it.
    run("DELETE FROM files WHERE id = ?", fileId);
    // Read straight after the delete, as any later write would replace the count. False means no
    // row had this id, though leftover links may still have been cleaned up.
    removal.fileRowDeleted = connection().changes() > 0;
    transaction.commit();
  } catch (const std::exception& e) {
    throw queryFailure("Failed to remove file record: ", e);
  }
  // Logged after the commit, so a removal that failed is never reported as done.
  logger_.info(fmt::format("Removed file record {} ({} film(s), {} episode(s), {} show(s), {} song(s), {} album(s), "
                           "{} artist(s) left empty and deleted)",
                           fileId, removal.deletedMovieIds.size(), removal.deletedEpisodeIds.size(),
                           removal.deletedShowIds.size(), removal.deletedSongIds.size(),
                           removal.deletedAlbumIds.size(), removal.deletedArtistIds.size()));
  return removal;
}

// Takes candidate songs and deletes those without a row in song_files; songs that still have a
// file are left alone. The check sits in the same change as the deletes.
FileRecordRemoval WriteTransaction::removeSongsWithoutFiles(const std::vector<std::int64_t>& songIds) {
  FileRecordRemoval removal;
  try {
    AtomicChange transaction(*this);
    std::vector<std::int64_t> unplayable;
    for (const auto songId : songIds) {
      const auto files = integerColumn("SELECT COUNT(*) FROM song_files WHERE song_id = ?", songId);
      if (!files.empty() && files.front() == 0) unplayable.push_back(songId);
    }
    deleteSongs(unplayable, removal);
    transaction.commit();
  } catch (const std::exception& e) {
    throw queryFailure("Failed to remove file record: ", e);
  }
  logger_.info(fmt::format("Removed {} song(s) without files ({} album(s), {} artist(s) left empty and deleted)",
                           removal.deletedSongIds.size(), removal.deletedAlbumIds.size(),
                           removal.deletedArtistIds.size()));
  return removal;
}

// Deletes the given songs without checking for files, so callers must filter them first. It adds
// to the caller's removal and lets exceptions through for the caller to wrap.
void WriteTransaction::deleteSongs(const std::vector<std::int64_t>& songIds, FileRecordRemoval& removal) {
  const auto run = [&](std::string_view sql, std::int64_t id) {
    StatementLease statementLease = cachedStatement(sql);
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(id);
    statement.run();
  };
  const auto isEmpty = [&](std::string_view sql, std::int64_t id) {
    const auto values = integerColumn(sql, id);
    return values.empty() || values.front() == 0;
  };
  const auto addOnce = [](std::vector<std::int64_t>& ids, std::int64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  // Album and artist ids are collected while the song rows still exist and are checked once all
  // songs are gone. With songs 7 and 8 as the last two on album 3, the album is noted once and
  // then found empty.
  std::vector<std::int64_t> albumsToCheck;
  std::vector<std::int64_t> artistsToCheck;
  for (const auto songId : songIds) {
    for (const auto album : integerColumn("SELECT album_id FROM songs WHERE id = ?", songId)) {
      addOnce(albumsToCheck, album);
    }
    for (const auto artist : integerColumn("SELECT artist_id FROM songs WHERE id = ?", songId)) {
      addOnce(artistsToCheck, artist);
    }
    run("DELETE FROM song_files WHERE song_id = ?", songId);
    run("DELETE FROM song_genres WHERE song_id = ?", songId);
    run("DELETE FROM play_history WHERE media_type = 'music' AND song_id = ?", songId);
    run("DELETE FROM songs WHERE id = ?", songId);
    removal.deletedSongIds.push_back(songId);
  }
  for (const auto albumId : albumsToCheck) {
    if (!isEmpty("SELECT COUNT(*) FROM songs WHERE album_id = ?", albumId)) continue;
    // An album's artist can differ from the artists of its songs, so it is added as a candidate
    // too, before the album row disappears.
    for (const auto artist : integerColumn("SELECT artist_id FROM albums WHERE id = ?", albumId)) {
      addOnce(artistsToCheck, artist);
    }
    run("DELETE FROM play_history WHERE media_type = 'music' AND album_id = ?", albumId);
    run("DELETE FROM albums WHERE id = ?", albumId);
    removal.deletedAlbumIds.push_back(albumId);
  }
  // Artists come last because deleting an album may remove what kept its artist. Both counts must
  // be zero: an artist with no album of their own stays while a song still names them.
  for (const auto artistId : artistsToCheck) {
    if (!isEmpty("SELECT COUNT(*) FROM albums WHERE artist_id = ?", artistId) ||
        !isEmpty("SELECT COUNT(*) FROM songs WHERE artist_id = ?", artistId)) {
      continue;
    }
    run("DELETE FROM play_history WHERE media_type = 'music' AND artist_id = ?", artistId);
    run("DELETE FROM artists WHERE id = ?", artistId);
    removal.deletedArtistIds.push_back(artistId);
  }
}

}  // namespace marquelle
