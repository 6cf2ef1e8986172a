/*
 * Merges an audio file's tags with its path into one record, field by field, then helps with what
 * surrounds it: splitting genre text, telling image kinds apart and finding a cover beside the
 * file. Text from tags and from the path passes through the same byte limit, so no string field
 * but the image data can exceed it. Nothing is kept between calls, and only the folder search
 * touches the file system.
 */
#include "library/MusicMetadata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <unicode/utf8.h>

#include "library/NameParsing.h"

namespace marquelle::music {
namespace {

// A duration longer than this (about 31 years) is the discoverer's "unknown" value, not a song.
constexpr double kLongestDuration = 1e9;

std::string boundedText(std::string_view value) {
  // Past this test value[kMaxTagTextBytes] exists, so the loop below may look at the first byte
  // that would be dropped. A three-byte character at offsets 1022 to 1024 moves the cut from 1024
  // back to 1022, leaving that character out whole.
  if (value.size() <= kMaxTagTextBytes) return std::string(value);
  // Cut at a character boundary: back off over UTF-8 continuation bytes.
  std::size_t length = kMaxTagTextBytes;
  while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) --length;
  return std::string(value.substr(0, length));
}

// Makes an empty tag absent, so that value_or in inferMusicMetadata falls back to the path for it.
std::optional<std::string> presentText(const std::optional<std::string>& tag) {
  if (!tag || tag->empty()) return std::nullopt;
  return boundedText(*tag);
}

bool isHorizontalBlank(char32_t point) {
  return point == U' ' || point == U'\t' || point == 0xA0 || point == 0x1680 || (point >= 0x2000 && point <= 0x200A) ||
         point == 0x202F || point == 0x205F || point == 0x3000;
}

// Trims horizontal white space (not line breaks) at both ends of UTF-8 text.
std::string trimBlanks(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  const auto length = static_cast<std::int32_t>(piece.size());
  std::int32_t first = -1;
  std::int32_t end = 0;
  for (std::int32_t offset = 0; offset < length;) {
    const std::int32_t start = offset;
    UChar32 point = 0;
    U8_NEXT(bytes, offset, length, point);
    // U8_NEXT gives a negative point for ill-formed bytes; these count as text and are kept.
    if (point >= 0 && isHorizontalBlank(static_cast<char32_t>(point))) continue;
    if (first < 0) first = start;
    // Moves past each non-blank character, so inner blanks stay: " Hip Hop " ends with first 1 and
    // end 8.
    end = offset;
  }
  if (first < 0) return {};
  return std::string(piece.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
}

}  // namespace

InferredMusic inferMusicMetadata(const std::vector<std::string>& components,
                                 const std::optional<MusicTagResult>& tags) {
  const std::string fileName = components.empty() ? std::string() : components.back();
  const auto parsed = names::parseTrackNumberAndTitle(fileName);

  std::string pathArtist(kUnknownArtist);
  std::string pathAlbum(kUnknownAlbum);
  const std::size_t count = components.size();
  // Counting from the end ignores extra levels above: Rock/Artist/Album/song.mp3 has count 4 and
  // takes components 1 and 2. With a single folder only the album is known.
  if (count >= 3) {
    pathArtist = components[count - 3];
    pathAlbum = components[count - 2];
  } else if (count == 2) {
    pathAlbum = components[0];
  }

  InferredMusic music;
  music.artist = presentText(tags ? tags->artist : std::nullopt).value_or(boundedText(pathArtist));
  music.album = presentText(tags ? tags->album : std::nullopt).value_or(boundedText(pathAlbum));
  music.title = presentText(tags ? tags->title : std::nullopt).value_or(boundedText(parsed.title));
  music.trackNumber = parsed.trackNumber;
  if (!tags) return music;

  if (tags->trackNumber) music.trackNumber = *tags->trackNumber;
  if (tags->discNumber) music.discNumber = *tags->discNumber;
  if (tags->durationSeconds && std::isfinite(*tags->durationSeconds) && *tags->durationSeconds > 0 &&
      *tags->durationSeconds <= kLongestDuration) {
    music.durationSeconds = tags->durationSeconds;
  }
  if (tags->embeddedArtData) {
    if (tags->embeddedArtData->size() > kMaxEmbeddedArtBytes) {
      music.embeddedArtTooLarge = true;
    } else {
      music.embeddedArtData = tags->embeddedArtData;
    }
  }
  // Unlike the three names above, an empty genre tag stays present as an empty string; splitGenres
  // makes no names of it.
  if (tags->genre) music.genre = boundedText(*tags->genre);
  return music;
}

std::vector<std::string> splitGenres(std::string_view genre) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The start may equal the size after a trailing separator: for "Rock;" it becomes 5, substr
  // gives an empty piece, which is dropped, and the loop ends.
  while (start <= genre.size()) {
    const auto end = genre.find_first_of(";/,", start);
    const auto piece = genre.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string trimmed = trimBlanks(piece);
    if (!trimmed.empty()) names.push_back(trimmed);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

std::string detectImageExtension(std::string_view data) {
  return data.starts_with(std::string_view("\x89PNG", 4)) ? "png" : "jpg";
}

std::optional<std::string> findFolderArt(const std::string& audioFilePath) {
  static constexpr std::array<std::string_view, 8> kCandidates = {
      "cover.jpg", "cover.png", "folder.jpg", "folder.png", "album.jpg", "album.png", "front.jpg", "front.png"};
  const std::filesystem::path folder = std::filesystem::path(audioFilePath).parent_path();
  std::error_code error;
  std::vector<std::string> listed;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    listed.push_back(entry->path().filename().string());
  }
  // A failure midway also discards the names already read, so a partial listing never decides the
  // cover.
  if (error) return std::nullopt;
  // Searching by candidate rather than by listed name makes the result independent of directory
  // order: COVER.JPG wins over front.png wherever each is listed.
  for (const auto candidate : kCandidates) {
    const auto match = std::find_if(listed.begin(), listed.end(), [&](const std::string& name) {
      // Only names of the candidate's length can match; ASCII folding is enough for them.
      if (name.size() != candidate.size()) return false;
      return std::equal(name.begin(), name.end(), candidate.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      });
    });
    if (match == listed.end()) continue;
    const std::string path = (folder / *match).string();
    // A folder named cover.jpg, or a file that cannot be examined, gives false here, and the next
    // candidate is tried.
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

}  // namespace marquelle::music
