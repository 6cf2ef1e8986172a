// The memory that media requests a client can pile up cost the server, through the composed server
// over TLS on 127.0.0.1, on films shaped like real ones (1080p24 H.264 with B-frames and AAC in
// Matroska, 2160p24 H.264 in MP4):
//   - 40 file-metadata requests in flight at once (five connections of eight, the most one
//     connection keeps in flight), half for each film;
//   - one batch of 1,000 thumbnail offsets across the 1080p film;
//   - a stream of 240 single thumbnails at offsets not yet cached, both films taking turns, from
//     the five connections (a client scrolling through a library).
// Each reports the process's resident memory above idle (the server started, logged in, nothing
// asked yet): the peak while the requests run (sampled every 5 ms) and what is left 10 s after
// the last answer. The targets: under 300 MiB peak, back within 50 MiB of idle.
//
//   build/bench/handlers/bench_media_memory
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchServer.h"
#include "TestPatternFilm.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using namespace marquelle;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

// The highest resident size seen from start() until stop().
class PeakSampler {
 public:
  void start() {
    peak_ = residentMiB();
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        const double now = residentMiB();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  double stop() {
    running_ = false;
    thread_.join();
    return std::max(peak_.load(), residentMiB());
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

fs::path film(const std::string& name, int width, int height, double seconds, const std::string& muxer) {
  return bench::movingPatternFilm(name, seconds, width, height, 8000, muxer);
}

struct Server {
  fixtures::TempHome home;
  std::unique_ptr<ServerComposition> server;
  std::vector<std::unique_ptr<fixtures::WebSocketTestClient>> clients;

  Server() {
    setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
    const fs::path folder = home.root() / "Films";
    fs::create_directories(folder);
    fs::copy_file(film("memory-film-1080p.mkv", 1920, 1080, 30, "matroskamux"), folder / "film-1080p.mkv");
    fs::copy_file(film("memory-film-2160p.mp4", 3840, 2160, 10, "mp4mux"), folder / "film-2160p.mp4");
    server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0});
    server->settingsManager()->setPassword("bench");
    server->locationsManager()->addLocation(folder.string());
    server->start();
    const std::optional<std::uint16_t> port = bench::boundWebSocketPort(*server);
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<fixtures::WebSocketTestClient>(*port));
      MessageEnvelope login;
      login.mutable_login_request()->set_password("bench");
      login.mutable_login_request()->set_device_identifier(fmt::format("bench-{}", i));
      if (!clients.back()->request(login).login_response().success()) throw std::runtime_error("login failed");
    }
    // The media engine's start-up (plugins loaded once) is part of idle, not of a request.
    std::this_thread::sleep_for(5s);
  }
};

Server& server() {
  static Server instance;
  return instance;
}

void report(benchmark::State& state, double idle, double peak, double settled) {
  state.counters["idle_MiB"] = idle;
  state.counters["peak_above_idle_MiB"] = peak - idle;
  state.counters["settled_above_idle_MiB"] = settled - idle;
}

void BM_FileMetadataFortyInFlight(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    const double idle = residentMiB();
    PeakSampler sampler;
    sampler.start();
    for (std::size_t c = 0; c < s.clients.size(); ++c) {
      for (int i = 0; i < 8; ++i) {
        MessageEnvelope envelope;
        envelope.set_request_id(fmt::format("meta-{}-{}", c, i));
        envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
        envelope.mutable_file_metadata_request()->set_path(i % 2 == 0 ? "/Films/film-1080p.mkv"
                                                                        : "/Films/film-2160p.mp4");
        s.clients[c]->send(envelope);
      }
    }
    for (auto& client : s.clients) {
      for (int i = 0; i < 8; ++i) {
        const MessageEnvelope answer = client->receive(300s);
        if (!answer.file_metadata_response().error_message().empty()) {
          state.SkipWithError(answer.file_metadata_response().error_message().c_str());
        }
      }
    }
    const double peak = sampler.stop();
    std::this_thread::sleep_for(10s);
    report(state, idle, peak, residentMiB());
  }
}
BENCHMARK(BM_FileMetadataFortyInFlight)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ThumbnailBatchOfAThousandOffsets(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    const double idle = residentMiB();
    PeakSampler sampler;
    sampler.start();
    MessageEnvelope envelope;
    envelope.set_request_id("strip");
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    BatchThumbnailRequest* request = envelope.mutable_batch_thumbnail_request();
    request->set_path("/Films/film-1080p.mkv");
    for (int i = 0; i < 1000; ++i) request->add_offset_seconds(i * 0.0299);
    request->set_max_width(320);
    request->set_max_height(180);
    request->set_quality(70);
    s.clients[0]->send(envelope);
    int images = 0;
    for (bool last = false; !last;) {
      const MessageEnvelope answer = s.clients[0]->receive(300s);
      if (!answer.batch_thumbnail_response().image_data().empty()) ++images;
      last = answer.is_eof();
    }
    const double peak = sampler.stop();
    std::this_thread::sleep_for(10s);
    report(state, idle, peak, residentMiB());
    state.counters["images"] = images;
  }
}
BENCHMARK(BM_ThumbnailBatchOfAThousandOffsets)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ThumbnailStream(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    const double idle = residentMiB();
    PeakSampler sampler;
    sampler.start();
    constexpr int kRounds = 6;
    int images = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t c = 0; c < s.clients.size(); ++c) {
        for (int i = 0; i < 8; ++i) {
          const int n = (round * 5 + static_cast<int>(c)) * 8 + i;
          MessageEnvelope envelope;
          envelope.set_request_id(fmt::format("frame-{}", n));
          envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
          ThumbnailRequest* request = envelope.mutable_thumbnail_request();
          const bool large = n % 2 == 1;
          request->set_path(large ? "/Films/film-2160p.mp4" : "/Films/film-1080p.mkv");
          request->set_offset_seconds((large ? 9.5 : 29.5) * (n / 2) / 120.0 + 0.25);
          request->set_max_width(320);
          request->set_max_height(180);
          request->set_quality(70);
          s.clients[c]->send(envelope);
        }
      }
      for (auto& client : s.clients) {
        for (int i = 0; i < 8; ++i) {
          const MessageEnvelope answer = client->receive(300s);
          if (!answer.thumbnail_response().image_data().empty()) ++images;
        }
      }
    }
    const double peak = sampler.stop();
    std::this_thread::sleep_for(10s);
    report(state, idle, peak, residentMiB());
    state.counters["images"] = images;
  }
}
BENCHMARK(BM_ThumbnailStream)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
