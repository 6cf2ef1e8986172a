#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace marquelle::testing {

// A loopback attacker for tests and benchmarks: from each of its source addresses (127.0.0.x, so
// each counts as a host of its own) it opens TCP connections to 127.0.0.1:`port` at a renewal rate
// shared by all of them, keeps its newest `keepPerAddress` connections from each address open
// without a request and cuts older ones with a reset. Some connections send the first bytes of a
// TLS hello (or of an HTTP request head) before they are cut, so the server meets connections
// reset in the middle of a handshake as well as idle ones.
//
// It runs on a thread of its own from construction until stop() or the end of `duration`; sockets
// are non-blocking, so a server that stops accepting never stalls it.
class ConnectionChurn {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::vector<std::string> sources{"127.0.0.2"};
    // Connections opened per second, all sources together; 0: as fast as the machine allows.
    double connectionsPerSecond = 0;
    std::size_t keepPerAddress = 6;
    // Every n-th connection starts a handshake it never finishes (0: none do).
    std::size_t partialHandshakeEvery = 3;
    // Whether the partial handshake is a TLS hello (else the first line of an HTTP request).
    bool tls = true;
    std::chrono::milliseconds duration = std::chrono::seconds(5);
  };

  // `count` loopback source addresses 127.0.<n>.<m>, starting at 127.0.0.`first` and never 127.0.0.1.
  static std::vector<std::string> loopbackSources(int count, int first = 2);

  explicit ConnectionChurn(Options options);
  ~ConnectionChurn();
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  // Stops renewing and resets every connection still open. Waits for the thread.
  void stop();
  // Waits until `duration` has passed and the connections are cut.
  void join();
  // Connections opened so far, and those the system refused to open (out of ports or descriptors).
  std::size_t opened() const { return opened_.load(); }
  std::size_t failed() const { return failed_.load(); }
  // CPU time the attacker's thread has used so far, so a benchmark can leave it out of the
  // process's own.
  double cpuSeconds() const;

 private:
  void run();

  Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<double> finalCpuSeconds_{-1};  // set as the thread ends
  std::thread thread_;
};

}  // namespace marquelle::testing
