/*
 * Fills in title, artist, album and duration for a file that a client names. The client's text
 * becomes a virtual path, which is looked up in the library; when that yields no song, the path is
 * mapped to the disk and the file's tags are read. The two sources are not merged: one of them
 * supplies the whole answer. Exceptions from the store or the tag extractor are logged and end as
 * absent values.
 */
#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "handlers/ClientPathText.h"
#include "handlers/LyricsConcern.h"
#include "logging/LogText.h"
#include "media/GStreamerMetadataExtractor.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

ResolvedSongInfo LyricsConcern::resolveSongInfo(const std::string& clientPath) const {
  // The library and the mapper know the file by the virtual path the client's text stands for.
  const std::optional<std::string> filePath = clientVirtualPath(clientPath);
  if (!filePath) return {};
  if (auto fromLibrary = songFromLibrary(*filePath)) return std::move(*fromLibrary);
  return songFromTags(*filePath);
}

// Follows the chain file, file id, song id, song; a gap in it gives nullopt, which sends
// resolveSongInfo on to the tags. A missing artist or album record only leaves that part absent,
// and the tags are not asked for it.
std::optional<ResolvedSongInfo> LyricsConcern::songFromLibrary(const std::string& filePath) const {
  if (!dataStore_) return std::nullopt;
  try {
    const auto file = dataStore_->read().getFile(filePath);
    if (!file || !file->id) return std::nullopt;
    const auto songId = dataStore_->read().getSongIdForFile(*file->id);
    if (!songId) return std::nullopt;
    const auto song = dataStore_->read().getSong(*songId);
    if (!song) return std::nullopt;
    const auto artist = dataStore_->read().getArtist(song->artistId);
    const auto album = dataStore_->read().getAlbum(song->albumId);
    logger_.debug(fmt::format("[LYRICS] Resolved song from DataStore: '{}' by '{}'", logClientText(song->title),
                              artist ? logClientText(artist->name) : std::string("unknown")));
    ResolvedSongInfo info;
    info.title = song->title;
    if (artist) info.artist = artist->name;
    if (album) info.album = album->title;
    info.durationSeconds = song->durationSeconds;
    return info;
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("[LYRICS] DataStore song lookup failed: {}", error.what()));
    return std::nullopt;
  }
}

ResolvedSongInfo LyricsConcern::songFromTags(const std::string& filePath) const {
  const std::optional<std::string> absolute = pathMapper_ ? pathMapper_->virtualToAbsolute(filePath) : std::nullopt;
  if (!absolute || !metadataExtractor_) return {};
  MusicTagResult tags;
  try {
    tags = metadataExtractor_->extractMusicTags(*absolute);
  } catch (const std::exception& error) {
    logger_.warning(fmt::format("[LYRICS] Metadata extraction failed for '{}': {}", logClientText(filePath),
                                error.what()));
    return {};
  }
  // Guards the log line only: tags with just an album or a duration are still returned.
  if (tags.title || tags.artist) {
    logger_.debug(fmt::format("[LYRICS] Resolved song from ID3 tags: '{}' by '{}'",
                              logClientText(tags.title.value_or("")), logClientText(tags.artist.value_or(""))));
  }
  return ResolvedSongInfo{std::move(tags.title), std::move(tags.artist), std::move(tags.album), tags.durationSeconds};
}

}  // namespace marquelle
