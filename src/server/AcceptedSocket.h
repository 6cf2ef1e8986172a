#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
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

}  // namespace marquelle
