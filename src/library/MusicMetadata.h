#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/GStreamerMetadataExtractor.h"

// What the music path of a scan makes of one audio file: its artist, album, title and numbers
// from the tags, with the folder layout and the file name to fall back on, and the small rules
// around them (genre lists, cover-image kinds, folder images). Pure functions, no logging.
namespace marquelle::music {

// The most a file's tags may make the scanner keep or write: longer texts are cut (at a
// character boundary), larger embedded images are ignored, longer genre lists are cut.
inline constexpr std::size_t kMaxTagTextBytes = 1024;
inline constexpr std::size_t kMaxEmbeddedArtBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxGenresPerSong = 32;

inline constexpr std::string_view kUnknownArtist = "Unknown Artist";
inline constexpr std::string_view kUnknownAlbum = "Unknown Album";

struct InferredMusic {
  std::string artist;
  std::string album;
  std::string title;
  std::optional<std::int64_t> trackNumber;
  std::optional<std::int64_t> discNumber;
  std::optional<double> durationSeconds;
  std::optional<std::string> embeddedArtData;
  std::optional<std::string> genre;
  // True when the file carried an image larger than kMaxEmbeddedArtBytes (left out above).
  bool embeddedArtTooLarge = false;
};

// Combines the tags (absent when they could not be read) with the path: a tag that is present
// and non-empty wins (a blank one counts, it is not trimmed); otherwise the artist is the folder
// two levels above the file and the album the folder that holds it, counted only below the
// location ("Unknown Artist" / "Unknown Album" where there is no such folder); the title and
// track number come from the file name. Disc number, duration, art and genre come from the tags
// alone; a duration that is not a positive finite number of sensible size counts as unknown.
InferredMusic inferMusicMetadata(const std::vector<std::string>& componentsBelowLocation,
                                 const std::optional<MusicTagResult>& tags);

// "Rock; Pop/Soul, " -> Rock, Pop, Soul: cut at ";", "/" and ",", blanks (not line breaks)
// trimmed, empty pieces dropped, order and duplicates kept.
std::vector<std::string> splitGenres(std::string_view genre);

// "png" for data that starts with the PNG signature, else "jpg".
std::string detectImageExtension(std::string_view data);

// The first of cover, folder, album and front (.jpg before .png, names compared without case)
// that exists as a file beside the audio file, with its name as listed; nothing when none does
// or the folder cannot be listed.
std::optional<std::string> findFolderArt(const std::string& audioFilePath);

}  // namespace marquelle::music
