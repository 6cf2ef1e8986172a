/*
 * Finds an external IPv4 address of this machine and tests whether a TLS handshake completes there
 * within a time limit. The address search is a synchronous walk over the interfaces; the test is a
 * coroutine that races the connection against a timer. The two share no state: the caller passes
 * the address to the test and gets back success, failure with a message, or timeout.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/FirewallDiagnostic.h"

namespace marquelle {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class SystemFirewallProbe : public FirewallProbe {
 public:
  std::optional<std::string> findExternalIPv4Address() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> best;
    // One above the worst rank, 4, so the first usable interface is taken whatever its name. With
    // eth0 and then en0, rank 4 beats 5 and rank 1 beats 4; a later equal rank changes nothing.
    int bestRank = 5;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const int rank = firewallInterfaceRank(entry->ifa_name ? entry->ifa_name : "");
      if (rank >= bestRank) continue;
      char host[1025] = {};
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
        continue;
      }
      best = host;
      bestRank = rank;
    }
    ::freeifaddrs(list);
    return best;
  }

  asio::awaitable<TestResult> testTLSConnection(std::string host, std::uint16_t port,
                                                std::chrono::milliseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context.set_verify_mode(asio::ssl::verify_none);  // the server's own self-signed certificate
    asio::ssl::stream<tcp::socket> stream(executor, context);
    asio::steady_timer timer(executor, timeout);
    boost::system::error_code ec;
    auto connectAndHandshake = [&]() -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code step;
      boost::system::error_code parseError;
      // Only a numeric address parses; no name is looked up, and a host name ends the test as
      // failed.
      const auto address = asio::ip::make_address(host, parseError);
      if (parseError) co_return parseError;
      co_await stream.next_layer().async_connect(tcp::endpoint(address, port),
                                                 asio::redirect_error(asio::use_awaitable, step));
      if (step) co_return step;
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, step));
      co_return step;
    };
    // The side that finishes first cancels the other. Both report errors as values because ||
    // passes over a side that throws: a refused connection would then wait for the timer and come
    // out as a timeout.
    auto outcome = co_await (connectAndHandshake() ||
                             timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    // Index 1 means the timer won; the variant then holds no connection result, so this check must
    // come before std::get<0>.
    if (outcome.index() == 1) co_return TestResult{TestResult::Kind::timeout, ""};
    const boost::system::error_code result = std::get<0>(outcome);
    if (result) co_return TestResult{TestResult::Kind::failed, result.message()};
    co_return TestResult{TestResult::Kind::success, ""};
  }
};

}  // namespace

std::shared_ptr<FirewallProbe> makeSystemFirewallProbe() { return std::make_shared<SystemFirewallProbe>(); }

}  // namespace marquelle
