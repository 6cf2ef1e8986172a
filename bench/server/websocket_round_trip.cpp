// Request/response round trips over the TLS WebSocket port: a small control request answered by a
// handler that returns at once, over 1 and over 100 connections. Reports round trips per second
// and the 99th percentile latency. Everything stays on the loopback interface; the 100 clients
// come from 127.0.0.2 ... 127.0.0.21 so that the per-address limit (5) admits them.
//
//   build/bench/server/bench_websocket_round_trip

#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/KeychainStore.h"
#include "protocol/MessageSerializer.h"
#include "server/NetworkingCoordinator.h"
#include "support/TempHome.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ClientStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Round trips each connection makes per benchmark iteration: one pass over 100 connections
// therefore yields 20,000 latency samples.
constexpr int kRoundTripsPerConnection = 200;

// One server for the whole run, on its own io_context with two threads.
struct Server {
  // The guard holds outstanding work on `io` from the start, so the threads begun below stay
  // inside `run()` even while the server has nothing to do.
  Server() : guard(io.get_executor()) {
    marquelle::NetworkingCoordinator::Options options;
    options.keychain = std::make_shared<marquelle::KeychainStore>(home.dataHome() / "keychain");
    options.loadConfiguration = [](std::optional<std::uint16_t> port) {
      marquelle::ServerConfiguration configuration{port.value_or(0), false, 0, false, 0, false, 0};
      return configuration;
    };
    options.advertiser = std::shared_ptr<marquelle::ServiceAdvertiser>();
    options.bindAddress = "127.0.0.1";
    options.defaults = home.defaults();
    coordinator = marquelle::NetworkingCoordinator::create(io, options);
    // Answers with exactly one message per request. `roundTrips` takes whatever message arrives
    // next as the answer, so a second message here would put its writes and reads out of step.
    coordinator->registerServerHandler(
        MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope request, marquelle::RequestContext) -> asio::awaitable<std::optional<MessageEnvelope>> {
          MessageEnvelope response;
          response.set_request_id("response");
          response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
          response.set_correlation_id(request.request_id());
          response.set_is_eof(true);
          co_return response;
        });
    // The threads must be running before the next line, because `get()` blocks this one until the
    // start coroutine has finished on `io`.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    asio::co_spawn(io, coordinator->startServer(0), asio::use_future).get();
    // The server was started with port 0, so the port it really got can be read only once the
    // start has completed.
    port = *coordinator->webSocketServer()->boundPort();
  }
  // Order matters: the stop coroutine needs the threads still running, or `get()` would wait for
  // ever. Only then are the coordinator and guard released and `io` stopped, and the joins come
  // last, before the members the threads use are destroyed.
  ~Server() {
    asio::co_spawn(io, coordinator->webSocketServer()->stop(), asio::use_future).get();
    coordinator.reset();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  // Declared first so that it is destroyed last, after the coordinator and `io` whose key store
  // and defaults come from it.
  marquelle::testing::TempHome home;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<marquelle::NetworkingCoordinator> coordinator;
  std::uint16_t port = 0;
};

// Built on the first call and kept until the process exits, so both connection counts meet the
// same server and its start-up stays outside the timed loop.
Server& server() {
  static Server instance;
  return instance;
}

std::unique_ptr<ClientStream> connectClient(asio::io_context& io, asio::ssl::context& ssl, std::uint16_t port, int index) {
  auto ws = std::make_unique<ClientStream>(io, ssl);
  auto& socket = beast::get_lowest_layer(*ws).socket();
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address_v4(0x7F000002u + static_cast<unsigned>(index / 5)), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Without this, Nagle's algorithm could hold back small writes and the latencies would show its
  // delay.
  socket.set_option(tcp::no_delay(true));
  ws->next_layer().handshake(asio::ssl::stream_base::client);
  ws->handshake("127.0.0.1", "/");
  ws->binary(true);
  return ws;
}

// Keeps one request in flight per connection. `request` is copied into the coroutine, but `ws` and
// `latencies` are references and must outlive it.
asio::awaitable<void> roundTrips(ClientStream& ws, std::string request, std::vector<double>& latencies) {
  beast::flat_buffer buffer;
  for (int i = 0; i < kRoundTripsPerConnection; ++i) {
    const auto start = Clock::now();
    co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    // Empties the buffer, since `async_read` appends to what is there and it would otherwise grow
    // with each answer.
    buffer.consume(buffer.size());
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

void BM_RoundTrips(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Server& target = server();
  asio::io_context io;
  asio::ssl::context ssl(asio::ssl::context::tls_client);
  ssl.set_verify_mode(asio::ssl::verify_none);
  std::vector<std::unique_ptr<ClientStream>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(connectClient(io, ssl, target.port, i));
  }
  MessageEnvelope envelope;
  envelope.set_request_id("8C1F3E52-1B0A-4C1E-9B7D-2D9F0E6A4B11");
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  envelope.mutable_list_directory_request()->set_path("/Movies");
  // Serialised once, outside the timing. All connections send these same bytes, request id
  // included, as nothing on the client side matches answers by id.
  const std::string request = marquelle::MessageSerializer::serialize(envelope);

  std::vector<double> all;
  double seconds = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    // Sized in full before any coroutine starts, so the references handed out below stay valid.
    // `io` runs on this thread alone, so the lists need no lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
      asio::co_spawn(io, roundTrips(*clients[static_cast<std::size_t>(i)], request, latencies[static_cast<std::size_t>(i)]),
                     asio::detached);
    }
    // `run()` leaves the context stopped when it runs out of work; without the restart, the next
    // iteration's `run()` would return at once and its coroutines would not run.
    io.restart();
    io.run();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& list : latencies) {
      // Counts recorded samples rather than connections times 200, so a coroutine ended early by
      // an exception adds only the round trips it completed.
      total += static_cast<std::int64_t>(list.size());
      all.insert(all.end(), list.begin(), list.end());
    }
  }
  std::sort(all.begin(), all.end());
  // Picks from the sorted samples by rank: with 200 samples, 0.50 gives index 100. The `min` keeps
  // the index in range for `p` up to 1, and no samples gives 0.
  const auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  state.counters["round_trips_per_s"] = static_cast<double>(total) / seconds;
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  for (auto& ws : clients) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
}

}  // namespace

// Wall time is what counts here, as the server's share of the work runs on other threads; the
// two-second minimum is measured by it too.
BENCHMARK(BM_RoundTrips)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
