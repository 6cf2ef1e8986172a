/*
 * Decides whether one line of GStreamer debug output is to be treated as noise, from its category,
 * level and text alone. A table of exact lines is tried first, then one pattern whose text ends in
 * a varying number. Nothing is kept between calls.
 */
#include "media/GStreamerNoise.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace marquelle::gstreamer {

namespace {

// "<prefix><track number>"
bool isNumbered(std::string_view text, std::string_view prefix) {
  // The size test matters because all_of is true for an empty range, so the bare prefix would
  // otherwise pass as numbered.
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  text.remove_prefix(prefix.size());
  // The cast keeps bytes above 127 from reaching isdigit as negative values, which is undefined.
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool isKnownNoise(std::string_view category, GstDebugLevel level, std::string_view text) {
  struct Line {
    std::string_view category;
    GstDebugLevel level;
    std::string_view text;
  };
  // The count must follow the entries: too small does not compile, too large adds empty entries.
  static constexpr std::array<Line, 19> kLines = {{
      {"basesrc", GST_LEVEL_WARNING, "pad not activated yet"},
      {"aggregator", GST_LEVEL_WARNING, "Latency query failed"},
      {"gio_base_sink", GST_LEVEL_WARNING, "ignored SEGMENT event in time format"},
      {"audioencoder", GST_LEVEL_WARNING, "Can't copy metadata because input buffer disappeared"},
      {"qtdemux", GST_LEVEL_WARNING, "unknown QuickTime node type sgpd"},
      {"qtdemux", GST_LEVEL_WARNING, "unknown QuickTime node type sbgp"},
      {"matroskareadcommon", GST_LEVEL_WARNING, "Unknown CueTrackPositions subelement 0xf0 - ignoring"},
      {"default", GST_LEVEL_ERROR, "Failed to typefind for caps: audio/x-dts"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag NAME"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag AUTH"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag (c) "},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag ANNO"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag COMT"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag MARK"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag INST"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag MIDI"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag AESD"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag APPL"},
      {"aiffparse", GST_LEVEL_WARNING, "Ignoring tag FVER"},
  }};
  for (const Line& line : kLines) {
    // Whole texts are compared, so the trailing space in "Ignoring tag (c) " counts.
    if (level == line.level && category == line.category && text == line.text) return true;
  }
  // The stream number varies, so no table entry can hold this line: "stream 12" matches, "stream
  // 12a" does not.
  return level == GST_LEVEL_WARNING && category == "qtdemux" &&
         isNumbered(text, "failed to find fragment defaults for stream ");
}

}  // namespace marquelle::gstreamer
