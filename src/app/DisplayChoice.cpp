/*
 * Decides whether a window can be shown by trying the display sockets that the environment names.
 * A platform set by the user settles it at once; otherwise Wayland is tried first, then X11, and
 * the first socket that accepts a connection ends the search. The environment and the probe are
 * passed in, so the decision can run without a real display. A returned text is the reason for
 * having no window, and an empty optional means that nothing stands against one.
 */
#include "app/DisplayChoice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <regex>
#include <vector>

namespace marquelle {

namespace {

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The X server sockets of a local display ":N" or ":N.S"; none for a display on another host
// (it is left to Qt, which may reach it over the network).
std::optional<std::vector<std::string>> localX11Sockets(const std::string& display) {
  static const std::regex local(R"(^(unix)?:([0-9]+)(\.[0-9]+)?$)");
  std::smatch match;
  if (!std::regex_match(display, match, local)) return std::nullopt;
  // Only the display number names the socket: ":0.1" gives /tmp/.X11-unix/X0, and the screen is
  // dropped.
  const std::string path = "/tmp/.X11-unix/X" + match[2].str();
  return std::vector<std::string>{path, "@" + path};
}

bool acceptsConnection(const std::string& socketName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !socketName.empty() && socketName.front() == '@';
  const std::string name = abstract ? socketName.substr(1) : socketName;
  if (name.size() + 1 > sizeof(address.sun_path)) return false;
  std::size_t offset = abstract ? 1 : 0;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // A path counts its closing zero byte and an abstract name its leading one, so X0's 17
  // characters give 2 + 17 + 1 = 20 either way. Further zero bytes would become part of an
  // abstract name.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> DisplayChoice::offscreenReason(const Environment& environment, const SocketProbe& probe) {
  // A platform chosen by the user is theirs to keep, display or not.
  if (nonEmpty(environment("QT_QPA_PLATFORM"))) return std::nullopt;

  if (const std::optional<std::string> wayland = environment("WAYLAND_DISPLAY"); nonEmpty(wayland)) {
    std::string socket = *wayland;
    if (socket.front() != '/') {
      const std::optional<std::string> runtime = environment("XDG_RUNTIME_DIR");
      // "wayland-0" becomes /run/user/1000/wayland-0 when that is the runtime folder. Without one
      // the name leads nowhere, and X11 is tried.
      socket = nonEmpty(runtime) ? *runtime + "/" + socket : std::string();
    }
    if (!socket.empty() && probe(socket)) return std::nullopt;
  }

  const std::optional<std::string> display = environment("DISPLAY");
  if (!nonEmpty(display)) return std::string("no display is set (DISPLAY and WAYLAND_DISPLAY are empty)");
  const std::optional<std::vector<std::string>> sockets = localX11Sockets(*display);
  if (!sockets) return std::nullopt;
  for (const std::string& socket : *sockets) {
    if (probe(socket)) return std::nullopt;
  }
  return "the display " + *display + " does not answer";
}

std::optional<std::string> DisplayChoice::noWindowReason(const std::optional<std::string>& offscreenReason,
                                                         const std::string& platformName) {
  // The earlier reason wins, as it says why the platform became an offscreen one.
  if (offscreenReason) return offscreenReason;
  if (platformName == "offscreen" || platformName == "minimal") {
    return "its window platform is \"" + platformName + "\", which draws on no screen";
  }
  return std::nullopt;
}

std::optional<std::string> DisplayChoice::offscreenReason() {
  return offscreenReason(
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      acceptsConnection);
}

}  // namespace marquelle
