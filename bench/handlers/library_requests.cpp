// Library requests through the real server: the composed server on an ephemeral port in a private
// home over a generated library of 20,000 titles (15,000 films, 5,000 shows with 10 episodes each)
// and 50,000 songs, one TLS WebSocket client on 127.0.0.1 that logs in and then sends 1,000 mixed
// library requests one after another (searches for a common word, a rare title, a year and a word
// found nowhere; film, show, episode, album and artist details; genre media for films and shows and
// for music; a person's media; genre lists; statistics), each answer decoded by the client.
// Reports the 50th and 99th percentile and the longest round trip in milliseconds, overall and for
// the slowest kind, and the machine's one-minute load average at the end of the run. Beside each
// kind's round trips, the processor time the process (server and client) spent on one request,
// which a loaded machine stretches far less than the wall clock.
//
//   build/bench/handlers/bench_library_requests

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <time.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "GeneratedLibrary.h"
#include "BenchServer.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "platform/AppPaths.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace marquelle;
using namespace marquelle::bench;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;

struct Server {
  testing::TempHome home;
  std::unique_ptr<ServerComposition> server;
  std::unique_ptr<testing::WebSocketTestClient> client;

  Server() {
    setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
    for (const char* root : {"Movies", "Shows", "Music"}) fs::create_directories(home.root() / root);
    server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
    server->settingsManager()->setPassword("bench");
    for (const char* root : {"Movies", "Shows", "Music"}) {
      server->locationsManager()->addLocation((home.root() / root).string());
    }
    server->start();
    if (server->dataStore() == nullptr) throw std::runtime_error("the library did not open");
    writeGeneratedLibrary((AppPaths::applicationSupportDirectory() / "media.db").string());

    const std::optional<std::uint16_t> port = bench::boundWebSocketPort(*server);
    if (!port) throw std::runtime_error("the server did not start");
    client = bench::loggedInClient(*port, "bench", "");
    if (!client) throw std::runtime_error("login failed");
  }
};

struct Kind {
  std::string name;
  std::function<MessageEnvelope(int i)> request;
};

MessageEnvelope searchFor(const std::string& query) {
  MessageEnvelope envelope;
  envelope.mutable_library_search_request()->set_query(query);
  return envelope;
}

std::vector<Kind> mixedKinds() {
  const auto spread = [](int i, int count) { return std::int64_t{1 + (i * 7919) % count}; };
  return {
      {"search common word", [](int) { return searchFor("harbour"); }},
      {"search rare title", [](int i) { return searchFor(phrase(i * 37 % kFilms)); }},
      {"search year", [](int i) { return searchFor(fmt::format("{}", 1930 + i % 95)); }},
      {"search no match", [](int) { return searchFor("zqxv"); }},
      {"movie detail",
       [spread](int i) {
         MessageEnvelope e;
         e.mutable_get_movie_detail_request()->set_movie_id(spread(i, kFilms));
         return e;
       }},
      {"show detail",
       [spread](int i) {
         MessageEnvelope e;
         e.mutable_get_show_detail_request()->set_show_id(spread(i, kShows));
         return e;
       }},
      {"episode detail",
       [spread](int i) {
         MessageEnvelope e;
         e.mutable_get_episode_detail_request()->set_episode_id(spread(i, kShows * kEpisodesPerShow));
         return e;
       }},
      {"genre media",
       [](int i) {
         MessageEnvelope e;
         e.mutable_get_genre_media_request()->set_genre_name(kGenres[static_cast<std::size_t>(i % 18)]);
         return e;
       }},
      {"genre media music",
       [](int i) {
         MessageEnvelope e;
         e.mutable_get_genre_media_request()->set_genre_name(kGenres[static_cast<std::size_t>(18 + i % 6)]);
         e.mutable_get_genre_media_request()->set_media_type(MUSIC);
         return e;
       }},
      {"actor media",
       [](int i) {
         MessageEnvelope e;
         e.mutable_get_actor_media_request()->set_actor_name(fmt::format("{} Actor {}", word(i * 13 % kPeople),
                                                                         i * 13 % kPeople));
         return e;
       }},
      {"genre lists",
       [](int) {
         MessageEnvelope e;
         e.mutable_get_genre_lists_request();
         return e;
       }},
      {"library stats",
       [](int) {
         MessageEnvelope e;
         e.mutable_get_library_stats_request();
         return e;
       }},
      {"album detail",
       [spread](int i) {
         MessageEnvelope e;
         e.mutable_get_album_detail_request()->set_album_id(spread(i, kAlbums));
         return e;
       }},
      {"artist detail",
       [spread](int i) {
         MessageEnvelope e;
         e.mutable_get_artist_detail_request()->set_artist_id(spread(i, kArtists));
         return e;
       }},
  };
}

// The error text of whatever response the envelope carries.
std::string errorOf(const MessageEnvelope& answer) {
  const auto* reflection = answer.GetReflection();
  const auto* field = reflection->GetOneofFieldDescriptor(answer, answer.GetDescriptor()->FindOneofByName("message"));
  if (field == nullptr) return "no message";
  const google::protobuf::Message& message = reflection->GetMessage(answer, field);
  const auto* error = message.GetDescriptor()->FindFieldByName("error_message");
  return error ? message.GetReflection()->GetString(message, error) : "no error field";
}

double processMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_MixedLibraryRequestsOverOneConnection(benchmark::State& state) {
  static Server server;
  const std::vector<Kind> kinds = mixedKinds();
  std::vector<double> all;
  std::map<std::string, std::vector<double>> byKind;
  std::map<std::string, std::vector<double>> processorByKind;
  for (auto _ : state) {
    all.clear();
    byKind.clear();
    processorByKind.clear();
    for (int i = 0; i < kRequests; ++i) {
      const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
      const MessageEnvelope request = kind.request(i);
      const double processorStart = processMs();
      const auto started = Clock::now();
      const MessageEnvelope answer = server.client->request(request, std::chrono::seconds(30));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      processorByKind[kind.name].push_back(processMs() - processorStart);
      if (const std::string error = errorOf(answer); !error.empty()) {
        state.SkipWithError(fmt::format("{} answered: {}", kind.name, error).c_str());
        return;
      }
      all.push_back(ms);
      byKind[kind.name].push_back(ms);
    }
  }
  state.counters["requests"] = static_cast<double>(all.size());
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = *std::max_element(all.begin(), all.end());
  std::string slowest;
  double slowestP99 = 0;
  for (const auto& [name, values] : byKind) {
    const double p99 = percentile(values, 0.99);
    if (p99 > slowestP99) {
      slowestP99 = p99;
      slowest = name;
    }
    std::fprintf(stderr, "%-20s p50 %7.2f ms  p99 %7.2f ms  (%zu requests)  processor p50 %6.2f ms  p99 %6.2f ms\n",
                 name.c_str(), percentile(values, 0.50), p99, values.size(),
                 percentile(processorByKind[name], 0.50), percentile(processorByKind[name], 0.99));
  }
  state.counters["slowest_kind_p99_ms"] = slowestP99;
  state.SetLabel("slowest kind: " + slowest);
  // The same search and genre music made on the server's store directly, for the store's share of a
  // round trip.
  {
    std::vector<double> direct;
    for (int i = 0; i < 20; ++i) {
      const auto started = Clock::now();
      benchmark::DoNotOptimize(server.server->dataStore()->read().searchLibrary("zqxv", search_field::kAll, 50));
      benchmark::DoNotOptimize(server.server->dataStore()->read().searchMusic("zqxv", 50));
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    state.counters["store_only_search_no_match_p50_ms"] = percentile(direct, 0.5);
    direct.clear();
    for (int i = 0; i < 20; ++i) {
      const std::string& genre = kGenres[static_cast<std::size_t>(18 + i % 6)];
      const auto started = Clock::now();
      benchmark::DoNotOptimize(server.server->dataStore()->read().getSongsByGenre(genre));
      benchmark::DoNotOptimize(server.server->dataStore()->read().getArtistsByGenre(genre));
      benchmark::DoNotOptimize(server.server->dataStore()->read().getAlbumsByGenre(genre));
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    state.counters["store_only_genre_music_p50_ms"] = percentile(direct, 0.5);
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average_1min"] = load[0];
}
BENCHMARK(BM_MixedLibraryRequestsOverOneConnection)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
