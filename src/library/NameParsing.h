#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading titles, years, season, episode and track numbers out of folder and file names. Pure
// functions: no state, no logging, never throw; a name they cannot read gives absent values.
//
// Matching is done with ICU regular expressions on the lower-cased name where the rule is
// case-insensitive ("S01E02" and "s01e02" read alike); titles keep the case they were written in.
namespace marquelle::names {

struct TitleAndYear {
  std::string title;
  std::optional<std::int64_t> year;
  bool operator==(const TitleAndYear&) const = default;
};

struct SeasonEpisode {
  std::optional<std::int64_t> season;
  std::optional<std::int64_t> episode;
  bool operator==(const SeasonEpisode&) const = default;
};

struct TrackAndTitle {
  std::optional<std::int64_t> trackNumber;
  std::string title;
  bool operator==(const TrackAndTitle&) const = default;
};

// "The Matrix (1999)" -> ("The Matrix", 1999). Only a four-digit year in parentheses at the very
// end counts; otherwise the whole name, trimmed, is the title.
TitleAndYear parseTitleAndYear(std::string_view folderName);

// "Season 2", "S03", "Show.Name.S01E02.mkv" -> the season number. Any "s" directly followed by one
// or two digits counts; "season" must be followed by white space before its number.
std::optional<std::int64_t> parseSeasonNumber(std::string_view name);

// "Show.S01E02.mkv" -> (1, 2); "Show - E07.mkv" -> (absent, 7); "Show 1x05.mkv" -> (1, 5). Of a
// multi-episode name ("s01e02-03") only the first episode is returned.
SeasonEpisode parseSeasonEpisode(std::string_view fileName);

// "01 - Intro.mp3" -> (1, "Intro"); "Song Name.mp3" -> (absent, "Song Name").
TrackAndTitle parseTrackNumberAndTitle(std::string_view fileName);

}  // namespace marquelle::names
