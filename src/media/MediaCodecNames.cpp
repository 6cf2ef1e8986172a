/*
 * Turns GStreamer caps text, and for containers also a file name, into short names by plain text
 * matching. codecNameFromCaps does the central work: it cuts out the media type, tries an exact
 * table, reads version fields for the MPEG and DivX families, and otherwise builds a name from the
 * type itself. The detection functions sit on top of it and replace only a bare "mpeg" result.
 * Container naming tries the caps first and the path's extension second. Nothing is kept between
 * calls but the constant table.
 */
#include "media/MediaCodecNames.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

namespace marquelle {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string lowercase(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// The last non-empty piece of `text` split at `separator` (the text itself when there is none).
std::string lastPiece(const std::string& text, char separator) {
  std::string last;
  std::size_t begin = 0;
  // Runs once more when begin equals the text's size, which adds nothing; a separator at the end
  // therefore leaves the piece before it as the result.
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(separator, begin), text.size());
    if (end > begin) last = text.substr(begin, end - begin);
    begin = end + 1;
  }
  return last.empty() ? text : last;
}

// A caps field "name=(int)N" or "name=N".
bool hasIntField(std::string_view caps, std::string_view name, int value) {
  // Only a single fixed value matches. A list such as "mpegversion=(int){ 2, 4 }" has neither form
  // and counts as if the field were absent.
  const std::string typed = std::string(name) + "=(int)" + std::to_string(value);
  const std::string plain = std::string(name) + "=" + std::to_string(value);
  return contains(caps, typed) || contains(caps, plain);
}

}  // namespace

std::string mediaTypeOfCaps(std::string_view caps) {
  // Either character ends the type, not just the pair: "video/mpeg, mpegversion=(int)2" gives
  // "video/mpeg".
  const auto end = caps.find_first_of(", ");
  return std::string(end == std::string_view::npos ? caps : caps.substr(0, end));
}

std::string codecNameFromCaps(std::string_view caps) {
  static const std::map<std::string, std::string, std::less<>> kTable{
      {"video/x-h264", "h264"},       {"video/x-h265", "hevc"},         {"video/x-xvid", "mpeg4"},
      {"video/x-vp8", "vp8"},         {"video/x-vp9", "vp9"},           {"video/x-av1", "av1"},
      {"video/x-theora", "theora"},   {"video/x-raw", "raw"},           {"video/x-flash-video", "flv1"},
      {"video/x-vp6-flash", "vp6f"},
      {"video/x-vp6-alpha", "vp6a"},  {"video/x-vc1", "vc1"},           {"audio/x-aac", "aac"},
      {"audio/x-ac3", "ac3"},         {"audio/x-eac3", "eac3"},         {"audio/x-dts", "dts"},
      {"audio/x-true-hd", "truehd"},  {"audio/x-flac", "flac"},         {"audio/x-vorbis", "vorbis"},
      {"audio/x-opus", "opus"},       {"audio/x-wav", "wav"},           {"audio/x-raw", "pcm"},
      {"text/x-raw", "text"},         {"application/x-ass", "ass"},     {"application/x-ssa", "ssa"},
      {"subpicture/x-dvd", "dvdsub"}, {"subpicture/x-pgs", "pgs"}};
  const std::string mediaType = mediaTypeOfCaps(caps);
  if (auto hit = kTable.find(mediaType); hit != kTable.end()) return hit->second;
  // DivX 3 is Microsoft's MPEG-4 v3 with another tag; DivX 4 and 5 are MPEG-4 Visual.
  if (mediaType == "video/x-divx") return hasIntField(caps, "divxversion", 3) ? "msmpeg4v3" : "mpeg4";
  if (mediaType == "video/x-msmpeg") {
    if (hasIntField(caps, "msmpegversion", 41)) return "msmpeg4v1";
    if (hasIntField(caps, "msmpegversion", 42)) return "msmpeg4v2";
    // Any other version, or none at all, counts as version 3.
    return "msmpeg4v3";
  }
  if (mediaType == "video/mpeg") {
    if (hasIntField(caps, "mpegversion", 4)) return "mpeg4";
    if (hasIntField(caps, "mpegversion", 2)) return "mpeg2";
    if (hasIntField(caps, "mpegversion", 1)) return "mpeg1";
    // This bare name is what isUnversionedMpegVideo and detectedVideoCodecName look for, so
    // changing it here means changing it there.
    return "mpeg";
  }
  if (mediaType == "audio/mpeg") {
    if (hasIntField(caps, "mpegversion", 4) || hasIntField(caps, "mpegversion", 2)) return "aac";
    if (hasIntField(caps, "mpegversion", 1)) {
      if (hasIntField(caps, "layer", 1)) return "mp1";
      if (hasIntField(caps, "layer", 2)) return "mp2";
      return "mp3";
    }
    return "mpeg";
  }
  // Names for types outside the table: "video/x-wmv" gives "wmv" and "image/jpeg" gives "jpeg".
  // The DTS test must come first, since "audio/x-dts-hd" would otherwise be cut to "hd". Empty
  // caps end up here too and give an empty name.
  const std::string subtype = lastPiece(mediaType, '/');
  if (contains(lowercase(subtype), "dts")) return "dts";
  if (contains(mediaType, "/x-")) return lastPiece(mediaType, '-');
  return subtype;
}

bool isUnversionedMpegVideo(std::string_view caps) {
  // The media type is compared as well because "audio/mpeg" without a version is also named
  // "mpeg".
  return mediaTypeOfCaps(caps) == "video/mpeg" && codecNameFromCaps(caps) == "mpeg";
}

std::string detectedVideoCodecName(std::string_view caps) {
  std::string name = codecNameFromCaps(caps);
  return name == "mpeg" && mediaTypeOfCaps(caps) == "video/mpeg" ? "mpeg2" : name;
}

std::string detectedAudioCodecName(std::string_view caps) {
  std::string name = codecNameFromCaps(caps);
  return name == "mpeg" && mediaTypeOfCaps(caps) == "audio/mpeg" ? "aac" : name;
}

std::optional<std::string> containerFormatFromCaps(std::string_view containerCaps) {
  if (containerCaps.empty()) return std::nullopt;
  if (contains(containerCaps, "video/x-matroska") || contains(containerCaps, "video/x-webm")) return "matroska";
  if (contains(containerCaps, "video/mpeg") && contains(containerCaps, "systemstream=true")) return "mpeg-ps";
  if (contains(containerCaps, "video/mpegts")) return "mpeg-ts";
  // Tags wrapped around the file hide the real container. "auto" is still an answer, so
  // containerFormatFrom returns it and does not go on to the extension.
  if (contains(containerCaps, "application/x-id3") || contains(containerCaps, "application/x-apetag")) return "auto";
  return std::nullopt;
}

std::string fileExtension(std::string_view path) {
  // Only the last suffix counts: "Movie.MKV" gives "mkv" and "a.tar.gz" gives "gz". A name that is
  // nothing but a leading dot and letters, such as ".mkv", has no extension.
  std::string extension = lowercase(std::filesystem::path(std::string(path)).extension().string());
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  return extension;
}

std::string containerFormatFrom(std::string_view containerCaps, std::string_view path) {
  if (auto kind = containerFormatFromCaps(containerCaps)) return *kind;
  const std::string extension = fileExtension(path);
  if (extension == "mkv" || extension == "webm" || extension == "mka") return "matroska";
  if (extension == "mpg" || extension == "mpeg" || extension == "vob" || extension == "m2p") return "mpeg-ps";
  if (extension == "ts" || extension == "m2ts" || extension == "mts") return "mpeg-ts";
  if (extension == "mp4" || extension == "m4v" || extension == "mov") return "mp4";
  if (extension == "avi") return "avi";
  return "auto";
}

}  // namespace marquelle
