#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "logging/AppLogger.h"

namespace marquelle {

// What the firewall self-check does beyond this process: find the machine's own LAN address and
// try a TLS connection to it. Replaced by a fake in tests, which never leave the machine.
class FirewallProbe {
 public:
  struct TestResult {
    enum class Kind { success, timeout, failed };
    Kind kind = Kind::success;
    std::string message;  // failed
  };
  virtual ~FirewallProbe() = default;
  // The IPv4 address of the preferred interface that is up and not loopback, as dotted text.
  virtual std::optional<std::string> findExternalIPv4Address() = 0;
  // One TLS connection (1.2 at least, the server's own certificate accepted) within `timeout`.
  virtual boost::asio::awaitable<TestResult> testTLSConnection(std::string host, std::uint16_t port,
                                                               std::chrono::milliseconds timeout) = 0;
};

// The probe that really connects (getifaddrs and an OpenSSL client through Asio).
std::shared_ptr<FirewallProbe> makeSystemFirewallProbe();

// Interface ranking for the address choice: "en0" 1, "en1" 2, other "en..." 3, the rest 4.
int firewallInterfaceRank(const std::string& name);

// Detects a firewall that blocks new incoming connections while the server looks healthy: 30 s
// after start and then hourly, connects to the server's own TLS WebSocket port through the
// machine's LAN address. A failed or timed-out check raises one warning (through the callback)
// until a later check succeeds and clears it. Best effort: nothing else depends on it.
// With MARQUELLE_LOOPBACK_ONLY=1 start() does nothing, so no traffic leaves the machine.
//
// Concurrency: the check loop runs as one coroutine on a strand of `executor`; `hasAlerted_` is
// touched only by it; the loop handle is guarded by `mutex_`.
class FirewallDiagnostic : public std::enable_shared_from_this<FirewallDiagnostic> {
 public:
  struct Options {
    std::chrono::milliseconds initialDelay = std::chrono::seconds(30);
    std::chrono::milliseconds checkInterval = std::chrono::hours(1);
    std::chrono::milliseconds connectionTimeout = std::chrono::seconds(5);
  };
  static std::shared_ptr<FirewallDiagnostic> create(boost::asio::any_io_executor executor, std::uint16_t port,
                                                    std::function<void(std::optional<std::string>)> onWarningChanged,
                                                    std::shared_ptr<FirewallProbe> probe, Options options);
  ~FirewallDiagnostic();

  void start();
  void stop();
  boost::asio::awaitable<void> runCheck();

  static std::string timeoutWarning();
  static std::string failureWarning(std::uint16_t port);

 private:
  struct Loop;
  FirewallDiagnostic(boost::asio::any_io_executor executor, std::uint16_t port,
                     std::function<void(std::optional<std::string>)> onWarningChanged,
                     std::shared_ptr<FirewallProbe> probe, Options options);

  boost::asio::any_io_executor executor_;
  const std::uint16_t port_;
  const std::function<void(std::optional<std::string>)> onWarningChanged_;
  const std::shared_ptr<FirewallProbe> probe_;
  const Options options_;
  AppLogger logger_{"FirewallDiagnostic"};
  bool hasAlerted_ = false;  // the check loop only
  std::mutex mutex_;
  std::shared_ptr<Loop> loop_;  // guarded by mutex_
};

}  // namespace marquelle
