#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace marquelle::testing {

// A TCP connection from `source` (a loopback address, so each is a host of its own) to
// 127.0.0.1:`port` that sends nothing. Throws when the system cannot open it.
inline std::unique_ptr<boost::asio::ip::tcp::socket> idleSocket(boost::asio::io_context& io, std::uint16_t port,
                                                                const std::string& source) {
  namespace asio = boost::asio;
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->open(asio::ip::tcp::v4());
  socket->bind({asio::ip::make_address(source), 0});
  socket->connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Whether the server has closed (or reset) the connection; it may have sent bytes before.
inline bool closedByServer(boost::asio::ip::tcp::socket& socket) {
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  if (::poll(&descriptor, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace marquelle::testing
