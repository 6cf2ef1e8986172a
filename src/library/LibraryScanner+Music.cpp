/*
 * Turns one audio file into an artist, an album and a song, and links the file to the song. Tags
 * come from the read-ahead probe result or from a probe made on the spot, and are combined with
 * the folder names before anything is stored. The records are then made in order of dependence,
 * since an album needs its artist's id and a song needs both. Album art is settled on the way,
 * from the embedded image or from a cover near the file.
 */
#include <filesystem>

#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "library/StoreCalls.h"
#include "platform/AppPaths.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// Text read from a file goes into log lines with its control characters escaped.
std::string logged(std::string_view value) { return text::escapeControlCharacters(value); }

}  // namespace

// The two paths have different uses: the absolute one is probed and recorded, the virtual one
// supplies the folder names to fall back on.
void LibraryScanner::processAudioFile(ScanRun& run, const std::string& absolutePath, const std::string& virtualPath) {
  processMusicFile(absolutePath, inferMusicMetadata(run, absolutePath, virtualPath));
}

// A failed tag read is not fatal. It is logged, and the inference runs with no tags, leaving the
// folders and the file name to supply the values.
music::InferredMusic LibraryScanner::inferMusicMetadata(ScanRun& run, const std::string& absolutePath,
                                                        const std::string& virtualPath) {
  std::optional<MusicTagResult> tags;
  std::optional<std::string> failure;
  // The path must match, so that another file's outcome is never used for this one. An outcome
  // with neither tags nor a failure says nothing about tags, and the file is then probed here.
  if (run.probed && run.probed->path == absolutePath && (run.probed->tags || run.probed->failure)) {
    // Read ahead by the probe threads.
    tags = std::move(run.probed->tags);
    failure = std::move(run.probed->failure);
    // The tags have been moved out, so what is left must not be read a second time.
    run.probed.reset();
  } else if (dependencies_.probe) {
    try {
      tags = dependencies_.probe->musicTags(absolutePath);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (failure) logger_.warning(fmt::format("Failed to extract music tags for {}: {}", logged(absolutePath), *failure));
  // The folder fall-backs read only the folders inside the file's location.
  auto inferred = music::inferMusicMetadata(componentsBelowLocation(virtualPath), tags);
  // Only the picture is given up; the song is indexed as usual.
  if (inferred.embeddedArtTooLarge) {
    logger_.warning(fmt::format("Ignoring embedded album art larger than {} bytes in: {}",
                                music::kMaxEmbeddedArtBytes, logged(absolutePath)));
  }
  return inferred;
}

// Each step needs the id from the step before it, so a failure returns at once. Artists and albums
// made by then stay in the store, and the next attempt finds them by name instead of creating them
// again.
void LibraryScanner::processMusicFile(const std::string& absolutePath, const music::InferredMusic& music) {
  logger_.info(fmt::format("Processing music: {} - {} - {}", logged(music.artist), logged(music.album),
                           logged(music.title)));
  SQLiteDataStore& store = *dependencies_.store;

  MediaFile file;
  try {
    file = createOrUpdateFile(absolutePath, music.durationSeconds);
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("Failed to create file record for: {}", logged(absolutePath)));
    stopIfStorageFailed(failure);
    return;
  }
  // A file already linked to a song keeps it: a record without a duration is not counted as
  // indexed, so its file comes back on every scan and must not gain a further song each time.
  if (file.id) {
    // Tested only after the file record was updated, so a file that already has a song can still
    // gain a missing duration before the method returns.
    if (const auto songId = lookUpOrNothing([&] { return store.read().getSongIdForFile(*file.id); })) {
      logger_.debug(fmt::format("File already linked to song id={}: {}", *songId, logged(absolutePath)));
      return;
    }
  }

  std::optional<Artist> artist = lookUpOrNothing([&] { return store.read().findArtistByName(music.artist); });
  if (!artist) {
    Artist record;
    record.name = music.artist;
    record.createdAt = record.updatedAt = timestampNow();
    try {
      artist = store.write().createArtist(record);
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Failed to create artist record for: {}", logged(music.artist)));
      stopIfStorageFailed(failure);
      return;
    }
  }
  // Without an id neither the album search nor the new records could refer to the artist.
  if (!artist->id) {
    logger_.error(fmt::format("Artist missing ID: {}", logged(music.artist)));
    return;
  }

  // Searched within the artist, so "Greatest Hits" by two artists becomes two albums.
  std::optional<Album> album =
      lookUpOrNothing([&] { return store.read().findAlbumByArtistAndTitle(*artist->id, music.album); });
  if (!album) {
    Album record;
    record.title = music.album;
    record.artistId = *artist->id;
    record.createdAt = record.updatedAt = timestampNow();
    try {
      album = store.write().createAlbum(record);
    } catch (const std::exception& failure) {
      logger_.error(fmt::format("Failed to create album record for: {}", logged(music.album)));
      stopIfStorageFailed(failure);
      return;
    }
  }
  if (!album->id) {
    logger_.error(fmt::format("Album missing ID: {}", logged(music.album)));
    return;
  }

  // An album's art is decided once; an empty art URL counts as decided too.
  if (!album->artUrl) resolveAlbumArt(*album, music.embeddedArtData, absolutePath);

  // No song is searched for by title: two different files with the same tags each ask for a song
  // of their own. Only the link tested above keeps one file from gaining a second.
  Song song;
  song.title = music.title;
  song.albumId = *album->id;
  song.artistId = *artist->id;
  song.trackNumber = music.trackNumber;
  song.discNumber = music.discNumber;
  song.durationSeconds = music.durationSeconds;
  song.createdAt = song.updatedAt = timestampNow();
  Song created;
  try {
    created = store.write().createSong(song);
  } catch (const std::exception& failure) {
    logger_.error(fmt::format("Failed to create song record for: {}", logged(music.title)));
    stopIfStorageFailed(failure);
    return;
  }
  if (!created.id) return;

  // This link is what getSongIdForFile finds at the next scan, and so what stops the file from
  // being given another song.
  if (file.id) {
    passOverStoreFailure([&] { store.write().linkSongToFile(*created.id, *file.id); });
    logger_.info(fmt::format("Linked file to song: {} - {}", logged(music.artist), logged(music.title)));
  }

  // One tag may name several genres. The list is cut to its first kMaxGenresPerSong entries, and
  // it is tested again after the split because a tag that isn't empty may still yield no genre.
  if (music.genre && !music.genre->empty()) {
    auto genres = music::splitGenres(*music.genre);
    if (genres.size() > music::kMaxGenresPerSong) genres.resize(music::kMaxGenresPerSong);
    if (!genres.empty()) {
      passOverStoreFailure([&] { store.write().linkGenresToSong(*created.id, genres); });
      logger_.info(fmt::format("Linked {} genre(s) to song: {}", genres.size(), logged(music.title)));
    }
  }
}

// When no image is found the art stays undecided, so the album's next new song tries again. The
// caller's album object is not changed; later songs see the art because they read the album from
// the store.
void LibraryScanner::resolveAlbumArt(const Album& album, const std::optional<std::string>& embeddedArtData,
                                     const std::string& audioFilePath) {
  std::optional<std::string> path;
  if (embeddedArtData) path = saveEmbeddedArt(*embeddedArtData, album.id);
  // Also the way out when an embedded image exists but could not be saved.
  if (!path) path = music::findFolderArt(audioFilePath);
  if (!path) return;

  // Copied whole so that updateAlbum receives the other fields unchanged along with the new art.
  Album updated = album;
  updated.artUrl = *path;
  try {
    dependencies_.store->write().updateAlbum(updated);
    logger_.info(fmt::format("Set album art for '{}': {}", logged(album.title), logged(*path)));
  } catch (const std::exception& failure) {
    // Failing to record a cover does not hold up the song: the caller goes on to create it.
    logger_.warning(fmt::format("Failed to update album art for '{}': {}", logged(album.title), failure.what()));
  }
}

// Returns the path of the saved image. A missing album id, or a failure to make the folder or
// write the file, gives nothing, which sends the caller on to the folder's cover.
std::optional<std::string> LibraryScanner::saveEmbeddedArt(const std::string& data,
                                                           std::optional<std::int64_t> albumId) {
  if (!albumId) return std::nullopt;
  std::filesystem::path folder;
  try {
    folder = AppPaths::ensureDirectory(AppPaths::applicationSupportDirectory() / "AlbumArt");
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to create album art cache directory: {}", failure.what()));
    return std::nullopt;
  }
  // Named by album id, so two albums with the same title don't share a file. The extension is
  // judged from the image bytes: a PNG for album 42 becomes "album_42.png".
  const auto file = folder / fmt::format("album_{}.{}", *albumId, music::detectImageExtension(data));
  try {
    // Written to a private temporary file and renamed over any earlier one (mode 0600).
    writeFileAtomically(file, data);
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to save embedded album art: {}", failure.what()));
    return std::nullopt;
  }
  return file.string();
}

}  // namespace marquelle
