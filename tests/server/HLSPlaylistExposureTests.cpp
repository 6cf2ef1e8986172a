#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "server/HLSPlaylistExposure.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// A list as the HLS sink writes it: `count` segments of `seconds` each.
std::string sinkPlaylist(int count, double seconds = 2.0, bool finished = false) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:2\n\n";
  for (int i = 0; i < count; ++i) text += fmt::format("#EXTINF:{},\nS_{:05d}.ts\n", seconds, i);
  if (finished) text += "#EXT-X-ENDLIST\n";
  return text;
}

int segmentsIn(const std::string& text) {
  int count = 0;
  for (std::size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) ++count;
  return count;
}

TEST(HLSPlaylistExposureTest, ShowsTheSegmentsThatEndWithinTheVisibleTime) {
  struct Case {
    std::string name;
    std::string playlist;
    double visibleSeconds;
    int shownSegments;
  };
  const std::vector<Case> cases = {
      {"three segments of six seconds", sinkPlaylist(10), 6.0, 3},
      {"a segment that ends later waits", sinkPlaylist(10), 7.9, 3},
      {"then it shows", sinkPlaylist(10), 8.0, 4},
      {"never fewer than the first", sinkPlaylist(10), 0.0, 1},
      {"no more than there are", sinkPlaylist(2), 60.0, 2},
      {"a finished list is whole", sinkPlaylist(10, 2.0, true), 6.0, 10},
      {"uneven lengths add up", sinkPlaylist(10, 2.005), 6.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = HLSPlaylistExposure::shown(c.playlist, c.visibleSeconds);
    EXPECT_EQ(segmentsIn(shown), c.shownSegments) << shown;
    // The entries shown are the first ones, whole, in order.
    for (int i = 0; i < c.shownSegments; ++i) {
      EXPECT_NE(shown.find(fmt::format(",\nS_{:05d}.ts\n", i)), std::string::npos) << shown;
    }
    EXPECT_EQ(shown.find("#EXT-X-ENDLIST") != std::string::npos, c.playlist.find("#EXT-X-ENDLIST") != std::string::npos);
  }
}

TEST(HLSPlaylistExposureTest, EveryListNamesItsStartAndIsAnEventListUnlessItSaysOtherwise) {
  const std::string shown = HLSPlaylistExposure::shown(sinkPlaylist(1), 6.0);
  EXPECT_EQ(shown.rfind("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n#EXT-X-VERSION:3\n", 0),
            0u)
      << shown;
  EXPECT_EQ(HLSPlaylistExposure::shown("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n", 6.0),
            "#EXTM3U\n#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n#EXT-X-PLAYLIST-TYPE:VOD\n");
  // Shown again, nothing is added twice.
  EXPECT_EQ(HLSPlaylistExposure::shown(shown, 6.0), shown);
}

// Each session's list grows from the moment a player first asks for it, at the speed of playback.
TEST(HLSPlaylistExposureTest, EachSessionGrowsFromItsFirstRequest) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  HLSPlaylistExposure exposure([&now] { return now; });
  const std::string whole = sinkPlaylist(20);
  EXPECT_EQ(segmentsIn(exposure.serve("A", whole)), 3);
  now += 1s;
  EXPECT_EQ(segmentsIn(exposure.serve("A", whole)), 3);
  now += 1s;
  EXPECT_EQ(segmentsIn(exposure.serve("A", whole)), 4);
  // Another session starts its own clock.
  EXPECT_EQ(segmentsIn(exposure.serve("B", whole)), 3);
  now += 20s;
  EXPECT_EQ(segmentsIn(exposure.serve("A", whole)), 14);
  EXPECT_EQ(segmentsIn(exposure.serve("B", whole)), 13);
  EXPECT_EQ(segmentsIn(exposure.serve("A", sinkPlaylist(20, 2.0, true))), 20);
}

TEST(HLSPlaylistExposureTest, ForgetsTheOldestSessionBeyondItsBound) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  HLSPlaylistExposure exposure([&now] { return now; });
  const std::string whole = sinkPlaylist(100);
  exposure.serve("OLDEST", whole);
  for (std::size_t i = 1; i < HLSPlaylistExposure::kMaxSessions; ++i) {
    now += 1ms;
    exposure.serve(fmt::format("S{}", i), whole);
  }
  now += 10s;
  // Still known: it grew with the time since its first request.
  EXPECT_EQ(segmentsIn(exposure.serve("OLDEST", whole)), 8);
  now += 1ms;
  exposure.serve("NEWCOMER", whole);  // one past the bound: the oldest first request goes
  EXPECT_EQ(segmentsIn(exposure.serve("OLDEST", whole)), 3);
}

}  // namespace
}  // namespace marquelle
