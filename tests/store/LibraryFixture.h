/*
 * Extends the store test fixture with helpers that fill a record, write it through store().write()
 * and return the new id. Calls chain from parent to child, since an album needs its artist's id, a
 * song needs both, and an episode needs its show's. The timestamps set here are constants, so
 * repeated runs store the same values.
 */
#pragma once

#include "StoreTestSupport.h"

namespace marquelle::testing {

// A store with shorthands for filling a small music and video library.
class LibraryTest : public StoreTest {
 protected:
  std::int64_t addArtist(const std::string& name) {
    Artist artist;
    artist.name = name;
    artist.createdAt = artist.updatedAt = timestampFromSeconds(1700000003.5);
    // The id is read from the record the store returns; the local one never has its id set.
    return *store().write().createArtist(artist).id;
  }

  std::int64_t addAlbum(std::int64_t artistId, const std::string& title, std::optional<std::int64_t> year = {}) {
    Album album;
    album.title = title;
    album.artistId = artistId;
    album.year = year;
    album.createdAt = album.updatedAt = timestampFromSeconds(1700000004.5);
    return *store().write().createAlbum(album).id;
  }

  // Only builds the record, so a test can alter it before storing it. addSong passes all six
  // arguments, so its own defaults decide what it stores, not the ones here.
  static Song song(std::int64_t albumId, std::int64_t artistId, const std::string& title,
                   std::optional<std::int64_t> track = {}, std::optional<std::int64_t> disc = {},
                   std::optional<double> duration = 200.5) {
    Song s;
    s.title = title;
    s.albumId = albumId;
    s.artistId = artistId;
    s.trackNumber = track;
    s.discNumber = disc;
    s.durationSeconds = duration;
    s.createdAt = s.updatedAt = timestampFromSeconds(1700000005.5);
    return s;
  }

  std::int64_t addSong(std::int64_t albumId, std::int64_t artistId, const std::string& title,
                       std::optional<std::int64_t> track = {}, std::optional<std::int64_t> disc = {},
                       std::optional<double> duration = 200.5) {
    return *store().write().createSong(song(albumId, artistId, title, track, disc, duration)).id;
  }

  std::int64_t addFile(const std::string& path) { return *store().write().createOrGetFile(file(path)).id; }

  // A file at `path` linked to the song.
  std::int64_t addSongFile(std::int64_t songId, const std::string& path) {
    // The file row must exist first, because the link needs its id.
    const auto fileId = addFile(path);
    store().write().linkSongToFile(songId, fileId);
    return fileId;
  }

  std::int64_t addMovie(const std::string& title, std::optional<std::int64_t> year = {},
                        std::optional<std::string> overview = {}) {
    Movie m = movie(title, year);
    // movie() is given only the title and year, so the overview is set afterwards and stays empty
    // when the caller omits it.
    m.overview = std::move(overview);
    return *store().write().createMovie(m).id;
  }

  std::int64_t addShow(const std::string& title, std::optional<std::string> overview = {}) {
    Show s = show(title);
    s.overview = std::move(overview);
    return *store().write().createShow(s).id;
  }

  std::int64_t addEpisode(std::int64_t showId, std::int64_t season, std::int64_t number,
                          std::optional<std::string> title = {}, std::optional<std::string> overview = {}) {
    Episode e = episode(showId, season, number, 1500.0);
    // Title and overview replace whatever episode() put there, so omitting them stores none. The
    // duration is 1500 seconds for each episode added this way.
    e.title = std::move(title);
    e.overview = std::move(overview);
    return *store().write().createEpisode(e).id;
  }
};

}  // namespace marquelle::testing
