#include "media/GStreamerNoise.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace marquelle::gstreamer {

namespace {

// "<prefix><track number>"
bool isNumbered(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  text.remove_prefix(prefix.size());
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool isKnownNoise(std::string_view category, GstDebugLevel level, std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLines = {{
      {"basesrc", "pad not activated yet"},
      {"aggregator", "Latency query failed"},
      {"gio_base_sink", "ignored SEGMENT event in time format"},
      {"audioencoder", "Can't copy metadata because input buffer disappeared"},
      {"qtdemux", "unknown QuickTime node type sgpd"},
      {"qtdemux", "unknown QuickTime node type sbgp"},
      {"matroskareadcommon", "Unknown CueTrackPositions subelement 0xf0 - ignoring"},
  }};
  if (level != GST_LEVEL_WARNING) return false;
  for (const auto& [name, line] : kLines) {
    if (category == name && text == line) return true;
  }
  return category == "qtdemux" && isNumbered(text, "failed to find fragment defaults for stream ");
}

}  // namespace marquelle::gstreamer
