// Real clients under connection churn: the composed server on ephemeral ports with its three
// listeners (TLS WebSocket, HLS, HTTP polling). For each listener, loopback attackers on 20
// addresses (127.0.0.2 ...) open connections at
//   arg 0: no churn (the reference),
//   arg 500: 500 connections per second,
//   arg 1: as fast as the machine allows,
// each keeping its newest 6 open without a request and resetting the rest (every third after
// the first bytes of a handshake). Over 3 s of churn alone it reports the server's CPU (the
// process's, less the attacker's thread) and the bytes per second its log grows; then 20 clients
// from 127.0.0.1 come one after another (a WebSocket login, an HLS playlist GET, a polling login)
// and it reports how many got in within 5 s, and their mean and longest time.
//
//   build/bench/server/bench_connection_churn
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ListenerClients.h"
#include "support/ConnectionChurn.h"
#include "support/LogCapture.h"

namespace {

using namespace marquelle;
using namespace std::chrono_literals;

constexpr int kClients = 20;
constexpr auto kClientLimit = 5s;
constexpr auto kMeasured = 3s;

double processCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t logBytes(const testing::LogCapture& log) {
  std::size_t bytes = 0;
  for (const std::string& line : log.lines()) bytes += line.size() + 1;
  return bytes;
}

void BM_ClientsUnderChurn(benchmark::State& state, int listener) {
  bench::ListenerServer& running = bench::listenerServer();
  const std::uint16_t port = running.port(listener);
  const std::function<bool(std::uint16_t)> serve = bench::realClient(listener, kClientLimit);
  for (auto _ : state) {
    testing::LogCapture log;
    std::unique_ptr<testing::ConnectionChurn> churn;
    if (state.range(0) != 0) {
      testing::ConnectionChurn::Options options;
      options.port = port;
      options.sources = testing::ConnectionChurn::loopbackSources(20);
      options.connectionsPerSecond = state.range(0) == 1 ? 0 : static_cast<double>(state.range(0));
      options.tls = listener != 1;
      options.duration = 10min;  // stopped below
      churn = std::make_unique<testing::ConnectionChurn>(options);
    }
    std::this_thread::sleep_for(500ms);  // the attackers hold every place they can

    const std::size_t openedBefore = churn ? churn->opened() : 0;
    const double cpuBefore = processCPUSeconds() - (churn ? churn->cpuSeconds() : 0.0);
    log.clear();
    std::this_thread::sleep_for(kMeasured);
    const double seconds = std::chrono::duration<double>(kMeasured).count();
    const double cpu = processCPUSeconds() - (churn ? churn->cpuSeconds() : 0.0) - cpuBefore;
    const std::size_t logged = logBytes(log);
    const std::size_t opened = (churn ? churn->opened() : 0) - openedBefore;

    int served = 0;
    std::chrono::duration<double> spent{};
    std::chrono::duration<double> longest{};
    for (int i = 0; i < kClients; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const bool ok = serve(port);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      if (ok && took <= kClientLimit) {
        ++served;
        spent += took;
        longest = std::max(longest, took);
      }
    }
    if (churn) churn->stop();
    state.counters["churn_per_s"] = static_cast<double>(opened) / seconds;
    state.counters["served_of_20"] = served;
    state.counters["ms_mean"] = served > 0 ? 1000.0 * spent.count() / served : 0.0;
    state.counters["ms_max"] = 1000.0 * longest.count();
    state.counters["server_cpu_pct"] = 100.0 * cpu / seconds;
    state.counters["log_bytes_per_s"] = static_cast<double>(logged) / seconds;
    std::this_thread::sleep_for(500ms);  // the server sees the last connections go
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_ClientsUnderChurn, WebSocket, 0)->Arg(0)->Arg(500)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientsUnderChurn, HLS, 1)->Arg(0)->Arg(500)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientsUnderChurn, HTTPPolling, 2)->Arg(0)->Arg(500)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
