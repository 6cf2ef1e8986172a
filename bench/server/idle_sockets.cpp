// Clients served while others hold idle sockets: the composed server on ephemeral ports with its
// three listeners (TLS WebSocket, HLS, HTTP polling). For each listener, 20 clients from 127.0.0.1
// come one after another - a WebSocket login, an HLS playlist GET, a polling login - while
//   arg 0: nobody else is connected (the reference),
//   arg 1: one host (127.0.0.2) holds 64 sockets that send nothing,
//   arg 2: idle sockets fill every place, 5 from each of as many hosts (127.0.0.10...) as it takes.
// Reports how many of the 20 were served, the idle sockets still open at the end, and the mean
// time a served client took.
//
//   build/bench/server/bench_idle_sockets
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "ListenerClients.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"

namespace {

using namespace marquelle;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kClients = 20;
// Each client gets 3 s; a refused or closed connection is a client not served.
constexpr auto kClientLimit = 3s;

std::size_t places(int listener) { return listener == 0 ? WebSocketServer::kMaxConnections : 64; }

std::unique_ptr<tcp::socket> idleSocket(asio::io_context& io, std::uint16_t port, const std::string& source) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  socket->bind({asio::ip::make_address(source), 0});
  socket->connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

bool open(tcp::socket& socket) {
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  if (::poll(&descriptor, 1, 0) <= 0) return true;
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void BM_ClientsServed(benchmark::State& state, int listener) {
  bench::ListenerServer& running = bench::listenerServer();
  const std::uint16_t port = running.port(listener);
  const std::function<bool(std::uint16_t)> serve = bench::realClient(listener, kClientLimit);
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    try {
      if (state.range(0) == 1) {
        for (int i = 0; i < 64; ++i) idle.push_back(idleSocket(io, port, "127.0.0.2"));
      } else if (state.range(0) == 2) {
        for (std::size_t i = 0; i < places(listener); ++i) {
          idle.push_back(idleSocket(io, port, "127.0.0." + std::to_string(10 + i / 5)));
        }
      }
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    std::this_thread::sleep_for(200ms);  // the server has taken (or turned away) every idle socket
    int served = 0;
    std::chrono::duration<double> spent{};
    for (int i = 0; i < kClients; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (serve(port)) {
        ++served;
        spent += std::chrono::steady_clock::now() - started;
      }
      if (listener == 0) {
        // A logged-in client leaves: its place is free again before the next comes.
        for (int wait = 0; wait < 100 && running.composition->coordinator()->webSocketServer()->clientCount() > idle.size(); ++wait) {
          std::this_thread::sleep_for(10ms);
        }
      }
    }
    std::size_t stillOpen = 0;
    for (auto& socket : idle) stillOpen += open(*socket) ? 1 : 0;
    state.counters["served_of_20"] = served;
    state.counters["idle_held"] = static_cast<double>(idle.size());
    state.counters["idle_still_open"] = static_cast<double>(stillOpen);
    state.counters["ms_per_served"] = served > 0 ? 1000.0 * spent.count() / served : 0.0;
    idle.clear();
    std::this_thread::sleep_for(300ms);  // the server sees them go
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_ClientsServed, WebSocket, 0)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientsServed, HLS, 1)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientsServed, HTTPPolling, 2)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
