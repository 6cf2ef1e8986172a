#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marquelle::ui {

// One running playback session as the Status screen lists it.
struct TranscodingSessionRow {
  std::string id;
  std::string deviceName;
  std::string directoryPath;  // the virtual folder; empty when the file lies in no location
  std::string fileName;
  double currentPosition = 0;  // seconds
  double duration = 0;         // seconds
  std::string codec;
  std::string resolution;
  std::int64_t bitrate = 0;  // bits per second

  // "07:05", "1:00:00"; a position that is not a finite number reads as 0.
  std::string formattedPosition() const;
  // "25%", not capped at 100; "0%" without a usable duration.
  std::string formattedProgress() const;
  // "400 Kbps", "1.5 Kbps", "2.8 Mbps".
  std::string formattedBitrate() const;

  bool operator==(const TranscodingSessionRow&) const = default;
};

// One connected WebSocket client.
struct SocketConnectionRow {
  std::string id;
  std::string deviceName;
  std::string clientAddress;
  std::chrono::system_clock::time_point connectedAt;  // when the client logged in

  bool operator==(const SocketConnectionRow&) const = default;
};

// What the next start does to a listener that Settings switches on or off.
enum class ListenerSwitch { none, starts, stops };

// What the rows of the Status screen need that is not a plain field.
namespace statustext {

// The switch saved for a listener since the running listeners started. `startedEnabled`: whether
// they were started with it on (none: not known); `active`: whether it listens now. A listener
// that was to start and could not is not waiting for a restart.
ListenerSwitch pendingSwitch(bool serverRunning, std::optional<bool> startedEnabled, bool savedEnabled, bool active);
// "starts", "stops" or "", as the screen names them.
std::string switchName(ListenerSwitch change);
// The restart notice's line under "Restart Required".
std::string restartNoticeText(bool portChanged, bool listenerSwitched);

std::string formatPosition(double seconds);
std::string formatProgress(double position, double duration);
std::string formatBitrate(std::int64_t bitsPerSecond);
// "HEVC", "H.264" or "Unknown" for a codec preference of the wire protocol.
std::string codecLabel(int codecPreference);
// "0 clients", "1 client", "2 clients".
std::string clientCountText(std::int64_t count);
// A port as a plain decimal number, never grouped.
std::string portText(std::uint16_t port);
// The folder and the name of a virtual path: "/Movies/Action/Heat.mkv" gives "/Movies/Action" and
// "Heat.mkv"; "/Movies" gives "/" and "Movies".
std::pair<std::string, std::string> splitVirtualPath(std::string_view virtualPath);
// The last component of an absolute path.
std::string lastPathComponent(std::string_view path);
// Abbreviated relative time of `at` seen from `now`: "now", "5 sec. ago", "3 min. ago", "2 hr. ago",
// "1 day ago", "in 4 min.".
std::string relativeTime(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);
// Stable sort by device name, then file name, in natural order (case ignored, digit runs by value).
void sortSessionRows(std::vector<TranscodingSessionRow>& rows);

}  // namespace statustext
}  // namespace marquelle::ui
