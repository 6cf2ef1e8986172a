/*
 * Checks the free functions that turn raw numbers, paths and times into the text of the Status
 * screen, and the one that orders its session rows. Most tests run a table of inputs and expected
 * strings, printing the input on a mismatch. The functions hold no state; the exceptions to plain
 * calls are sortSessionRows(), which reorders its argument in place, and the port test, which
 * swaps the process-wide locale for a moment.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ui/StatusRows.h"

namespace marquelle::ui {
namespace {

using namespace statustext;
// A position or duration may be no number at all; the formatters must still return text, without
// converting such a value to an integer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fractions are dropped, not rounded, so 3599.99 stays "59:59" and does not become an hour. Hours
// carry no leading zero. 1e300 is finite but fits no integer type, so it is treated like infinity.
TEST(StatusTextTest, PositionIsWholeSecondsWithHoursFromOneHourOn) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00"},          {59.9, "00:59"},      {425, "07:05"},       {3599.99, "59:59"},
               {3600, "1:00:00"},     {3725, "1:02:05"},    {36000, "10:00:00"},  {kNaN, "00:00"},
               {kInf, "00:00"},       {-kInf, "00:00"},     {1e300, "00:00"}};
  for (const auto& c : cases) EXPECT_EQ(formatPosition(c.seconds), c.text) << c.seconds;
}

// 3725 of 7200 is 51.7 % and shows as 51%; 130 of 120 shows as 108%. Zero or negative durations
// give 0%, as does 1e300/1e-300, whose quotient overflows to infinity although both operands are
// finite.
TEST(StatusTextTest, ProgressIsCutTowardZeroAndNotCapped) {
  const struct {
    double position;
    double duration;
    const char* text;
  } cases[] = {{30, 120, "25%"}, {130, 120, "108%"}, {3725, 7200, "51%"}, {10, 0, "0%"},   {10, -5, "0%"},
               {kNaN, 120, "0%"}, {30, kNaN, "0%"},  {30, kInf, "0%"},    {kInf, 120, "0%"}, {1e300, 1e-300, "0%"}};
  for (const auto& c : cases) EXPECT_EQ(formatProgress(c.position, c.duration), c.text) << c.position << "/" << c.duration;
}

TEST(StatusTextTest, BitrateInKbpsBelowAMegabitAndMbpsFromThere) {
  const struct {
    std::int64_t bits;
    const char* text;
  } cases[] = {{400000, "400 Kbps"}, {1500, "1.5 Kbps"},  {999999, "1000.0 Kbps"}, {1000000, "1 Mbps"},
               {2822400, "2.8 Mbps"}, {6000000, "6 Mbps"}, {0, "0 Kbps"}};
  for (const auto& c : cases) EXPECT_EQ(formatBitrate(c.bits), c.text) << c.bits;
}

TEST(StatusTextTest, CountsPortsAndCodecsArePlainText) {
  EXPECT_EQ(clientCountText(0), "0 clients");
  EXPECT_EQ(clientCountText(1), "1 client");
  EXPECT_EQ(clientCountText(2), "2 clients");
  // A grouping locale must not turn a port into "18,080".
  const std::locale previous = std::locale::global(std::locale(""));
  EXPECT_EQ(portText(18080), "18080");
  EXPECT_EQ(portText(65535), "65535");
  // The global locale belongs to the whole process; left changed, it would affect the tests that
  // run after this one.
  std::locale::global(previous);
  EXPECT_EQ(codecLabel(1), "HEVC");
  EXPECT_EQ(codecLabel(2), "H.264");
  EXPECT_EQ(codecLabel(0), "Unknown");
  EXPECT_EQ(codecLabel(77), "Unknown");
}

// The root is its own name and has no folder, while an item directly below it has "/" as its
// folder, not an empty string.
TEST(StatusTextTest, VirtualPathsSplitIntoFolderAndName) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {{"/Movies/Action/Heat.mkv", "/Movies/Action", "Heat.mkv"},
               {"/Movies", "/", "Movies"},
               {"/", "", "/"},
               {"", "", ""},
               {"/Shows/Season 1/E01.mkv", "/Shows/Season 1", "E01.mkv"}};
  for (const auto& c : cases) {
    const auto [folder, name] = splitVirtualPath(c.path);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(lastPathComponent("/srv/media/film.mkv"), "film.mkv");
  // A trailing slash does not produce an empty name.
  EXPECT_EQ(lastPathComponent("/srv/media/Disc/"), "Disc");
}

TEST(StatusTextTest, SessionRowsSortByDeviceThenFileInNaturalOrder) {
  auto row = [](std::string device, std::string file, std::string id = "") {
    TranscodingSessionRow r;
    r.deviceName = std::move(device);
    r.fileName = std::move(file);
    r.id = std::move(id);
    return r;
  };
  // Comparing character by character would put "Device 10" before "Device 9"; natural order
  // compares the digits as numbers.
  std::vector<TranscodingSessionRow> rows = {row("Living Room", "b.mkv"), row("Living Room", "a.mkv"),
                                             row("Bedroom", "z.mkv"), row("Device 10", "x.mkv"),
                                             row("Device 9", "x.mkv")};
  sortSessionRows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.deviceName + " " + r.fileName);
  EXPECT_EQ(order, (std::vector<std::string>{"Bedroom z.mkv", "Device 9 x.mkv", "Device 10 x.mkv",
                                             "Living Room a.mkv", "Living Room b.mkv"}));

  // Rows that order the same keep the order they were gathered in.
  std::vector<TranscodingSessionRow> ties = {row("TV", "Film.mkv", "first"), row("TV", "film.mkv", "second"),
                                             row("TV", "FILM.mkv", "third")};
  // The names differ only in case and so compare equal. Only a stable sort keeps them as first,
  // second, third; otherwise tied rows could swap places between refreshes.
  sortSessionRows(ties);
  EXPECT_EQ(ties[0].id, "first");
  EXPECT_EQ(ties[1].id, "second");
  EXPECT_EQ(ties[2].id, "third");
}

TEST(StatusTextTest, RelativeTimeIsAbbreviated) {
  using namespace std::chrono;
  // One fixed instant serves as both reference and base, so the spans are exact however slowly the
  // test runs.
  const system_clock::time_point now = system_clock::now();
  EXPECT_EQ(relativeTime(now, now), "now");
  EXPECT_EQ(relativeTime(now - seconds(5), now), "5 sec. ago");
  EXPECT_EQ(relativeTime(now - minutes(3), now), "3 min. ago");
  EXPECT_EQ(relativeTime(now - hours(2), now), "2 hr. ago");
  EXPECT_EQ(relativeTime(now - hours(24), now), "1 day ago");
  EXPECT_EQ(relativeTime(now - hours(72), now), "3 days ago");
  // Longer spans go on to weeks, months and years, as the connection list can stay up that long.
  EXPECT_EQ(relativeTime(now - hours(24 * 6), now), "6 days ago");
  // Units are cut, not rounded: 10 days is 1 week, 29 days 4 weeks, 65 days 2 months and 400 days
  // 1 year.
  EXPECT_EQ(relativeTime(now - hours(24 * 10), now), "1 wk. ago");
  EXPECT_EQ(relativeTime(now - hours(24 * 29), now), "4 wk. ago");
  EXPECT_EQ(relativeTime(now - hours(24 * 65), now), "2 mo. ago");
  EXPECT_EQ(relativeTime(now - hours(24 * 400), now), "1 yr. ago");
  EXPECT_EQ(relativeTime(now + minutes(4), now), "in 4 min.");
}

}  // namespace
}  // namespace marquelle::ui
