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

// The part of a file name before the episode mark that parseSeasonEpisode reads, as written
// ("Show.Name.S01E02.mkv" -> "Show.Name."); absent when the name has no mark.
std::optional<std::string> textBeforeEpisodeMark(std::string_view fileName);

// The show a video file's own name gives: the text before its episode mark, with dots and
// underscores between words read as spaces and separators (" - ", dots, underscores, brackets
// left open) trimmed from its ends: "Show.Name.S01E02.mkv" -> "Show Name", "Town - E04.mkv" ->
// "Town". Absent when the name has no mark or nothing is left before it.
std::optional<std::string> showNameFromFileName(std::string_view fileName);

// The film a video file's own name gives, for a film named by its file rather than its folder:
// the name without its extension, dots and underscores between words read as spaces. A year in
// parentheses or brackets ends the title ("Clip Film (2010) - 1080p.mkv" -> "Clip Film", 2010),
// and so does a year followed by further words ("Clip.Film.2010.1080p.mkv"); a year that ends
// the name stays part of it ("Blade Runner 2049.mkv"). Part and extra marks at the end ("CD1",
// "Part 2", " - Trailer", "-sample") are not part of the title. The title is empty when the name
// is nothing but such a mark ("sample.mkv", "CD2.avi").
TitleAndYear filmTitleFromFileName(std::string_view fileName);

// "01 - Intro.mp3" -> (1, "Intro"); "Song Name.mp3" -> (absent, "Song Name").
TrackAndTitle parseTrackNumberAndTitle(std::string_view fileName);

}  // namespace marquelle::names
