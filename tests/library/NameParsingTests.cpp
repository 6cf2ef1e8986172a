#include <gtest/gtest.h>

#include "library/MediaClassification.h"
#include "library/NameParsing.h"

namespace marquelle {
namespace {

using names::SeasonEpisode;
using names::TitleAndYear;
using names::TrackAndTitle;
constexpr std::nullopt_t none = std::nullopt;

TEST(NameParsing, TitleAndYearOfFolderNames) {
  const struct {
    const char* name;
    TitleAndYear expected;
  } cases[] = {
      {"The Matrix (1999)", {"The Matrix", 1999}},
      {"Movie(2020) ", {"Movie", 2020}},
      {"2001 A Space Odyssey (1968)", {"2001 A Space Odyssey", 1968}},
      {"Alien (1979) (Extended Cut)", {"Alien (1979) (Extended Cut)", none}},
      {"  Heat  ", {"Heat", none}},
      {"Movie (99)", {"Movie (99)", none}},
      {"\tAmélie (2001)\t", {"Amélie", 2001}},
      {"(2004)", {"(2004)", none}},  // the title needs at least one character
      // Digits of another script fit the pattern but make no year: the title still ends before them.
      {"Film (\u0662\u0660\u0662\u0660)", {"Film", none}},
      {"", {"", none}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(names::parseTitleAndYear(test.name), test.expected) << test.name;
  }
}

TEST(NameParsing, SeasonNumberOfFoldersAndNames) {
  const struct {
    const char* name;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"Season 2", 2},
      {"SEASON  10", 10},
      {"Season 100", 10},
      {"S03", 3},
      {"Season01", none},
      {"Specials", none},
      {"Show.Name.S01E02.mkv", 1},
      {"Show S02", 2},
      {"kids3", 3},
      {"s123", 12},
      {"Season\t4", 4},
      {"Season\u00a05", 5},       // a no-break space separates like a space
      {"Season \u3000 6", 6},     // so does an ideographic one
      {"Season\n7", none},        // a line break is no space: the last piece is "season\n7"
      {"Saison 4", none},
      {"", none},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(names::parseSeasonNumber(test.name), test.expected) << test.name;
  }
}

TEST(NameParsing, SeasonAndEpisodeOfFileNames) {
  const struct {
    const char* name;
    SeasonEpisode expected;
  } cases[] = {
      {"Show.Name.S01E02.mkv", {1, 2}},
      {"show.s01e02-03.mkv", {1, 2}},
      {"Show - E07.mkv", {none, 7}},
      {"Show - e07-08.mkv", {none, 7}},
      {"episode 7.mkv", {none, none}},
      {"Show 1x05.mkv", {1, 5}},
      {"Show 1x05-06.mkv", {1, 5}},
      {"Film 1920x1080.mkv", {20, 108}},
      {"show.s2017e01.mkv", {none, none}},
      {"Show - S01E002.mkv", {1, 2}},
      {"SHOW S10E100.MKV", {10, 100}},
      {"The Matrix.mkv", {none, none}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(names::parseSeasonEpisode(test.name), test.expected) << test.name;
  }
}

TEST(NameParsing, TrackNumberAndTitleOfMusicFiles) {
  const struct {
    const char* name;
    TrackAndTitle expected;
  } cases[] = {
      {"01 - Intro.mp3", {1, "Intro"}},
      {"1. Song.flac", {1, "Song"}},
      {"01 Song Name.m4a", {1, "Song Name"}},
      {"Song Name.mp3", {none, "Song Name"}},
      {"1234 Song.mp3", {none, "1234 Song"}},
      {"01.mp3", {none, "01"}},
      {"01 - Mr. Blue Sky.mp3", {1, "Mr. Blue Sky"}},
      {"007 - Theme", {7, "Theme"}},
      {"02 -  .mp3", {2, "-"}},  // the separator form needs a title; the spaced form takes "-"
  };
  for (const auto& test : cases) {
    EXPECT_EQ(names::parseTrackNumberAndTitle(test.name), test.expected) << test.name;
  }
}

TEST(MediaClassificationTest, PathsBelowTheLocation) {
  using Components = std::vector<std::string>;
  const struct {
    Components components;
    std::optional<MediaClassification> expected;
  } cases[] = {
      {{"Movies", "The Matrix (1999)", "The Matrix (1999).mkv"}, MovieClassification{"The Matrix", 1999}},
      {{"Movies", "Heat", "heat.mkv"}, MovieClassification{"Heat", none}},
      {{"TV", "Show Name", "Season 2", "Show.Name.S02E05.mkv"}, EpisodeClassification{"Show Name", 2, 5}},
      // The folder's season wins over the file's.
      {{"TV", "Show Name", "Season 3", "Show.Name.S02E05.mkv"}, EpisodeClassification{"Show Name", 3, 5}},
      // The file name itself satisfies the season rule; the folder before it is the show.
      {{"TV", "Show Name", "Show.Name.S01E02.mkv"}, EpisodeClassification{"Show Name", 1, 2}},
      {{"TV", "Show Name", "Show Name - E07.mkv"}, EpisodeClassification{"Show Name", 1, 7}},
      {{"Show", "Show 1x03.mkv"}, EpisodeClassification{"Show", 1, 3}},
      {{"Show", "Season 2", "Show 2x03.mkv"}, EpisodeClassification{"Show", 2, 3}},
      // A season folder directly in the location has no show folder below the location: the
      // folder holding the file names the show.
      {{"Season 1", "Show - E04.mkv"}, EpisodeClassification{"Season 1", 1, 4}},
      // A season-looking folder without an episode number in the file name stays a film.
      {{"Shows 2", "Film (2004)", "film.mkv"}, MovieClassification{"Film", 2004}},
      // Directly inside the location: the file's own name.
      {{"Heat (1995).mkv"}, MovieClassification{"Heat", 1995}},
      {{"Show - S01E02.mkv"}, none},
      {{}, none},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(determineMediaType(test.components), test.expected) << ::testing::PrintToString(test.components);
  }
}

TEST(MediaClassificationTest, PhotoFolders) {
  EXPECT_TRUE(isInPhotoDirectory("/Photos/2020/x.mp4"));
  EXPECT_TRUE(isInPhotoDirectory("/Media/PICTURES/x.mp4"));
  EXPECT_TRUE(isInPhotoDirectory("/a/Photos Library.photoslibrary/x.mov"));
  EXPECT_FALSE(isInPhotoDirectory("/Media/photographs/x.mp4"));
  EXPECT_FALSE(isInPhotoDirectory("/Media/my photos/x.mp4"));
  EXPECT_FALSE(isInPhotoDirectory(""));
  EXPECT_FALSE(isInPhotoDirectory("///"));
}

}  // namespace
}  // namespace marquelle
