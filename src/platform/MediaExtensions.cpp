/*
 * Sorts file extensions into video, audio and image by looking them up in fixed sets. Each check
 * first normalizes its argument to the form the sets use, lower case with a leading dot, so what
 * pathExtension returns can be passed on directly although it has no dot and keeps its case.
 */
#include "platform/MediaExtensions.h"

#include <string>
#include <unordered_set>

#include "platform/Text.h"

namespace marquelle {
namespace {

using ExtensionSet = std::unordered_set<std::string>;

// Function-local statics: built once on first use, thread-safe by the language's guarantee.
const ExtensionSet& videoSet() {
  // Entries must be lower case and start with a dot, or no normalized extension will ever match
  // them.
  static const ExtensionSet set{".mp4", ".m4v", ".mov", ".avi", ".mkv", ".wmv", ".flv",
                                ".webm", ".mpeg", ".mpg", ".3gp", ".ts", ".mts", ".m2ts"};
  return set;
}

const ExtensionSet& audioSet() {
  static const ExtensionSet set{".mp3", ".m4a", ".aac", ".flac", ".wav", ".aiff", ".ogg", ".wma", ".opus", ".alac"};
  return set;
}

const ExtensionSet& imageSet() {
  static const ExtensionSet set{".jpg", ".jpeg", ".png", ".heic", ".heif", ".gif", ".tiff", ".tif", ".webp", ".bmp"};
  return set;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string normalizedFileExtension(std::string_view extension) {
  std::string lowered;
  if (isAscii(extension)) {
    lowered.reserve(extension.size() + 1);
    for (char c : extension) {
      lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  } else {
    lowered = text::toLower(extension);
  }
  // "MP4" and ".mp4" both end up as ".mp4"; an empty extension becomes ".", which is in none of
  // the sets.
  if (!lowered.starts_with('.')) {
    lowered.insert(lowered.begin(), '.');
  }
  return lowered;
}

bool isVideoFileExtension(std::string_view extension) {
  return videoSet().contains(normalizedFileExtension(extension));
}

bool isAudioFileExtension(std::string_view extension) {
  return audioSet().contains(normalizedFileExtension(extension));
}

bool isImageFileExtension(std::string_view extension) {
  return imageSet().contains(normalizedFileExtension(extension));
}

std::string pathExtension(std::string_view path) {
  // Trailing slashes go first, so "/films/Trip.MKV/" gives "MKV"; a lone "/" is kept and gives an
  // empty result.
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  // A dot in first place marks a hidden file: ".profile" has no extension, while "a.tar.gz" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  return std::string(last.substr(dot + 1));
}

}  // namespace marquelle
