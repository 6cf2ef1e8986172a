/*
 * Tests at intervals whether this host's external address accepts a TLS connection on the port,
 * reports a warning when it does not, and withdraws it when a later test succeeds. start() spawns
 * a coroutine on the strand that waits, runs a check and waits again; stop() ends it through the
 * Loop object they share. The coroutine holds the diagnostic strongly during a check but only
 * weakly while waiting, so dropping the last owner ends the checking.
 */
#include "server/FirewallDiagnostic.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/ServiceAdvertiser.h"

namespace marquelle {

namespace asio = boost::asio;

// One running check loop: its timer is cancelled to end it.
struct FirewallDiagnostic::Loop {
  explicit Loop(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool cancelled = false;  // on the timer's strand
};

// Lower is preferred: en0 gives 1, enp3s0 gives 3 and eth0 gives 4. The system probe starts its
// search from 5, so a rank of 5 or more would never be picked.
int firewallInterfaceRank(const std::string& name) {
  if (name == "en0") return 1;
  if (name == "en1") return 2;
  if (name.starts_with("en")) return 3;
  return 4;
}

std::string FirewallDiagnostic::timeoutWarning() {
  return "New client connections appear to be blocked (connection timed out). Check the system firewall (ufw or "
         "firewalld).";
}

std::string FirewallDiagnostic::failureWarning(std::uint16_t port) {
  return fmt::format(
      "New client connections may be blocked by the system firewall (ufw or firewalld). Allow incoming TCP "
      "connections on port {}, for example: sudo ufw allow {}/tcp",
      port, port);
}

std::shared_ptr<FirewallDiagnostic> FirewallDiagnostic::create(
    asio::any_io_executor executor, std::uint16_t port, std::function<void(std::optional<std::string>)> onWarningChanged,
    std::shared_ptr<FirewallProbe> probe, Options options) {
  return std::shared_ptr<FirewallDiagnostic>(
      new FirewallDiagnostic(std::move(executor), port, std::move(onWarningChanged), std::move(probe), options));
}

FirewallDiagnostic::FirewallDiagnostic(asio::any_io_executor executor, std::uint16_t port,
                                       std::function<void(std::optional<std::string>)> onWarningChanged,
                                       std::shared_ptr<FirewallProbe> probe, Options options)
    : executor_(asio::make_strand(executor)),
      port_(port),
      onWarningChanged_(std::move(onWarningChanged)),
      probe_(probe ? std::move(probe) : makeSystemFirewallProbe()),
      options_(options) {}

FirewallDiagnostic::~FirewallDiagnostic() { stop(); }

void FirewallDiagnostic::start() {
  // Ends an earlier loop first, so that a restart does not leave two loops checking; this also
  // holds when loopback-only mode then returns early.
  stop();
  if (isLoopbackOnly()) {
    logger_.info("Firewall diagnostic off: loopback-only mode");
    return;
  }
  auto loop = std::make_shared<Loop>(executor_);
  {
    std::lock_guard lock(mutex_);
    loop_ = loop;
  }
  std::weak_ptr<FirewallDiagnostic> weak = weak_from_this();
  asio::co_spawn(
      executor_,
      [weak, loop]() -> asio::awaitable<void> {
        std::chrono::milliseconds wait;
        {
          // The strong reference must go before the wait, or the coroutine would keep the
          // diagnostic alive and its destructor, which calls stop(), would not run.
          auto self = weak.lock();
          if (!self) co_return;
          wait = self->options_.initialDelay;
        }
        for (;;) {
          loop->timer.expires_after(wait);
          boost::system::error_code ec;
          co_await loop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          // The flag covers a cancel that finds no wait to abort, because the timer had already
          // expired or a check was running: the wait then ends without an error.
          if (ec || loop->cancelled) co_return;
          auto self = weak.lock();
          if (!self) co_return;
          auto check = self->runCheck();
          co_await std::move(check);
          wait = self->options_.checkInterval;
        }
      },
      asio::detached);
}

void FirewallDiagnostic::stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  // Posted so that the timer and the flag are touched on the strand. It captures the loop and not
  // this, because the destructor calls stop() and the handler may run after the object is gone.
  asio::post(executor_, [loop] {
    loop->cancelled = true;
    loop->timer.cancel();
  });
}

asio::awaitable<void> FirewallDiagnostic::runCheck() {
  const std::optional<std::string> host = probe_->findExternalIPv4Address();
  if (!host) {
    logger_.debug("Firewall diagnostic: no external IPv4 address found, skipping");
    // The alert state stays as it was, so a warning already raised stands until a test succeeds.
    co_return;
  }
  logger_.info(fmt::format("Firewall diagnostic: testing TLS connection to {}:{}", *host, port_));
  auto test = probe_->testTLSConnection(*host, port_, options_.connectionTimeout);
  const FirewallProbe::TestResult result = co_await std::move(test);
  if (result.kind == FirewallProbe::TestResult::Kind::success) {
    logger_.info("Firewall diagnostic: external TLS connection succeeded");
    if (hasAlerted_) {
      hasAlerted_ = false;
      if (onWarningChanged_) onWarningChanged_(std::nullopt);
    }
    co_return;
  }
  const bool timedOut = result.kind == FirewallProbe::TestResult::Kind::timeout;
  if (timedOut) {
    logger_.warning("Firewall diagnostic: external TLS connection timed out");
  } else {
    logger_.warning("Firewall diagnostic: external TLS connection failed \u2014 " + result.message);
  }
  // One warning per run of failures: for timeout, failure, success, timeout the callback gets the
  // timeout text, nothing, nullopt, then the timeout text again.
  if (hasAlerted_) {
    logger_.debug("Firewall diagnostic: already alerted, suppressing repeat warning");
    co_return;
  }
  hasAlerted_ = true;
  if (onWarningChanged_) onWarningChanged_(timedOut ? timeoutWarning() : failureWarning(port_));
}

}  // namespace marquelle
