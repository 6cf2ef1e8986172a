/*
 * Keeps one whole server and one logged-in client alive and plays a tiny clip over HLS as often as
 * it is asked to, with gauges for what the process holds between rounds. A round starts a session
 * over the WebSocket, fetches the playlist and its first segment over plain HTTP, and stops the
 * session. A caller can then wait until no session is left and compare descriptors or resident
 * memory with an earlier reading. The server runs inside this process, so its use is part of those
 * figures.
 */
#include "HLSSessionCycle.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "media/TranscodingSessionManager.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/HangCap.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

MessageEnvelope request(const std::function<void(MessageEnvelope&)>& fill) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  fill(envelope);
  return envelope;
}

// One GET on a keep-alive connection: the status and the body.
std::pair<int, std::string> get(tcp::socket& socket, const std::string& target) {
  const std::string line = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(line));
  asio::streambuf buffer;
  // The read may take in bytes beyond the blank line, so headLength marks where the head ends;
  // what is left in the buffer after the consume is the start of the body.
  const std::size_t headLength = asio::read_until(socket, buffer, "\r\n\r\n");
  const std::string head(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(headLength));
  buffer.consume(headLength);
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
  const std::size_t lengthAt = head.find("Content-Length: ");
  // The 16 skips "Content-Length: " itself. An answer without that header counts as having an
  // empty body.
  const std::size_t length = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 16));
  // Only the missing part is read: with a length of 1000 and 300 bytes already buffered, 700 are
  // awaited. Asking for more would block, since the server may keep the connection open.
  if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()));
  std::string body(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  return {status, std::move(body)};
}

// The playlist, then the first segment it lists; what failed, if anything.
std::string visit(std::uint16_t port, const std::string& sessionID) {
  asio::io_context io;
  // Both requests go over this one socket, so the segment is fetched only if the connection
  // outlives the playlist's answer.
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const auto [status, playlist] = get(socket, "/" + sessionID + "/playlist.m3u8");
  if (status != 200) return fmt::format("playlist answered {}", status);
  const std::size_t first = playlist.find(sessionID + "_");
  if (first == std::string::npos) return "the playlist lists no segment: " + playlist;
  // The name runs from the session id to the end of its line, without the line break, and is
  // appended to the session's path below.
  const std::string segment = playlist.substr(first, playlist.find('\n', first) - first);
  const auto [segmentStatus, bytes] = get(socket, "/" + sessionID + "/" + segment);
  if (segmentStatus != 200 || bytes.empty()) return fmt::format("segment answered {} ({} bytes)", segmentStatus, bytes.size());
  return "";
}

}  // namespace

HLSSessionCycle::HLSSessionCycle() {
  const fs::path media = home_.root() / "Media";
  fs::create_directories(media);
  fs::copy_file(mediaFixture("hls-cycle-1s.mp4", videoTestSource(1.0, 64, 48, 10) + " ! " + h264Encoder(10) +
                                                     " ! mux.  " + audioTestSource(1.0) +
                                                     " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux"),
                media / "tiny.mp4");
  // The port is picked here and kept, so that playOne can reach the HLS listener without asking
  // the server for it.
  hlsPort_ = freePort();
  home_.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home_.defaults()->set(ServerConfiguration::kHLSPortKey, hlsPort_);
  server_ = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
  server_->settingsManager()->setPassword("open sesame");
  server_->locationsManager()->addLocation(media.string());
  server_->start();
  client_ = std::make_unique<WebSocketTestClient>(waitForWebSocketPort(*server_));
  const MessageEnvelope login = request([](MessageEnvelope& e) {
    e.mutable_login_request()->set_password("open sesame");
    e.mutable_login_request()->set_device_name("Long-running Player");
    e.mutable_login_request()->set_device_identifier("HLS-CYCLE");
  });
  if (!client_->request(login).login_response().success()) throw std::runtime_error("The login failed");
}

HLSSessionCycle::~HLSSessionCycle() {
  // The client goes before the server is stopped, so its connection is not open during the
  // shutdown.
  client_.reset();
  if (server_) server_->stop();
}

HLSSessionCycle::Played HLSSessionCycle::playOne() {
  const MessageEnvelope started = client_->request(request([](MessageEnvelope& e) {
    e.mutable_start_playback_request()->set_path("/Media/tiny.mp4");
    e.mutable_start_playback_request()->set_subtitle_track_index(-1);
    e.mutable_start_playback_request()->set_prefer_hls(true);
  }), 60s);
  const StartPlaybackResponse& answer = started.start_playback_response();
  if (!answer.error_message().empty()) return {"start: " + answer.error_message()};
  if (answer.session_id().empty()) return {"start: no session id"};
  // A failure reported here does not end the round: the session is still stopped, so that it is
  // not left over for the next one. The first failure is the one returned, and an empty string
  // means that the whole round worked.
  std::string failure = visit(hlsPort_, answer.session_id());
  const MessageEnvelope stopped = client_->request(request([&](MessageEnvelope& e) {
    e.mutable_stop_playback_request()->set_session_id(answer.session_id());
  }));
  if (failure.empty() && !stopped.stop_playback_response().error_message().empty()) {
    failure = "stop: " + stopped.stop_playback_response().error_message();
  }
  return {failure};
}

bool HLSSessionCycle::awaitNoSessions() const { return awaitNoSessions(*server_); }

bool HLSSessionCycle::awaitNoSessions(const ServerComposition& server) {
  return eventually([&] { return server.transcodingSessionManager()->sessions().empty(); });
}

// Counts the entries of /proc/self/fd except "." and "..". With only 0, 1 and 2 open, the listing
// shows 4 and the result is 3. If the folder cannot be opened the result is -1.
int HLSSessionCycle::openDescriptors() {
  int count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
    ::closedir(folder);
  }
  return count - 1;  // the listing's own
}

// Waits for the count to hold still through ten readings in a row, 50 ms apart, so about half a
// second. If it never does, the last reading is returned once the cap has passed.
int HLSSessionCycle::steadyDescriptors() {
  int last = openDescriptors();
  int unchanged = 0;
  for (const auto until = Clock::now() + testing::kHangCap; unchanged < 10 && Clock::now() < until; ++unchanged) {
    std::this_thread::sleep_for(50ms);
    const int now = openDescriptors();
    // The loop's own increment follows at once and brings this to 0, so the full ten readings are
    // needed again after a change.
    if (now != last) unchanged = -1;
    last = now;
  }
  return last;
}

// Returns as soon as the count is down to the limit, or with the last count when the cap runs out,
// so the caller still has to compare the result with the limit.
int HLSSessionCycle::descriptorsSettledAtMost(int limit) {
  int now = openDescriptors();
  for (const auto until = Clock::now() + testing::kHangCap; now > limit && Clock::now() < until; now = openDescriptors()) {
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

// Free heap memory is handed back to the system first, so that what the allocator merely keeps is
// not mistaken for growth. The second number in statm is the resident page count: 25600 pages of
// 4096 bytes make 100 MiB.
double HLSSessionCycle::residentMiB() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace marquelle::testing
