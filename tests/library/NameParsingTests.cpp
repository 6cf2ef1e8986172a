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
      // file name names the show, the folder the season.
      {{"Season 2", "Town - E04.mkv"}, EpisodeClassification{"Town", 2, 4}},
      {{"Kids3", "Cartoon - E04.mkv"}, EpisodeClassification{"Cartoon", 3, 4}},
      {{"Season 2", "Show.Name.S02E05.mkv"}, EpisodeClassification{"Show Name", 2, 5}},
      {{"Season 3", "Show.Name.S02E05.mkv"}, EpisodeClassification{"Show Name", 3, 5}},
      // A deeper season folder gives the season when the top folder only looks like one.
      {{"Dexter S1-S8", "Season 5", "Dexter.S05E03.mkv"}, EpisodeClassification{"Dexter", 5, 3}},
      // Nothing before the mark: the folder holding the file names the show, as before.
      {{"Season 2", "E04.mkv"}, EpisodeClassification{"Season 2", 1, 4}},
      // A season-looking folder without an episode number in the file name stays a film.
      {{"Shows 2", "Film (2004)", "film.mkv"}, MovieClassification{"Film", 2004}},
      // Directly inside the location: the file's own name.
      {{"Heat (1995).mkv"}, MovieClassification{"Heat", 1995}},
      // Directly in the location: the show from the file name.
      {{"Show S01E02.mkv"}, EpisodeClassification{"Show", 1, 2}},
      {{"Show - S01E02.mkv"}, EpisodeClassification{"Show", 1, 2}},
      {{"The_Show_-_1x03.mkv"}, EpisodeClassification{"The Show", 1, 3}},
      {{"Town - E04.mkv"}, EpisodeClassification{"Town", 1, 4}},
      {{"S01E02.mkv"}, none},
      {{"Clip.Film.2010.1080p.mkv"}, MovieClassification{"Clip Film", 2010}},
      {{}, none},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(determineMediaType(test.components), test.expected) << ::testing::PrintToString(test.components);
  }
}

TEST(MediaClassificationTest, AFolderOfSeveralTitlesIsNoFilmFolder) {
  using Components = std::vector<std::string>;
  const struct {
    Components components;
    bool severalTitles;
    MovieClassification expected;
  } cases[] = {
      {{"Films", "Clip Film (2010).mkv"}, false, {"Films", none}},
      {{"Films", "Clip Film (2010).mkv"}, true, {"Clip Film", 2010}},
      {{"Films", "Short.Film.2011.720p.mp4"}, true, {"Short Film", 2011}},
      {{"Films", "Other Film - Trailer.mkv"}, true, {"Other Film", none}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(determineMediaType(test.components, test.severalTitles), MediaClassification{test.expected})
        << ::testing::PrintToString(test.components);
  }
}

TEST(MediaClassificationTest, TitlesNamedByTheFilesOfAFolder) {
  using Names = std::vector<std::string>;
  const struct {
    Names names;
    bool several;
  } cases[] = {
      // One film: alone, with its extras, sample and parts, or under release names.
      {{"Heat (1995).mkv"}, false},
      {{"Heat (1995).mkv", "Heat (1995)-trailer.mkv", "sample.mkv", "Heat (1995) - Behind the Scenes.mkv"}, false},
      {{"Heat CD1.avi", "Heat CD2.avi"}, false},
      {{"heat.part1.mkv", "heat.part2.mkv", "Heat.Sample.mkv"}, false},
      {{"Heat.1995.1080p.BluRay.x264.mkv", "Heat.1995.Sample.mkv"}, false},
      {{"Heat.1080p.BluRay.mkv", "Heat.mkv"}, false},
      {{"movie.mkv", "cd2.mkv", "trailer.mkv"}, false},
      // Episodes name no film.
      {{"Show S01E01.mkv", "Show S01E02.mkv"}, false},
      // Several films.
      {{"Clip Film (2010).mkv", "Short Film (2011).mp4"}, true},
      {{"Clip Film.mkv", "Short Film.mp4"}, true},
      {{"Toy Story (1995).mkv", "Toy Story 2 (1999).mkv"}, true},
      {{"Kill Bill Vol 1 (2003).mkv", "Kill Bill Vol 2 (2004).mkv"}, true},
      {{"Heat (1995).mkv", "Heat (1995) - sample.mkv", "Ronin (1998).mkv"}, true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(namesSeveralTitles(test.names), test.several) << ::testing::PrintToString(test.names);
  }
}

TEST(NameParsing, ShowsAndFilmsNamedByTheirFileNames) {
  const struct {
    const char* name;
    std::optional<std::string> show;
  } shows[] = {
      {"Show.Name.S01E02.mkv", "Show Name"}, {"Town - E04.mkv", "Town"},     {"Show_Name_-_S01E02.mkv", "Show Name"},
      {"Mr. Robot S01E02.mkv", "Mr. Robot"},  {"Show (S01E02).mkv", "Show"}, {"S01E02.mkv", none},
      {" - S01E02.mkv", none},                {"Film.mkv", none},
  };
  for (const auto& test : shows) {
    EXPECT_EQ(names::showNameFromFileName(test.name), test.show) << test.name;
  }
  const struct {
    const char* name;
    TitleAndYear film;
  } films[] = {
      {"Clip Film (2010).mkv", {"Clip Film", 2010}},
      {"Clip.Film.2010.1080p.BluRay.mkv", {"Clip Film", 2010}},
      {"Blade.Runner.2049.2017.1080p.mkv", {"Blade Runner 2049", 2017}},
      {"Blade Runner 2049.mkv", {"Blade Runner 2049", none}},
      {"2001 A Space Odyssey (1968).mkv", {"2001 A Space Odyssey", 1968}},
      {"Heat [1995] - CD1.avi", {"Heat", 1995}},
      {"Heat - Part 2.avi", {"Heat", none}},
      {"Heat-trailer.mkv", {"Heat", none}},
      {"The Short.mkv", {"The Short", none}},
      {"Heat-short.mkv", {"Heat", none}},
      {"Amélie.2001.720p.mkv", {"Amélie", 2001}},
      {"sample.mkv", {"", none}},
  };
  for (const auto& test : films) {
    EXPECT_EQ(names::filmTitleFromFileName(test.name), test.film) << test.name;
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
