// Lists folders of 2,000 and 10,000 entries through the real server beside a plain walk of the same
// folder. The composed server runs on an ephemeral port in a private home; a TLS WebSocket client on
// 127.0.0.1 logs in and sends one ListDirectoryRequest per round (answer decoded by the client). A
// quarter of the files are films in the library and one entry in a hundred is a folder, so the
// listing also pays for its library look-ups and its folder tests. Each round also times the plain
// walk (scandir of the folder, then stat of every entry by its path), alternating with the listing
// so both see the same machine load. Reports p50 and p99 of both in milliseconds, their ratio, the
// first listing of each folder, and the one-minute load average at the end.
//
//   build/bench/handlers/bench_list_directory
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace marquelle;
using Clock = std::chrono::steady_clock;

struct Folder {
  std::string name;
  int entries;
};

const Folder kSmall{"Two", 2'000};
const Folder kLarge{"Ten", 10'000};

double elapsedMs(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

struct Server {
  testing::TempHome home;
  std::unique_ptr<ServerComposition> server;
  std::unique_ptr<testing::WebSocketTestClient> client;
  std::map<std::string, double> firstListingMs;

  Server() {
    setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
    const fs::path root = home.root() / "Media";
    for (const Folder& folder : {kSmall, kLarge}) {
      fs::create_directories(root / folder.name);
      for (int i = 0; i < folder.entries; ++i) {
        if (i % 100 == 50) {
          fs::create_directories(root / folder.name / fmt::format("Season {}", i));
        } else {
          std::ofstream(root / folder.name / fmt::format("Episode {} of the long series.mkv", i)) << "x";
        }
      }
    }
    server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
    server->settingsManager()->setPassword("bench");
    server->locationsManager()->addLocation(root.string());
    server->start();
    {
      auto write = server->dataStore()->write();
      write.atomically([&] {
        for (const Folder& folder : {kSmall, kLarge}) {
          for (int i = 0; i < folder.entries; i += 4) {
            Movie movie;
            movie.title = fmt::format("Film {}", i);
            movie.year = 2000 + i % 20;
            const std::int64_t movieId = *write.createMovie(movie).id;
            MediaFile file;
            file.path = fmt::format("/Media/{}/Episode {} of the long series.mkv", folder.name, i);
            write.linkMovieToFile(movieId, *write.createOrGetFile(file).id);
          }
        }
      });
    }
    const std::optional<std::uint16_t> port = bench::boundWebSocketPort(*server);
    if (!port) throw std::runtime_error("the server did not start");
    client = bench::loggedInClient(*port, "bench", "");
    if (!client) throw std::runtime_error("login failed");
    // The first listing maps every path for the first time; later ones answer from the mapper's cache.
    for (const Folder& folder : {kSmall, kLarge}) {
      const auto started = Clock::now();
      list(folder);
      firstListingMs[folder.name] = elapsedMs(started);
    }
  }

  fs::path path(const Folder& folder) const { return home.root() / "Media" / folder.name; }

  MessageEnvelope list(const Folder& folder) {
    MessageEnvelope request;
    request.mutable_list_directory_request()->set_path("/Media/" + folder.name);
    return client->request(request, std::chrono::seconds(120));
  }
};

// The plain walk: every name of the folder, then each entry's attributes by its path.
std::size_t plainWalk(const fs::path& folder) {
  dirent** names = nullptr;
  const int count = ::scandir(folder.c_str(), &names, nullptr, nullptr);
  if (count < 0) throw std::runtime_error("scandir failed");
  std::size_t seen = 0;
  std::string path;
  for (int i = 0; i < count; ++i) {
    if (names[i]->d_name[0] != '.') {
      path.assign(folder.native()).append("/").append(names[i]->d_name);
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) ++seen;
    }
    std::free(names[i]);
  }
  std::free(names);
  return seen;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

Server& sharedServer() {
  static Server server;
  return server;
}

void listBesideThePlainWalk(benchmark::State& state, const Folder& folder, int rounds) {
  Server& server = sharedServer();
  std::vector<double> listings;
  std::vector<double> walks;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto started = Clock::now();
      const std::size_t walked = plainWalk(server.path(folder));
      walks.push_back(elapsedMs(started));
      started = Clock::now();
      const MessageEnvelope answer = server.list(folder);
      listings.push_back(elapsedMs(started));
      if (answer.list_directory_response().entries_size() != folder.entries ||
          walked != static_cast<std::size_t>(folder.entries)) {
        state.SkipWithError("wrong entry count");
        return;
      }
    }
  }
  state.counters["entries"] = folder.entries;
  state.counters["list_p50_ms"] = percentile(listings, 0.50);
  state.counters["list_p99_ms"] = percentile(listings, 0.99);
  state.counters["walk_p50_ms"] = percentile(walks, 0.50);
  state.counters["walk_p99_ms"] = percentile(walks, 0.99);
  state.counters["ratio_p50"] = percentile(listings, 0.50) / percentile(walks, 0.50);
  state.counters["ratio_p99"] = percentile(listings, 0.99) / percentile(walks, 0.99);
  state.counters["first_listing_ms"] = server.firstListingMs[folder.name];
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average_1min"] = load[0];
}

void BM_ListFolderOf2000BesideThePlainWalk(benchmark::State& state) { listBesideThePlainWalk(state, kSmall, 200); }
void BM_ListFolderOf10000BesideThePlainWalk(benchmark::State& state) { listBesideThePlainWalk(state, kLarge, 100); }
BENCHMARK(BM_ListFolderOf2000BesideThePlainWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListFolderOf10000BesideThePlainWalk)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
