/*
 * Turns the raw values behind the Status screen into display text, and decides what a saved
 * listener switch does at the next start. The functions keep no state and work from their
 * arguments alone; even relativeTime is handed the current time by its caller. Session rows store
 * plain numbers and format them on request through these helpers, while the polling pass uses the
 * path, codec and sorting helpers to build the rows.
 */
#include "ui/StatusRows.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "marquelle.pb.h"
#include "platform/Text.h"

namespace marquelle::ui {

std::string TranscodingSessionRow::formattedPosition() const { return statustext::formatPosition(currentPosition); }

std::string TranscodingSessionRow::formattedProgress() const {
  return statustext::formatProgress(currentPosition, duration);
}

std::string TranscodingSessionRow::formattedBitrate() const { return statustext::formatBitrate(bitrate); }

namespace statustext {

namespace {

// Whole seconds toward zero; a value that is not finite, or beyond what a day count can hold, is 0.
std::int64_t wholeSeconds(double seconds) {
  // The bound is tested before the cast because converting a double that std::int64_t cannot hold
  // is undefined behaviour.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return 0;
  return static_cast<std::int64_t>(std::trunc(seconds));
}

}  // namespace

std::string formatPosition(double seconds) {
  const std::int64_t s = wholeSeconds(seconds);
  // Hours appear from 3600 s on and are not padded: 3599.9 s is cut to 3599 and reads "59:59",
  // 3600 s reads "1:00:00".
  if (s < 3600) return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string formatProgress(double position, double duration) {
  std::int64_t percent = 0;
  if (std::isfinite(duration) && duration > 0 && std::isfinite(position)) {
    const double value = std::trunc(position / duration * 100.0);
    // Finite inputs can still give an infinite quotient when the duration is tiny, so the result
    // is tested again before the cast. 30 s of 120 s gives 25; 130 s of 120 s gives 108.
    if (std::isfinite(value) && std::fabs(value) < 1e15) percent = static_cast<std::int64_t>(value);
  }
  return fmt::format("{}%", percent);
}

std::string formatBitrate(std::int64_t bitsPerSecond) {
  if (bitsPerSecond < 1000000) {
    const double kilobits = static_cast<double>(bitsPerSecond) / 1000.0;
    // A whole multiple is printed without a decimal: 400000 gives "400 Kbps", 1500 gives "1.5
    // Kbps". The megabit branch below works the same way.
    if (bitsPerSecond % 1000 == 0) return fmt::format("{} Kbps", bitsPerSecond / 1000);
    return fmt::format("{:.1f} Kbps", kilobits);
  }
  if (bitsPerSecond % 1000000 == 0) return fmt::format("{} Mbps", bitsPerSecond / 1000000);
  return fmt::format("{:.1f} Mbps", static_cast<double>(bitsPerSecond) / 1000000.0);
}

std::string codecLabel(int codecPreference) {
  switch (codecPreference) {
    case CODEC_PREFERENCE_HEVC:
      return "HEVC";
    case CODEC_PREFERENCE_H264:
      return "H.264";
    default:
      return "Unknown";
  }
}

std::string clientCountText(std::int64_t count) {
  return fmt::format("{} {}", count, count == 1 ? "client" : "clients");
}

std::string portText(std::uint16_t port) { return fmt::format("{}", port); }

ListenerSwitch pendingSwitch(bool serverRunning, std::optional<bool> startedEnabled, bool savedEnabled, bool active) {
  if (!serverRunning || !startedEnabled) return ListenerSwitch::none;
  // "Starts" compares the saved setting with the one used at the last start, not with whether the
  // listener runs, so a listener that was started on but failed to open ends at none. "Stops"
  // looks at `active` instead, so switching off a listener that is not open asks for no restart.
  if (savedEnabled && !*startedEnabled) return ListenerSwitch::starts;
  if (!savedEnabled && active) return ListenerSwitch::stops;
  return ListenerSwitch::none;
}

std::string switchName(ListenerSwitch change) {
  switch (change) {
    case ListenerSwitch::starts:
      return "starts";
    case ListenerSwitch::stops:
      return "stops";
    case ListenerSwitch::none:
      break;
  }
  return "";
}

std::string restartNoticeText(bool portChanged, bool listenerSwitched) {
  if (listenerSwitched && portChanged) return "Ports and listeners changed. Restart app to apply.";
  if (listenerSwitched) return "A listener was switched on or off. Restart app to apply.";
  // Also reached when both flags are false, so the text means something only while a change is
  // pending.
  return "Port changed. Restart app to apply.";
}

std::pair<std::string, std::string> splitVirtualPath(std::string_view virtualPath) {
  std::vector<std::string> components;
  // Iterating a path yields the root as a component of its own and an empty last one after a
  // trailing slash; the empty one is dropped, so "/Movies/" becomes "/" and "Movies".
  for (const auto& part : std::filesystem::path(std::string(virtualPath))) {
    if (!part.empty()) components.push_back(part.string());
  }
  if (components.size() < 2) return {"", components.empty() ? "" : components.front()};
  std::filesystem::path folder;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) folder /= components[i];
  return {folder.string(), components.back()};
}

std::string lastPathComponent(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  // The size test keeps the root: "/" comes back as "/" rather than as an empty name, while
  // "/a/b/" is trimmed first and gives "b".
  if (slash == std::string_view::npos || trimmed.size() == 1) return std::string(trimmed);
  return std::string(trimmed.substr(slash + 1));
}

std::string relativeTime(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The cast cuts toward zero, so a time less than a second ahead also reads "now". The divisions
  // below round down as well: 119 s is "1 min. ago", and 364 days are "12 mo. ago".
  const auto difference = duration_cast<seconds>(now - at).count();
  const bool past = difference >= 0;
  const std::int64_t magnitude = past ? difference : -difference;
  std::string amount;
  if (magnitude < 1) return "now";
  if (magnitude < 60) {
    amount = fmt::format("{} sec.", magnitude);
  } else if (magnitude < 3600) {
    amount = fmt::format("{} min.", magnitude / 60);
  } else if (magnitude < 86400) {
    amount = fmt::format("{} hr.", magnitude / 3600);
  } else if (magnitude < 7 * 86400) {
    const std::int64_t days = magnitude / 86400;
    amount = fmt::format("{} {}", days, days == 1 ? "day" : "days");
  } else if (magnitude < 30 * 86400) {
    amount = fmt::format("{} wk.", magnitude / (7 * 86400));
  } else if (magnitude < 365 * 86400) {
    amount = fmt::format("{} mo.", magnitude / (30 * 86400));
  } else {
    amount = fmt::format("{} yr.", magnitude / (365 * 86400));
  }
  return past ? amount + " ago" : "in " + amount;
}

void sortSessionRows(std::vector<TranscodingSessionRow>& rows) {
  // Rows with the same device and file name keep the order in which they were appended.
  std::stable_sort(rows.begin(), rows.end(), [](const TranscodingSessionRow& a, const TranscodingSessionRow& b) {
    if (a.deviceName == b.deviceName) return text::naturalCompare(a.fileName, b.fileName) < 0;
    return text::naturalCompare(a.deviceName, b.deviceName) < 0;
  });
}

}  // namespace statustext
}  // namespace marquelle::ui
