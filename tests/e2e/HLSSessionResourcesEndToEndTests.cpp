// A server that plays HLS for months: every session gives back what it took (its pipeline, the
// pipeline's bus, the segment it was writing, the player's connection), so one session after
// another leaves the process's descriptors and memory where they were.
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HLSSessionCycle.h"

namespace marquelle {
namespace {

using testing::HLSSessionCycle;

// A leaked session keeps 3 descriptors (its pipeline's bus and the segment it was writing) and
// most of a megabyte. 30 sessions here, so the suite stays quick; bench/hls/hls_session_resources
// runs 500.
TEST(HLSSessionResourcesEndToEndTest, SessionsOneAfterAnotherLeaveDescriptorsAndMemoryWhereTheyBegan) {
  HLSSessionCycle cycle;
  // The first sessions load the media libraries and fill the pools: that is not a leak.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cycle.playOne().error, "");
  ASSERT_TRUE(cycle.awaitNoSessions());
  const int descriptorsBefore = HLSSessionCycle::steadyDescriptors();
  const double memoryBefore = HLSSessionCycle::residentMiB();

  constexpr int kSessions = 30;
  for (int i = 0; i < kSessions; ++i) ASSERT_EQ(cycle.playOne().error, "") << "session " << i;
  EXPECT_TRUE(cycle.awaitNoSessions());
  const int descriptorsAfter = HLSSessionCycle::descriptorsSettledAtMost(descriptorsBefore);
  EXPECT_LE(descriptorsAfter, descriptorsBefore);
  const double grown = HLSSessionCycle::residentMiB() - memoryBefore;
  // A leak of 0.85 MiB a session would be 25 MiB here. The first hundred sessions still fill the
  // allocator's arenas and the media libraries' caches (about 0.2 MiB a session, flat after that:
  // see the benchmark), so the bound is 0.5 MiB a session.
  EXPECT_LT(grown, 0.5 * kSessions);
  std::printf("%d HLS sessions: %d descriptors before, %d after; resident %.1f MiB before, %+.1f MiB after\n",
              kSessions, descriptorsBefore, descriptorsAfter, memoryBefore, grown);
}

}  // namespace
}  // namespace marquelle
