#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>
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

// The muxer writes a segment's length as the double it holds; players are shown it to the
// millisecond, and lengths already that short as they are.
TEST(HLSPlaylistExposureTest, SegmentLengthsAreShownToTheMillisecond) {
  struct Case {
    std::string written;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"#EXTINF:1.9839999675750732,", "#EXTINF:1.984,"},
      {"#EXTINF:3.3366666666666664,a title", "#EXTINF:3.337,a title"},
      {"#EXTINF:2.0000000000000004,", "#EXTINF:2.000,"},
      {"#EXTINF:2.0,", "#EXTINF:2.0,"},
      {"#EXTINF:2,", "#EXTINF:2,"},
      {"#EXTINF:10.125,", "#EXTINF:10.125,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string shown = HLSPlaylistExposure::shown("#EXTM3U\n" + c.written + "\nS_00000.ts\n#EXT-X-ENDLIST\n", 6.0);
    EXPECT_NE(shown.find("\n" + c.shown + "\nS_00000.ts\n"), std::string::npos) << shown;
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
  HLSPlaylistExposure exposure([](const std::string&) { return true; }, [&now] { return now; });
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

// A live list never shrinks: a session's first-request time stays while the session lives, however
// many sessions came and went meanwhile, and goes with it.
TEST(HLSPlaylistExposureTest, KeepsEachSessionsFirstRequestExactlyWhileTheSessionLives) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  std::set<std::string> live{"LONG"};
  HLSPlaylistExposure exposure([&live](const std::string& id) { return live.contains(id); }, [&now] { return now; });
  const std::string whole = sinkPlaylist(200);
  EXPECT_EQ(segmentsIn(exposure.serve("LONG", whole)), 3);
  // Far more sessions than the bound start, are played a while and stop.
  for (std::size_t i = 0; i < 3 * HLSPlaylistExposure::kMaxSessions; ++i) {
    const std::string id = fmt::format("S{}", i);
    live.insert(id);
    now += 100ms;
    EXPECT_EQ(segmentsIn(exposure.serve(id, whole)), 3);
    now += 2s;
    EXPECT_EQ(segmentsIn(exposure.serve(id, whole)), 4);
    live.erase(id);
    EXPECT_LE(exposure.keptSessions(), 2u);
  }
  // 768 sessions of 2.1 s: the long one has grown all along.
  const int grown = segmentsIn(exposure.serve("LONG", whole));
  EXPECT_EQ(grown, 200);
  now += 1s;
  EXPECT_EQ(segmentsIn(exposure.serve("LONG", whole)), 200);

  // Many live at once: each keeps its own clock, up to the bound.
  std::vector<std::string> many;
  for (std::size_t i = 1; i < HLSPlaylistExposure::kMaxSessions; ++i) {
    many.push_back(fmt::format("M{}", i));
    live.insert(many.back());
    EXPECT_EQ(segmentsIn(exposure.serve(many.back(), whole)), 3);
  }
  EXPECT_EQ(exposure.keptSessions(), HLSPlaylistExposure::kMaxSessions);
  now += 10s;
  for (const std::string& id : many) ASSERT_EQ(segmentsIn(exposure.serve(id, whole)), 8) << id;
  // One more than the bound (the session limits never allow it) is shown whole; no one forgets.
  live.insert("EXTRA");
  EXPECT_EQ(segmentsIn(exposure.serve("EXTRA", whole)), 200);
  EXPECT_EQ(segmentsIn(exposure.serve(many.front(), whole)), 8);
  // A session that stops gives its place; its time goes with it.
  live.erase("LONG");
  live.insert("NEXT");
  EXPECT_EQ(segmentsIn(exposure.serve("NEXT", whole)), 3);
  EXPECT_EQ(exposure.keptSessions(), HLSPlaylistExposure::kMaxSessions);
}

}  // namespace
}  // namespace marquelle
