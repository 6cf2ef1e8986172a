/*
 * Drives the firewall diagnostic with scripted probe results instead of a real network, then tries
 * the system probe against loopback ports. The fixture runs one io_context on a single worker
 * thread; a check is spawned onto it and waited for through a future, so the test body and the
 * coroutines are on different threads. Warnings passed to the callback are collected under a mutex
 * and compared as a sequence, where an empty optional means the warning was cleared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>

#include "server/FirewallDiagnostic.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Result = FirewallProbe::TestResult;

// Answers checks from a script; never touches the network.
class ScriptedProbe : public FirewallProbe {
 public:
  std::optional<std::string> address = "192.168.1.20";
  std::deque<Result> results;
  // Atomic because the worker thread counts while the test thread polls.
  std::atomic<int> tests{0};
  std::optional<std::string> findExternalIPv4Address() override { return address; }
  asio::awaitable<Result> testTLSConnection(std::string, std::uint16_t, std::chrono::milliseconds) override {
    ++tests;
    // An exhausted script answers with a default Result, so the loop test can run without
    // scripting its checks.
    Result next = results.empty() ? Result{} : results.front();
    if (!results.empty()) results.pop_front();
    co_return next;
  }
};

class FirewallDiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override { worker = std::thread([this] { io.run(); }); }
  // The worker must be joined before the members go: destroying a joinable std::thread terminates
  // the process. stop() makes run() return even if a loop's timer is still pending.
  void TearDown() override {
    guard.reset();
    io.stop();
    worker.join();
  }
  std::shared_ptr<FirewallDiagnostic> make(FirewallDiagnostic::Options options = {}) {
    return FirewallDiagnostic::create(io.get_executor(), 18081, [this](std::optional<std::string> warning) {
      std::lock_guard lock(mutex);
      warnings.push_back(warning);
    }, probe, options);
  }
  void check(FirewallDiagnostic& diagnostic) {
    // Blocks until the check has finished, so call it from the test thread only; on the worker it
    // would wait for itself.
    asio::co_spawn(io, diagnostic.runCheck(), asio::use_future).get();
  }
  std::vector<std::optional<std::string>> seen() {
    std::lock_guard lock(mutex);
    return warnings;
  }

  asio::io_context io;
  // Keeps run() from returning while no check or timer is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::mutex mutex;
  std::vector<std::optional<std::string>> warnings;
};

TEST_F(FirewallDiagnosticTest, AWarningIsRaisedOnceAndClearedByASuccess) {
  // Four checks give three callbacks: the timeout raises a warning, the refusal right after it
  // adds nothing because one is already up, the success clears it, and the last refusal raises a
  // new one with its own text.
  probe->results = {{Result::Kind::timeout, ""}, {Result::Kind::failed, "refused"}, {Result::Kind::success, ""},
                    {Result::Kind::failed, "refused"}};
  auto diagnostic = make();
  for (int i = 0; i < 4; ++i) check(*diagnostic);
  const std::vector<std::optional<std::string>> expected = {
      FirewallDiagnostic::timeoutWarning(), std::nullopt, FirewallDiagnostic::failureWarning(18081)};
  EXPECT_EQ(seen(), expected);
  EXPECT_NE(FirewallDiagnostic::timeoutWarning().find("the system firewall (ufw or firewalld)"), std::string::npos);
  EXPECT_NE(FirewallDiagnostic::failureWarning(18081).find("the system firewall (ufw or firewalld)"), std::string::npos);
}

TEST_F(FirewallDiagnosticTest, WithoutALanAddressNothingIsTested) {
  probe->address.reset();
  auto diagnostic = make();
  check(*diagnostic);
  EXPECT_EQ(probe->tests, 0);
  EXPECT_TRUE(seen().empty());
}

TEST_F(FirewallDiagnosticTest, TheLoopRunsAfterItsDelayStopsOnRequestAndIsOffInLoopbackOnlyMode) {
  FirewallDiagnostic::Options options;
  options.initialDelay = 200ms;
  options.checkInterval = 100ms;
  {
    auto diagnostic = make(options);
    diagnostic->start();  // the harness runs loopback-only: no loop at all
    // Twice the initial delay, so a loop that had started would have tested by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(probe->tests, 0);
  }
  const char* saved = std::getenv("MARQUELLE_LOOPBACK_ONLY");
  // Copied because the pointer from getenv may not survive the unsetenv below.
  const std::string savedValue = saved ? saved : "";
  ::unsetenv("MARQUELLE_LOOPBACK_ONLY");  // the probe is scripted: nothing leaves the machine
  auto stoppedEarly = make(options);
  stoppedEarly->start();
  // Stopped within its 200 ms delay. It shares the probe with the second diagnostic, so a loop
  // that survived would also raise the count checked at the end.
  stoppedEarly->stop();
  auto running = make(options);
  running->start();
  // The first check after the delay, then one per interval.
  EXPECT_TRUE(testing::eventually([&] { return probe->tests >= 2; })) << probe->tests << " checks";
  running->stop();
  if (saved) ::setenv("MARQUELLE_LOOPBACK_ONLY", savedValue.c_str(), 1);
  // The stop has reached the loop: it was posted to the loop's one thread before this.
  asio::post(io, asio::use_future).get();
  const int afterStop = probe->tests;
  EXPECT_GE(afterStop, 2);
  // No check after the stop, for three of its intervals (the loop's timer runs on the steady clock,
  // which the test cannot move).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe->tests, afterStop);
}

TEST(FirewallProbeTest, TheSystemProbeTellsFailureFromTimeoutOnLoopback) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto probe = makeSystemFirewallProbe();
  auto test = [&](std::uint16_t port, std::chrono::milliseconds timeout) {
    return asio::co_spawn(io, probe->testTLSConnection("127.0.0.1", port, timeout), asio::use_future).get();
  };

  // A listener that accepts but never speaks TLS: the handshake times out.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Holds the accepted connection open until the test ends; closing it would end the handshake
  // with an error instead of a timeout.
  tcp::socket held(io);
  silent.async_accept(held, [](const boost::system::error_code&) {});
  EXPECT_EQ(test(silent.local_endpoint().port(), 300ms).kind, Result::Kind::timeout);

  // A closed port: the connection fails with the system's reason.
  std::uint16_t closedPort = 0;
  {
    // Port 0 lets the system pick a free port; leaving the scope closes the listener, so
    // connecting there is refused.
    tcp::acceptor temporary(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = temporary.local_endpoint().port();
  }
  const Result refused = test(closedPort, 2s);
  EXPECT_EQ(refused.kind, Result::Kind::failed);
  EXPECT_FALSE(refused.message.empty());

  // All but wlan0 begin with "en", yet each has its own rank, so matching the prefix alone is not
  // enough.
  EXPECT_EQ(firewallInterfaceRank("en0"), 1);
  EXPECT_EQ(firewallInterfaceRank("en1"), 2);
  EXPECT_EQ(firewallInterfaceRank("enp3s0"), 3);
  EXPECT_EQ(firewallInterfaceRank("wlan0"), 4);
  work.reset();
  io.stop();
  worker.join();
}

}  // namespace
}  // namespace marquelle
