// The real server binary, measured from outside, while files on a share that stopped answering are
// asked for: each such file is a named pipe that no writer opens, so every open of it waits until
// the benchmark lets it through at the end. Each binary given runs in a home of its own, one after
// the other in the same run, with the machine's load beside each figure:
//
//  1. twenty thumbnails at once, each of its own hung file (from four clients: the server takes five
//     connections from one address), and 15 s in another client asking a thumbnail of an ordinary
//     film: how many of the twenty were answered within
//     60 s and when, when the ordinary one was, and the server's threads (idle, at the peak, and
//     once the pipes were let through);
//  2. twenty-four starts at once of hung files (pushed, audio only and HLS in turn, from four
//     clients): how many were answered within 200 s and when, with which texts, and how many lines of
//     the server's log say that a work found no place.
//
// Run: build/bench/app/bench_hung_share [--before=<older marquelle-server>]
// (this build's server is measured when it has been built; "before" is run first).
// Expected: every request answered within its own wait (a thumbnail's 3 s and release, a start's
// 10 s probe), the ordinary thumbnail served meanwhile, threads back near idle after the release.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WebSocketTestClient.h"
#include "config/ServerConfiguration.h"
#include "support/FreePort.h"
#include "support/MediaFixtures.h"
#include "support/ProcessMemory.h"
#include "BenchArguments.h"
#include "MachineLoad.h"
#include "ServerBinary.h"

using namespace marquelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr char kPassword[] = "bench password";
constexpr int kHungThumbnails = 20;
constexpr int kStalledStarts = 24;

std::string load() { return "load " + bench::loadAverage(); }

// A server binary in a home of its own, with an ordinary film and the hung files in its location.
class RunningServer {
 public:
  RunningServer(const fs::path& binary, const fs::path& film)
      : server_(binary, kPassword, [&](const fs::path& media, const testing::TempHome& home) {
          fs::copy_file(film, media / "film.mp4");
          // HLS starts are asked for: their listener on a free port of its own.
          home.defaults()->set(ServerConfiguration::kHLSPortKey, testing::freePort());
        }) {}
  ~RunningServer() { releaseHungFiles(10s); }
  std::uint16_t port() const { return server_.port(); }
  long threads() const { return testing::statusKiB(server_.pid(), "Threads").value_or(0); }
  std::size_t logLinesWith(const std::string& text) const {
    const std::string output = server_.output();
    std::size_t count = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
  }

  // A named pipe "<name>" in a folder of its own; its path as a client names it.
  std::string hungFile(const std::string& folder, const std::string& name) {
    fs::create_directories(server_.media() / folder);
    const fs::path pipe = server_.media() / folder / name;
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + pipe.string());
    pipes_.push_back(pipe);
    return "/Media/" + folder + "/" + name;
  }

  // Lets every open of the pipes through to an empty file, for `during`: a reader that opens one
  // again meanwhile is let through too.
  void releaseHungFiles(std::chrono::milliseconds during) {
    const auto until = Clock::now() + during;
    while (Clock::now() < until && !pipes_.empty()) {
      for (const fs::path& pipe : pipes_) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  // Stopped once the destructor has let the pipes through.
  bench::ServerBinary server_;
  std::vector<fs::path> pipes_;
};

std::unique_ptr<testing::WebSocketTestClient> loggedIn(std::uint16_t port, int index) {
  auto client = std::make_unique<testing::WebSocketTestClient>(port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password(kPassword);
  login.mutable_login_request()->set_device_name(fmt::format("bench-{}", index));
  login.mutable_login_request()->set_device_identifier(fmt::format("BENCH-{}", index));
  if (!client->request(login).login_response().success()) throw std::runtime_error("login failed");
  return client;
}

// One request's answer: when it came (seconds from the start of the case) and its error text.
struct Answer {
  std::optional<double> seconds;
  std::string error;
};

// The server takes five connections from one address (loopback included), so each client carries
// several requests: it sends them all, then gathers their answers until `until`. Answers by request
// index.
void askAll(testing::WebSocketTestClient& client, const std::vector<std::pair<std::size_t, MessageEnvelope>>& requests,
            Clock::time_point began, Clock::time_point until, std::vector<Answer>& answers) {
  std::map<std::string, std::size_t> waiting;
  for (const auto& [index, request] : requests) {
    MessageEnvelope envelope = request;
    envelope.set_request_id(fmt::format("request-{}", index));
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    waiting[envelope.request_id()] = index;
    client.send(envelope);
  }
  while (!waiting.empty() && Clock::now() < until) {
    MessageEnvelope envelope;
    try {
      envelope = client.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    } catch (const std::exception&) {
      break;
    }
    const auto found = waiting.find(envelope.correlation_id());
    if (found == waiting.end()) continue;
    Answer& answer = answers[found->second];
    answer.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (envelope.has_thumbnail_response()) answer.error = envelope.thumbnail_response().error_message();
    if (envelope.has_start_playback_response()) answer.error = envelope.start_playback_response().error_message();
    waiting.erase(found);
  }
}

// `count` requests made by `make`, spread over clients of their own (as many as the server takes
// from one address); their answers within `wait`.
std::vector<Answer> askSpread(std::uint16_t port, int firstClient, int count,
                              const std::function<MessageEnvelope(int)>& make, Clock::time_point began,
                              std::chrono::seconds wait) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<testing::WebSocketTestClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(loggedIn(port, firstClient + c));
  std::vector<Answer> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> askers;
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::pair<std::size_t, MessageEnvelope>> requests;
    for (int i = c; i < count; i += kClients) requests.emplace_back(static_cast<std::size_t>(i), make(i));
    askers.emplace_back([&, c, requests] { askAll(*clients[c], requests, began, began + wait, answers); });
  }
  for (std::thread& asker : askers) asker.join();
  return answers;
}

MessageEnvelope thumbnailOf(const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_thumbnail_request()->set_path(path);
  envelope.mutable_thumbnail_request()->set_offset_seconds(1);
  envelope.mutable_thumbnail_request()->set_max_width(320);
  envelope.mutable_thumbnail_request()->set_max_height(180);
  envelope.mutable_thumbnail_request()->set_quality(70);
  return envelope;
}

// "n of m answered, median x s, slowest y s" and each distinct text with its count.
std::string summary(const std::vector<Answer>& answers) {
  std::vector<double> times;
  std::map<std::string, int> texts;
  for (const Answer& answer : answers) {
    if (!answer.seconds) continue;
    times.push_back(*answer.seconds);
    ++texts[answer.error.empty() ? "(no error)" : answer.error];
  }
  std::ranges::sort(times);
  std::string text = fmt::format("{} of {} answered", times.size(), answers.size());
  if (!times.empty()) {
    text += fmt::format(", first {:.1f} s, median {:.1f} s, slowest {:.1f} s", times.front(), times[times.size() / 2],
                        times.back());
  }
  for (const auto& [error, count] : texts) text += fmt::format("\n      {} x \"{}\"", count, error.substr(0, 160));
  return text;
}

void thumbnailsOfHungFiles(RunningServer& server) {
  const long idle = server.threads();
  std::vector<std::string> paths;
  for (int i = 0; i < kHungThumbnails; ++i) paths.push_back(server.hungFile(fmt::format("thumb{}", i), "film.mp4"));
  std::vector<Answer> answers;
  std::vector<Answer> ordinary(1);
  std::atomic<long> peak = idle;
  std::atomic<bool> watching = true;
  std::thread watch([&] {
    while (watching) {
      peak = std::max(peak.load(), server.threads());
      std::this_thread::sleep_for(100ms);
    }
  });
  auto other = loggedIn(server.port(), 50);
  const auto began = Clock::now();
  std::thread asker([&] {
    std::this_thread::sleep_until(began + 15s);
    askAll(*other, {{0, thumbnailOf("/Media/film.mp4")}}, began, began + 75s, ordinary);
  });
  answers = askSpread(server.port(), 0, kHungThumbnails, [&](int i) { return thumbnailOf(paths[static_cast<std::size_t>(i)]); },
                      began, 60s);
  asker.join();
  watching = false;
  watch.join();
  std::printf("  %d thumbnails of hung files: %s [%s]\n", kHungThumbnails, summary(answers).c_str(), load().c_str());
  if (ordinary.front().seconds) {
    std::printf("  ordinary thumbnail asked at 15 s: answered %.2f s after it (%s)\n", *ordinary.front().seconds - 15,
                ordinary.front().error.empty() ? "an image" : ordinary.front().error.c_str());
  } else {
    std::printf("  ordinary thumbnail asked at 15 s: no answer in 60 s\n");
  }
  server.releaseHungFiles(10s);
  std::this_thread::sleep_for(5s);
  std::printf("  threads: idle %ld, peak %ld, 5 s after the pipes were let through %ld\n", idle, peak.load(),
              server.threads());
}

void stalledStarts(RunningServer& server) {
  const long idle = server.threads();
  const std::size_t notBegunBefore = server.logLinesWith("was not begun");
  std::vector<MessageEnvelope> starts;
  for (int i = 0; i < kStalledStarts; ++i) {
    const int kind = i % 3;  // pushed, audio only, HLS
    MessageEnvelope start;
    start.mutable_start_playback_request()->set_path(
        server.hungFile(fmt::format("start{}", i), kind == 1 ? "song.flac" : "film.mp4"));
    start.mutable_start_playback_request()->set_prefer_hls(kind == 2);
    start.mutable_start_playback_request()->set_subtitle_track_index(-1);
    starts.push_back(start);
  }
  const auto began = Clock::now();
  const std::vector<Answer> answers = askSpread(
      server.port(), 100, kStalledStarts, [&](int i) { return starts[static_cast<std::size_t>(i)]; }, began, 200s);
  const char* kinds[] = {"pushed", "audio only", "HLS"};
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<Answer> ofKind;
    for (int i = kind; i < kStalledStarts; i += 3) ofKind.push_back(answers[i]);
    std::printf("  %s starts of hung files: %s [%s]\n", kinds[kind], summary(ofKind).c_str(), load().c_str());
  }
  std::printf("  log lines that a work found no place: %zu; threads idle %ld, after the starts %ld\n",
              server.logLinesWith("was not begun") - notBegunBefore, idle, server.threads());
}

struct Binary {
  std::string name;
  fs::path path;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Binary> binaries;
  const bench::Arguments arguments(argc, argv, "[--before=<older marquelle-server>]");
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--before=", 0) == 0) binaries.push_back({"before", argument.substr(9)});
    else arguments.fail("unknown option \"" + argument + "\"");
  }
  if (fs::exists(MARQUELLE_SERVER_BINARY)) {
    binaries.push_back({"this build", MARQUELLE_SERVER_BINARY});
  } else {
    std::printf("this build's server is not built (%s): build marquelle-server to measure it\n", MARQUELLE_SERVER_BINARY);
  }
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 1);
  const fs::path film = testing::h264AacMp4();
  std::printf("%u cores; hung files are named pipes no writer opens\n", std::thread::hardware_concurrency());
  for (const Binary& binary : binaries) {
    std::printf("%s (%s) [%s]\n", binary.name.c_str(), binary.path.c_str(), load().c_str());
    RunningServer server(binary.path, film);
    thumbnailsOfHungFiles(server);
    stalledStarts(server);
  }
  return 0;
}
