/*
 * Checks how a time within a Blu-ray title becomes a stream file and an offset inside that file.
 * Most tests build titles in memory with clip() and titleOf(), so the mapping runs on exact
 * numbers without a disc. The last one reads a generated disc through BlurayDiscReader and
 * confirms that a mapped path names a real file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "media/BlurayClipTime.h"
#include "support/BlurayFixtures.h"

namespace marquelle {
namespace {

BlurayClipInfo clip(std::string id, double in, double out) {
  BlurayClipInfo info;
  info.clipID = std::move(id);
  info.inTimeSeconds = in;
  info.outTimeSeconds = out;
  return info;
}

BlurayTitleInfo titleOf(std::vector<BlurayClipInfo> clips) {
  BlurayTitleInfo title;
  title.clips = std::move(clips);
  return title;
}

TEST(BlurayClipTime, TitleTimesMapToTheClipThatPlaysThemCountedFromTheClipFilesStart) {
  // In times only shorten a clip; they are not added to the time within it.
  const auto title = titleOf({clip("00001", 100, 700), clip("00002", 50, 950)});
  const std::string stream = "/discs/Film/BDMV/STREAM/";
  struct Case {
    double titleSeconds;
    BlurayClipTime expected;
  };
  // The clips last 700 - 100 = 600 s and 950 - 50 = 900 s, so 600 is already the first moment of
  // the second clip and the title ends at 1500. NaN lies in no clip and gets the same answer as a
  // time past the end.
  const std::vector<Case> cases{
      {0, {stream + "00001.m2ts", 0}},
      {599.5, {stream + "00001.m2ts", 599.5}},
      {600, {stream + "00002.m2ts", 0}},
      {1499.5, {stream + "00002.m2ts", 899.5}},
      {1500, {stream + "00002.m2ts", 899}},  // at or past the end: one second before the last clip's end
      {5000, {stream + "00002.m2ts", 899}},
      {std::numeric_limits<double>::quiet_NaN(), {stream + "00002.m2ts", 899}},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(mapTitleOffsetToClip("/discs/Film", title, seconds), expected) << seconds;
  }
  // One second before the end of a 0.4 s clip would be -0.6, so the offset is held at 0.
  EXPECT_EQ(mapTitleOffsetToClip("/d", titleOf({clip("00003", 0, 0.4)}), 10), (BlurayClipTime{"/d/BDMV/STREAM/00003.m2ts", 0}));
  // With no clip to name, the path is empty and the requested time comes back unchanged.
  EXPECT_EQ(mapTitleOffsetToClip("/d", titleOf({}), 42), (BlurayClipTime{"", 42}));
}

TEST(BlurayClipTime, OnlyFiveAsciiDigitsBecomeAClipPath) {
  EXPECT_TRUE(isSafeBlurayClipID("00000"));
  EXPECT_TRUE(isSafeBlurayClipID("98765"));
  // Several of these are five bytes long, so a length check alone would accept them. The split
  // literal stops the hex escape from swallowing the digits after it, and the explicit length
  // keeps the trailing NUL.
  const std::vector<std::string> unsafeIDs{"",      "0001",  "000011",   "../..", "0000/",
                                           "00a01", "/etc/", "0001\n", "\xd9\xa1" "001", std::string("0000\0", 5)};
  for (const std::string& unsafe : unsafeIDs) {
    EXPECT_FALSE(isSafeBlurayClipID(unsafe)) << ::testing::PrintToString(unsafe);
    // The clip that plays the moment, and the last clip past the end, both refuse to form a path.
    const auto title = titleOf({clip("00001", 0, 10), clip(unsafe, 0, 10)});
    EXPECT_EQ(mapTitleOffsetToClip("/d", title, 15), (BlurayClipTime{"", 15}));
    EXPECT_EQ(mapTitleOffsetToClip("/d", title, 50), (BlurayClipTime{"", 50}));
    // Second 5 lies in the first clip, so a refused ID later in the title does not matter.
    EXPECT_EQ(mapTitleOffsetToClip("/d", title, 5).clipPath, "/d/BDMV/STREAM/00001.m2ts");
  }
}

TEST(BlurayClipTime, TheWantedTitleIsFoundByIndexOrElseTheFirstIsTaken) {
  std::vector<BlurayTitleInfo> titles(3);
  titles[0].index = 2;
  titles[1].index = 0;
  titles[2].index = 4;
  // Index 4 sits at position 2, so a lookup by position would fail here.
  EXPECT_EQ(&chooseBlurayTitle(titles, 4), &titles[2]);
  EXPECT_EQ(&chooseBlurayTitle(titles, 0), &titles[1]);
  EXPECT_EQ(&chooseBlurayTitle(titles, 7), &titles[0]);
}

TEST(BlurayClipTime, TheGeneratedDiscsClipsAreFoundOnDisk) {
  const auto disc = testing::blurayDiscFixture();
  auto reader = BlurayDiscReader::open(disc.string());
  ASSERT_TRUE(reader);
  const auto titles = reader->getTitles(120);
  const auto feature = std::find_if(titles.begin(), titles.end(), [](const auto& t) { return t.playlist == 1; });
  ASSERT_NE(feature, titles.end());
  // The feature plays clip 00001 (64 s) then 00002.
  const auto early = mapTitleOffsetToClip(disc.string(), *feature, 12.8);
  // 70 s less the 64 s of the first clip leaves 6 s in the second.
  const auto late = mapTitleOffsetToClip(disc.string(), *feature, 70);
  EXPECT_EQ(early.clipPath, (disc / "BDMV" / "STREAM" / "00001.m2ts").string());
  EXPECT_NEAR(early.clipOffsetSeconds, 12.8, 0.1);
  EXPECT_EQ(late.clipPath, (disc / "BDMV" / "STREAM" / "00002.m2ts").string());
  EXPECT_NEAR(late.clipOffsetSeconds, 6, 0.1);
  EXPECT_TRUE(std::filesystem::is_regular_file(late.clipPath));
}

}  // namespace
}  // namespace marquelle
