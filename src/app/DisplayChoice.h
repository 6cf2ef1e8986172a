#pragma once

#include <functional>
#include <optional>
#include <string>

namespace marquelle {

// Whether the window can go to a display, decided before Qt starts: Qt aborts the process when
// the platform it picks cannot reach its display, and a server started from a service manager or
// an SSH session has none. With no platform chosen (QT_QPA_PLATFORM) and no reachable X11 or
// Wayland display, the window runs off screen while the server serves on.
struct DisplayChoice {
  // Reads an environment variable (none when unset).
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;
  // Whether a local socket (a path, or "@name" for an abstract one) accepts a connection.
  using SocketProbe = std::function<bool(const std::string& socket)>;

  // The reason to run off screen, or none when a display (or a chosen platform) is there.
  static std::optional<std::string> offscreenReason(const Environment& environment, const SocketProbe& probe);
  // The same over the process's environment and real sockets.
  static std::optional<std::string> offscreenReason();
  // Why no window can be shown once Qt runs on `platformName`, or none when one can: the reason to
  // run off screen, else a platform that draws nowhere (off screen or minimal), whoever chose it.
  static std::optional<std::string> noWindowReason(const std::optional<std::string>& offscreenReason,
                                                   const std::string& platformName);
};

}  // namespace marquelle
