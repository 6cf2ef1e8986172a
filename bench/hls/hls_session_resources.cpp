// What HLS sessions leave behind over a long run: the composed server plays 500 HLS sessions of a
// one-second film one after another (start, the playlist and first segment fetched by a player on
// one connection, stop), and reports the process's open descriptors and resident memory (after
// malloc_trim) after a warm-up of 4 sessions and after every 100 more, with the time a session
// took. `load1` is the machine's one-minute load when the run began.
//
//   build/bench/hls/bench_hls_session_resources [sessions]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "HLSSessionCycle.h"
#include "media/GStreamerInitializer.h"
#include "BenchArguments.h"
#include "MachineLoad.h"

int main(int argc, char** argv) {
  using marquelle::testing::HLSSessionCycle;
  ::setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  const marquelle::bench::Arguments arguments(argc, argv, "[sessions (500)]");
  const int sessions = static_cast<int>(arguments.whole(1, 500, 1, 100000, "sessions"));
  marquelle::GStreamerInitializer::shared().initialize();
  HLSSessionCycle cycle;
  std::printf("load1 %.2f\n", marquelle::bench::oneMinuteLoad());
  for (int i = 0; i < 4; ++i) {
    if (const auto played = cycle.playOne(); !played.error.empty()) {
      std::fprintf(stderr, "warm-up session failed: %s\n", played.error.c_str());
      return 1;
    }
  }
  cycle.awaitNoSessions();
  const int descriptorsBefore = HLSSessionCycle::steadyDescriptors();
  const double memoryBefore = HLSSessionCycle::residentMiB();
  std::printf("%5s %12s %14s %12s\n", "after", "descriptors", "resident MiB", "ms/session");
  std::printf("%5d %12d %14.1f %12s\n", 0, descriptorsBefore, memoryBefore, "");
  auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= sessions; ++i) {
    if (const auto played = cycle.playOne(); !played.error.empty()) {
      std::printf("session %d failed: %s\n", i, played.error.c_str());
      return 1;
    }
    if (i % 100 == 0 || i == sessions) {
      const double perSession =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() /
          (i % 100 == 0 ? 100 : i % 100);
      cycle.awaitNoSessions();
      std::printf("%5d %12d %14.1f %12.0f\n", i, HLSSessionCycle::steadyDescriptors(), HLSSessionCycle::residentMiB(),
                  perSession);
      std::fflush(stdout);
      began = std::chrono::steady_clock::now();
    }
  }
  std::printf("load1 %.2f at the end\n", marquelle::bench::oneMinuteLoad());
  return 0;
}
