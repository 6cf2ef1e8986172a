// The real server binary, measured from outside as an administrator sees it: resident memory
// (VmRSS) at idle and 10 s after work, its malloc arenas (counted from its mappings) and where its
// resident memory lies, and the speed of its sessions. Each figure is measured for every binary
// given, one after the other in the same run, with the machine's load beside it:
//
//  1. eight 1080p24 H.264/AAC sessions at once (two clients of four), 10 s each after their first
//     frame: resident memory at idle and 10 s after the last stopped;
//  2. connection churn on the TLS listener from 100 loopback addresses (connections held idle and
//     reset, every third after the first bytes of a TLS hello, plus full TLS handshakes that hang
//     up): resident memory at idle and 10 s after the churn ended;
//  3. four such sessions at once from one client, 20 s each: each one's media seconds per wall
//     second once past its start-up burst (1.00 = real time);
//  4. a whole 30 s film played to its end: frames per second over its start-up burst (made as
//     fast as the machine can), overall, and the server's processor seconds for the film.
//
// The sessions and the film run several rounds, the binaries taking turns, as figures vary with the load.
// Run: build/bench/app/bench_server_memory [--before=<older marquelle-server>] [--churn-seconds=60]
//      [--churn-rate=500] [--rounds=2] [--malloc-stats]
// (this build's server is always measured; "before" is run first in each pair).
// Targets: at most +50 MiB over idle 10 s after the sessions and after the churn, the same rates.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/UserDefaults.h"
#include "support/ConnectionChurn.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/ProcessMemory.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"
#include "BenchArguments.h"
#include "MachineLoad.h"
#include "RunningServer.h"
#include "TestPatternFilm.h"

using namespace marquelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using bench::mib;
using bench::RunningServer;
constexpr const char* kPassword = bench::kServerPassword;
constexpr double kFilmSeconds = 30;
// Media past this much wall time from a session's first frame is past its burst and catch-up.
constexpr double kSteadyAfter = 10;

std::string loadAverage() { return "load " + bench::loadAverage(); }

struct SessionResult {
  std::uint64_t frames = 0;
  double burstFps = 0;       // frames per wall second over the first kSteadyAfter seconds' media
  double overallFps = 0;
  double afterBurstRate = 0;  // media seconds per wall second past kSteadyAfter
  bool natural = false;       // ended at the end of the film
  std::string error;
};

// One client playing `count` sessions at once for `seconds` after their first frames (0: to the end).
std::vector<SessionResult> play(std::uint16_t port, int index, int count, double seconds) {
  struct Progress {
    std::string id;
    std::optional<Clock::time_point> first;
    std::optional<std::pair<Clock::time_point, double>> steady;
    double firstPts = 0, lastPts = 0;
    Clock::time_point lastAt;
    bool ended = false;
    SessionResult result;
  };
  std::vector<Progress> sessions(static_cast<std::size_t>(count));
  try {
    testing::WebSocketTestClient client(port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password(kPassword);
    login.mutable_login_request()->set_device_name(fmt::format("bench-{}", index));
    login.mutable_login_request()->set_device_identifier(fmt::format("BENCH-{}", index));
    if (!client.request(login).login_response().success()) throw std::runtime_error("login failed");
    for (int i = 0; i < count; ++i) {
      MessageEnvelope start;
      start.set_request_id(fmt::format("start-{}", i));
      start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
      start.mutable_start_playback_request()->set_path("/Media/film.mp4");
      start.mutable_start_playback_request()->set_subtitle_track_index(-1);
      client.send(start);
    }
    const auto done = [&] {
      return std::all_of(sessions.begin(), sessions.end(), [&](const Progress& p) {
        return p.ended || (seconds > 0 && p.first && Clock::now() - *p.first >= std::chrono::duration<double>(seconds));
      });
    };
    while (!done()) {
      const MessageEnvelope envelope = client.receive(60s);
      if (envelope.has_start_playback_response()) {
        const std::string& id = envelope.correlation_id();
        Progress& p = sessions.at(std::stoul(id.substr(id.find('-') + 1)));
        if (!envelope.start_playback_response().error_message().empty()) {
          p.result.error = envelope.start_playback_response().error_message();
          p.ended = true;
        }
        p.id = envelope.start_playback_response().session_id();
        continue;
      }
      auto owner = std::find_if(sessions.begin(), sessions.end(),
                                [&](const Progress& p) { return !p.id.empty() && p.id == envelope.correlation_id(); });
      if (owner == sessions.end()) continue;
      Progress& p = *owner;
      if (envelope.has_video_frame_data()) {
        const double pts = envelope.video_frame_data().presentation_timestamp();
        const auto now = Clock::now();
        if (!p.first) {
          p.first = now;
          p.firstPts = pts;
        }
        if (!p.steady && now - *p.first >= std::chrono::duration<double>(kSteadyAfter)) {
          p.steady = std::pair{now, pts};
          p.result.burstFps = static_cast<double>(p.result.frames) / kSteadyAfter;
        }
        p.lastPts = pts;
        p.lastAt = now;
        ++p.result.frames;
      } else if (envelope.has_stream_end_of_stream()) {
        p.result.natural = envelope.stream_end_of_stream().end_reason() == STREAM_END_REASON_NATURAL;
        if (!p.result.natural) p.result.error = "stopped: " + envelope.stream_end_of_stream().end_message();
        p.ended = true;
      }
    }
    for (Progress& p : sessions) {
      if (!p.first) continue;
      const double wall = std::chrono::duration<double>(p.lastAt - *p.first).count();
      if (wall > 0) p.result.overallFps = static_cast<double>(p.result.frames - 1) / wall;
      if (p.steady) {
        const double steadyWall = std::chrono::duration<double>(p.lastAt - p.steady->first).count();
        if (steadyWall > 0) p.result.afterBurstRate = (p.lastPts - p.steady->second) / steadyWall;
      }
      if (!p.ended) {
        MessageEnvelope stop;
        stop.mutable_stop_playback_request()->set_session_id(p.id);
        client.request(stop);
      }
    }
  } catch (const std::exception& error) {
    for (Progress& p : sessions) {
      if (p.result.error.empty()) p.result.error = error.what();
    }
  }
  std::vector<SessionResult> results;
  for (const Progress& p : sessions) results.push_back(p.result);
  return results;
}

std::vector<SessionResult> playAtOnce(std::uint16_t port, int clients, int perClient, double seconds) {
  std::vector<std::vector<SessionResult>> perPlayer(static_cast<std::size_t>(clients));
  std::vector<std::thread> players;
  for (int c = 0; c < clients; ++c) {
    players.emplace_back([&, c] { perPlayer[static_cast<std::size_t>(c)] = play(port, c, perClient, seconds); });
  }
  for (std::thread& player : players) player.join();
  std::vector<SessionResult> all;
  for (auto& group : perPlayer) all.insert(all.end(), group.begin(), group.end());
  return all;
}

std::string failures(const std::vector<SessionResult>& results) {
  std::string text;
  for (const SessionResult& r : results) {
    if (!r.error.empty()) text += "; FAILED: " + r.error;
  }
  return text;
}

// Full TLS handshakes from the churn's addresses that hang up at once, at about `perSecond`.
class HandshakeChurn {
 public:
  HandshakeChurn(std::uint16_t port, std::vector<std::string> sources, double perSecond)
      : thread_([this, port, sources = std::move(sources), perSecond] { run(port, sources, perSecond); }) {}
  ~HandshakeChurn() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t completed() const { return completed_.load(); }

 private:
  void run(std::uint16_t port, const std::vector<std::string>& sources, double perSecond) {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    const auto interval = std::chrono::duration<double>(1.0 / perSecond);
    auto next = Clock::now();
    for (std::size_t i = 0; !stopping_; ++i) {
      next += std::chrono::duration_cast<Clock::duration>(interval);
      std::this_thread::sleep_until(next);
      try {
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        stream.next_layer().open(asio::ip::tcp::v4());
        stream.next_layer().bind({asio::ip::make_address(sources[i % sources.size()]), 0});
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(asio::ssl::stream_base::client);
        completed_ += 1;
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
      } catch (const std::exception&) {
        // Refused or evicted while the place was taken: the churn goes on.
      }
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> completed_{0};
  std::thread thread_;
};

struct Binary {
  std::string name;
  fs::path path;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Binary> binaries;
  double churnSeconds = 60;
  double churnRate = 500;
  int rounds = 2;
  bool mallocStats = false;
  const bench::Arguments arguments(
      argc, argv, "[--before=<older marquelle-server>] [--churn-seconds=60] [--churn-rate=500] [--rounds=2] [--malloc-stats]");
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string_view value = std::string_view(argument).substr(argument.find('=') + 1);
    if (argument.rfind("--before=", 0) == 0) binaries.push_back({"before", argument.substr(9)});
    else if (argument.rfind("--churn-seconds=", 0) == 0) churnSeconds = arguments.number(value, 1, 86400, "--churn-seconds");
    else if (argument.rfind("--churn-rate=", 0) == 0) churnRate = arguments.number(value, 1, 100000, "--churn-rate");
    else if (argument == "--malloc-stats") mallocStats = true;
    else if (argument.rfind("--rounds=", 0) == 0) rounds = static_cast<int>(arguments.whole(value, 1, 100, "--rounds"));
    else arguments.fail("unknown option \"" + argument + "\"");
  }
  binaries.push_back({"this build", MARQUELLE_SERVER_BINARY});
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);

  const fs::path film = bench::testPatternFilm("bench-1080p24-30s.mp4", kFilmSeconds, 1920, 1080, 24, 48, "ball", 600s);
  std::printf("film: 1920x1080 24 fps H.264 + AAC, %.0f s; %u cores\n", kFilmSeconds, std::thread::hardware_concurrency());
  std::fflush(stdout);

  bool ok = true;
  std::printf("\n1. eight sessions at once (2 clients x 4), 10 s each: resident memory at idle and 10 s after (%d rounds, "
              "the binaries taking turns)\n", rounds);
  for (int round = 0; round < rounds; ++round) {
    for (const Binary& binary : binaries) {
      RunningServer server(binary.path, film);
      const long idle = server.residentKiB();
      std::printf("  %-10s idle %s [%s]\n", binary.name.c_str(), server.memory().c_str(), loadAverage().c_str());
      const std::vector<SessionResult> results = playAtOnce(server.port(), 2, 4, 10);
      std::this_thread::sleep_for(10s);
      const long after = server.residentKiB();
      std::printf("  %-10s 10 s after: %s: %+.0f MiB over idle [%s]%s\n", binary.name.c_str(), server.memory().c_str(),
                  mib(after - idle), loadAverage().c_str(), failures(results).c_str());
      if (mallocStats) std::printf("%s", server.allocatorStats().c_str());
      ok = ok && failures(results).empty();
      std::fflush(stdout);
    }
  }

  std::printf("\n2. connection churn on the TLS listener from 100 addresses for %.0f s (%.0f connections/s held and "
              "reset, 20 full TLS handshakes/s): resident memory at idle and 10 s after\n",
              churnSeconds, churnRate);
  for (const Binary& binary : binaries) {
    RunningServer server(binary.path, film);
    const long idle = server.residentKiB();
    std::printf("  %-10s idle %s [%s]\n", binary.name.c_str(), server.memory().c_str(), loadAverage().c_str());
    testing::ConnectionChurn::Options options;
    options.port = server.port();
    options.sources = testing::ConnectionChurn::loopbackSources(100);
    options.connectionsPerSecond = churnRate;
    options.tls = true;
    options.duration = std::chrono::milliseconds(static_cast<long>(churnSeconds * 1000));
    std::size_t opened = 0, handshakes = 0;
    {
      testing::ConnectionChurn churn(options);
      HandshakeChurn full(server.port(), options.sources, 20);
      churn.join();
      full.stop();
      opened = churn.opened();
      handshakes = full.completed();
    }
    const long peak = testing::statusKiB(server.pid(), "VmHWM").value_or(0);
    std::this_thread::sleep_for(10s);
    const long after = server.residentKiB();
    std::printf("  %-10s %zu connections, %zu full handshakes; peak %.0f MiB; 10 s after: %s: %+.0f MiB over idle [%s]\n",
                binary.name.c_str(), opened, handshakes, mib(peak), server.memory().c_str(), mib(after - idle),
                loadAverage().c_str());
    if (mallocStats) std::printf("%s", server.allocatorStats().c_str());
    std::fflush(stdout);
  }

  std::printf("\n3. four sessions at once from one client, 20 s each: real-time rate past the burst (%d rounds, "
              "the binaries taking turns)\n", rounds);
  for (int round = 0; round < rounds; ++round) {
    for (const Binary& binary : binaries) {
      RunningServer server(binary.path, film);
      const std::string load = loadAverage();
      std::vector<SessionResult> results = playAtOnce(server.port(), 1, 4, 20);
      std::vector<double> rates;
      for (const SessionResult& r : results) {
        if (r.error.empty()) rates.push_back(r.afterBurstRate);
      }
      std::sort(rates.begin(), rates.end());
      std::printf("  %-10s %s [%s]%s\n", binary.name.c_str(),
                  rates.empty() ? "no rate"
                                : fmt::format("min {:.2f}x, median {:.2f}x, max {:.2f}x", rates.front(),
                                              rates[rates.size() / 2], rates.back())
                                      .c_str(),
                  load.c_str(), failures(results).c_str());
      ok = ok && failures(results).empty();
      std::fflush(stdout);
    }
  }

  std::printf("\n4. the whole film played to its end by one client (%d rounds, the binaries taking turns)\n", rounds);
  for (int round = 0; round < rounds; ++round) {
    for (const Binary& binary : binaries) {
      RunningServer server(binary.path, film);
      const std::string load = loadAverage();
      const double cpuBefore = testing::processorSeconds(server.pid()).value_or(0);
      const std::vector<SessionResult> results = play(server.port(), 0, 1, 0);
      const double cpu = testing::processorSeconds(server.pid()).value_or(0) - cpuBefore;
      const SessionResult& r = results.front();
      std::printf("  %-10s %llu frames; %.1f fps over the first %.0f s, %.1f fps overall; server processor %.1f s%s "
                  "[%s]\n",
                  binary.name.c_str(), static_cast<unsigned long long>(r.frames), r.burstFps, kSteadyAfter, r.overallFps,
                  cpu, r.natural ? "" : (" NOT TO ITS END: " + r.error).c_str(), load.c_str());
      ok = ok && r.natural;
      std::fflush(stdout);
    }
  }
  std::printf("\n%s\n", loadAverage().c_str());
  return ok ? 0 : 1;
}
