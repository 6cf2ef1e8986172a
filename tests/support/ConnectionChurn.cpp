#include "support/ConnectionChurn.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <stdexcept>

namespace marquelle::testing {
namespace {

// The first bytes of a TLS 1.2 client hello that announces more than it sends: the server's TLS
// layer waits for the rest.
constexpr unsigned char kPartialHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03,
                                           0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
constexpr char kPartialRequest[] = "GET /index.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n";

struct Held {
  int fd = -1;
  bool wantsHandshake = false;  // its partial handshake is still to be sent
};

// Cut with a reset: no TIME_WAIT on this side, so a high renewal rate never runs out of ports.
void reset(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

int openFrom(const sockaddr_in& source, const sockaddr_in& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // The port is picked at connect time for the whole four-tuple, not reserved at bind time.
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
    reset(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> ConnectionChurn::loopbackSources(int count, int first) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    const int n = first - 2 + i;
    sources.push_back("127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250));
  }
  return sources;
}

ConnectionChurn::ConnectionChurn(Options options) : options_(std::move(options)) {
  if (options_.sources.empty()) throw std::invalid_argument("no source address");
  thread_ = std::thread([this] { run(); });
}

ConnectionChurn::~ConnectionChurn() { stop(); }

void ConnectionChurn::stop() {
  stopping_.store(true);
  join();
}

void ConnectionChurn::join() {
  if (thread_.joinable()) thread_.join();
}

namespace {

double threadCPUSeconds(clockid_t clock) {
  timespec spent{};
  if (::clock_gettime(clock, &spent) != 0) return -1;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace

double ConnectionChurn::cpuSeconds() const {
  if (const double ended = finalCpuSeconds_.load(); ended >= 0) return ended;
  clockid_t clock{};
  // The handle stays valid until join(); a thread that has just ended reports its final time.
  if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) == 0) {
    if (const double now = threadCPUSeconds(clock); now >= 0) return now;
  }
  return std::max(0.0, finalCpuSeconds_.load());
}

void ConnectionChurn::run() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(options_.port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  std::vector<sockaddr_in> sources;
  for (const std::string& text : options_.sources) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, text.c_str(), &source.sin_addr);
    sources.push_back(source);
  }
  std::vector<std::deque<Held>> held(sources.size());
  const std::string_view handshake =
      options_.tls ? std::string_view(reinterpret_cast<const char*>(kPartialHello), sizeof kPartialHello)
                   : std::string_view(kPartialRequest, sizeof kPartialRequest - 1);

  const auto started = std::chrono::steady_clock::now();
  const auto ends = started + options_.duration;
  std::size_t next = 0;
  std::size_t count = 0;
  while (!stopping_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= ends) break;
    if (options_.connectionsPerSecond > 0) {
      const double due = options_.connectionsPerSecond * std::chrono::duration<double>(now - started).count();
      if (static_cast<double>(count) >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
    }
    const std::size_t from = next++ % sources.size();
    ++count;
    std::deque<Held>& mine = held[from];
    // A connection opened a moment ago has usually finished its TCP handshake by now.
    for (Held& connection : mine) {
      if (connection.wantsHandshake &&
          ::send(connection.fd, handshake.data(), handshake.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        connection.wantsHandshake = false;
      }
    }
    const int fd = openFrom(sources[from], target);
    if (fd < 0) {
      failed_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of ports or descriptors: let some go
    } else {
      opened_.fetch_add(1);
      mine.push_back({fd, options_.partialHandshakeEvery != 0 && count % options_.partialHandshakeEvery == 0});
    }
    while (mine.size() > options_.keepPerAddress) {
      reset(mine.front().fd);
      mine.pop_front();
    }
  }
  for (auto& mine : held) {
    for (const Held& connection : mine) reset(connection.fd);
  }
  finalCpuSeconds_.store(threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID));
}

}  // namespace marquelle::testing
