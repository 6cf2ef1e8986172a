// Memory of the server under a login flood: the composed server on an ephemeral port, one TLS
// WebSocket client on 127.0.0.1 writing 100,000 wrong-password login requests on one connection as
// fast as the connection takes them (for at most 10 s), then hanging up. Reports the process's
// resident memory before the flood, at its end and after the hang-up, how many requests were
// written, and how long a fresh connection from the same address then takes to log in.
//
//   build/bench/server/bench_login_flood
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchServer.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "server/NetworkingCoordinator.h"
#include "support/TempHome.h"

namespace {

using namespace marquelle;
using namespace std::chrono_literals;

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_LoginFloodOnOneConnection(benchmark::State& state) {
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  testing::TempHome home;
  ServerComposition server(ServerComposition::Options{.port = 0});
  server.settingsManager()->setPassword("right");
  server.start();
  const std::optional<std::uint16_t> port = bench::boundWebSocketPort(server);
  MessageEnvelope wrong;
  wrong.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  wrong.set_request_id("flood");
  wrong.mutable_login_request()->set_password("wrong");
  wrong.mutable_login_request()->set_device_name("Flooder");

  for (auto _ : state) {
    const double before = residentMegabytes();
    testing::WebSocketTestClient flooder(*port);
    auto flood = std::async(std::launch::async, [&] { return flooder.sendRepeatedly(wrong, 100'000); });
    if (flood.wait_for(10s) != std::future_status::ready) flooder.hangUp();
    const std::size_t written = flood.get();
    const double atEnd = residentMegabytes();
    flooder.hangUp();
    for (int i = 0; i < 400 && server.coordinator()->connectedClientCount() != 0; ++i) std::this_thread::sleep_for(25ms);

    const auto started = std::chrono::steady_clock::now();
    testing::WebSocketTestClient fresh(*port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("right");
    login.mutable_login_request()->set_device_identifier("AFTER-FLOOD");
    const bool loggedIn = fresh.request(login, 60s).login_response().success();
    const double relogin = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double after = residentMegabytes();

    state.counters["rss_before_mb"] = before;
    state.counters["rss_at_flood_end_mb"] = atEnd;
    state.counters["rss_after_mb"] = after;
    state.counters["requests_written"] = static_cast<double>(written);
    state.counters["relogin_s"] = relogin;
    if (!loggedIn) state.SkipWithError("the address could not log in after the flood");
  }
}
BENCHMARK(BM_LoginFloodOnOneConnection)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
