// Lists a folder of 10,000 files through the real server: the composed server on an ephemeral port
// in a private home, a TLS WebSocket client on 127.0.0.1, login, then one ListDirectoryRequest per
// iteration (answer decoded by the client). A quarter of the files are films in the library, so
// the listing also pays for its library look-ups.
//
//   build/bench/handlers/bench_list_directory
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace marquelle;

constexpr int kFileCount = 10'000;

struct Server {
  testing::TempHome home;
  std::unique_ptr<ServerComposition> server;
  std::unique_ptr<testing::WebSocketTestClient> client;

  Server() {
    setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
    const fs::path folder = home.root() / "Big";
    fs::create_directories(folder);
    for (int i = 0; i < kFileCount; ++i) {
      std::ofstream(folder / fmt::format("Episode {} of the long series.mkv", i)) << "x";
    }
    server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
    server->settingsManager()->setPassword("bench");
    server->locationsManager()->addLocation(folder.string());
    server->start();
    SQLiteDataStore& store = *server->dataStore();
    for (int i = 0; i < kFileCount; i += 4) {
      Movie movie;
      movie.title = fmt::format("Film {}", i);
      movie.year = 2000 + i % 20;
      const std::int64_t movieId = *store.write().createMovie(movie).id;
      MediaFile file;
      file.path = fmt::format("/Big/Episode {} of the long series.mkv", i);
      store.write().linkMovieToFile(movieId, *store.write().createOrGetFile(file).id);
    }
    std::optional<std::uint16_t> port;
    for (int i = 0; i < 200 && !port; ++i) {
      port = server->webSocketPort();
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    client = std::make_unique<testing::WebSocketTestClient>(*port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("bench");
    if (!client->request(login).login_response().success()) throw std::runtime_error("login failed");
    // The first listing maps every path for the first time; later ones answer from the mapper's cache.
    MessageEnvelope list;
    list.mutable_list_directory_request()->set_path("/Big");
    const auto started = std::chrono::steady_clock::now();
    client->request(list, std::chrono::seconds(120));
    firstListingMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }

  double firstListingMs = 0;
};

void BM_ListFolderOf10000Files(benchmark::State& state) {
  static Server server;
  MessageEnvelope request;
  request.mutable_list_directory_request()->set_path("/Big");
  for (auto _ : state) {
    const MessageEnvelope answer = server.client->request(request, std::chrono::seconds(120));
    if (answer.list_directory_response().entries_size() != kFileCount) {
      state.SkipWithError("wrong entry count");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["entries"] = kFileCount;
  state.counters["first_listing_ms"] = server.firstListingMs;
}
BENCHMARK(BM_ListFolderOf10000Files)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
