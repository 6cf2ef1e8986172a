/*
 * Binds a loopback socket without naming a port, so that the kernel picks an ephemeral one, then
 * reads the pick back and closes the socket to free it for the caller's server.
 */
#include "support/FreePort.h"

#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marquelle::testing {

std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("freePort: no socket");
  // Zero-initialising leaves sin_port at 0, which asks for any free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("freePort: no ephemeral port");
  return ntohs(address.sin_port);
}

}  // namespace marquelle::testing
