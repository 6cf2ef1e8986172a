/*
 * Reads back from the kernel, over a real loopback connection, the TCP options that
 * prepareAcceptedSocket sets on an accepted socket.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/AcceptedSocket.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int intOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, which none of the expected values equals.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// A socket accepted on 127.0.0.1 gets no Nagle delay and keep-alive probes every 30 s.
TEST(AcceptedSocketTest, KeepAliveEveryThirtySecondsAndNoDelay) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // The kernel completes the connection in the listen queue, so connect and accept can follow one
  // another on one thread.
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // Off beforehand, so the 1 read below comes from the call.
  EXPECT_EQ(intOption(accepted.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);

  prepareAcceptedSocket(accepted);
  EXPECT_EQ(intOption(accepted.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(intOption(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace marquelle
