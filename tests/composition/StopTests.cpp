// Stopping the composed server while its start-up work still runs.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "composition/ServerComposition.h"
#include "server/NetworkingCoordinator.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool keyStoreHolds(const fs::path& folder, std::string_view prefix) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// The first start makes the TLS identity on a thread of the networking coordinator. A stop that
// comes meanwhile waits for that thread: it would otherwise go on after the event loops it
// reports to are gone.
TEST(StopTest, AStopDuringTheFirstKeyGenerationWaitsForIt) {
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  testing::TempHome home;
  testing::LogCapture log;
  auto server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
  server->start();
  const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (!log.contains("Initializing TLS certificate") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(log.contains("Initializing TLS certificate"));
  server->stop();
  const fs::path keychain = home.dataHome() / "Marquelle" / "keychain";
  EXPECT_TRUE(keyStoreHolds(keychain, "key-")) << "the key generation ended before the stop returned";
  EXPECT_TRUE(keyStoreHolds(keychain, "certificate-"));
  server.reset();
  EXPECT_EQ(log.count("Server started successfully"), 0u) << "nothing starts once stopped";
}

// Work posted to the event loop after it stopped is never run, and goes only when the loop does. A
// cancelled retry is such work and holds the networking coordinator, through it the request
// handlers, and through them strands of the blocking pool: dropping it must not reach a blocking
// pool that is already gone. Where it did, the process could crash at its end; AddressSanitizer
// reports the use after free every time.
TEST(StopTest, WorkLeftOnTheStoppedEventLoopGoesBeforeTheBlockingPool) {
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  testing::TempHome home;
  auto server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
  server->start();
  ASSERT_NE(server->dataStore(), nullptr) << "the handlers are made once the library has opened";
  server->stop();
  server->coordinator()->cancelRetry();
  server.reset();
}

}  // namespace
}  // namespace marquelle
