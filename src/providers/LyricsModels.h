#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marquelle {

// The lyrics found for one song, as the lyrics service delivered them. A plain value.
//
// JSON form (the metadata cache's file content): {"syncedLyrics": ..., "plainLyrics": ...,
// "source": ...}; an absent lyric field is left out when writing. Reading takes a missing or null
// lyric field as absent and fails with a DecodingError when "source" is missing or null, or when
// a field holds another JSON type.
struct LyricsResult {
  std::optional<std::string> syncedLyrics;  // LRC text exactly as delivered
  std::optional<std::string> plainLyrics;
  std::string source;  // "lrclib"

  // Whether there is synced text that is not empty.
  bool hasSynced() const { return syncedLyrics && !syncedLyrics->empty(); }

  bool operator==(const LyricsResult&) const = default;
};

void to_json(nlohmann::json& json, const LyricsResult& value);
void from_json(const nlohmann::json& json, LyricsResult& value);

// One timed line of synced lyrics.
struct LRCLine {
  std::int64_t id = 0;  // position in the time-sorted list, from 0
  double time = 0;      // seconds from the start of the song
  std::string text;     // may be empty

  bool operator==(const LRCLine&) const = default;
};

// The timed lines of an LRC text, sorted by time (stably: equal times keep their text order) and
// numbered from 0. A line counts only when, after trimming white space, it starts with a time tag
// "[m:ss.xx]" or "[m:ss.xxx]" (1 to 3 digits of minutes, exactly 2 of seconds, no upper bound on
// them); its text is the rest after the tag and the white space behind it. Only the first tag of
// a line counts. The metadata tags ([ar:], [ti:], [al:], [au:], [length:], [offset:], [re:],
// [ve:], [id:], [by:], in any letter case) are skipped; an offset is never applied. Never fails,
// logs nothing; text without a usable line gives an empty list.
std::vector<LRCLine> parseLRC(std::string_view text);

}  // namespace marquelle
