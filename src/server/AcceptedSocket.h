#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace marquelle {

inline constexpr int kKeepAliveIntervalSeconds = 30;

// How every listener sets up a socket it accepted: no Nagle delay, and TCP keep-alive probes every
// 30 s once the connection has been idle, so a client that vanished without closing is noticed.
// A failure only leaves the system's default; it is not an error.
template <typename Socket>
void prepareAcceptedSocket(Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int interval = kKeepAliveIntervalSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The remote host of an accepted socket as the listeners count it: IPv4 clients of a dual-stack
// listener arrive as ::ffff:a.b.c.d and are written as plain IPv4. Empty when the peer is gone.
template <typename Socket>
std::string remoteHostText(const Socket& socket) {
  boost::system::error_code error;
  const boost::asio::ip::address address = socket.remote_endpoint(error).address();
  if (error) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A listener bound to `bindAddress` and `port`, accepting IPv4 as well when the address is IPv6.
// Throws boost::system::system_error when the address cannot be bound.
inline std::shared_ptr<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& io,
                                                                    const std::string& bindAddress,
                                                                    std::uint16_t port) {
  namespace asio = boost::asio;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(bindAddress), port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false));
  acceptor->bind(endpoint);
  acceptor->listen();
  return acceptor;
}

}  // namespace marquelle
