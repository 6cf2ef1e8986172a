/*
 * Rewrites a session's HLS playlist line by line, adding the type and start tags after its header
 * and cutting a list without an end marker at a time horizon. serve finds or records, under the
 * mutex, when the session was first asked for, turns the time since then into that horizon and
 * leaves the rewriting to shown, which keeps no state between calls.
 */
#include "server/HLSPlaylistExposure.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace marquelle {

namespace {

constexpr std::string_view kHeader = "#EXTM3U";
constexpr std::string_view kEventType = "#EXT-X-PLAYLIST-TYPE:EVENT";
constexpr std::string_view kStartPoint = "#EXT-X-START:TIME-OFFSET=0,PRECISE=YES";

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A segment's tag with its length to the millisecond: the muxer writes the double it holds
// ("1.9839999675750732"). A length of three decimals or fewer is kept as written.
std::string segmentTag(std::string_view line, double& seconds) {
  // The caller has already matched the eight characters of "#EXTINF:".
  const std::string_view rest = line.substr(8);
  const std::size_t comma = rest.find(',');
  const std::string_view length = rest.substr(0, comma);
  seconds = std::strtod(std::string(length).c_str(), nullptr);
  const std::size_t point = length.find('.');
  if (point == std::string_view::npos || length.size() - point - 1 <= 3 || !std::isfinite(seconds)) {
    return std::string(line);
  }
  // The caller's running total uses the same rounded length the player reads: 1.9839999675750732
  // counts and prints as 1.984.
  seconds = std::round(seconds * 1000) / 1000;
  return fmt::format("#EXTINF:{:.3f}{}", seconds, comma == std::string_view::npos ? "" : rest.substr(comma));
}

}  // namespace

HLSPlaylistExposure::HLSPlaylistExposure(SessionLiveness isLive, Clock clock)
    : isLive_(std::move(isLive)), clock_(std::move(clock)) {}

std::size_t HLSPlaylistExposure::keptSessions() const {
  std::lock_guard lock(mutex_);
  return firstServed_.size();
}

std::string HLSPlaylistExposure::shown(std::string_view playlist, double visibleSeconds) {
  const std::vector<std::string_view> lines = linesOf(playlist);
  const bool finished = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with("#EXT-X-ENDLIST");
  });
  const bool typed = playlist.find("#EXT-X-PLAYLIST-TYPE:") != std::string_view::npos;
  const bool started = playlist.find("#EXT-X-START:") != std::string_view::npos;

  std::string out;
  out.reserve(playlist.size() + 80);
  double listedSeconds = 0;  // where the next segment begins
  int listed = 0;
  std::string pending;  // a segment's tag lines, kept until its address decides whether it is shown
  double pendingSeconds = 0;
  bool hidden = false;  // a segment was left out: so is everything after it
  for (std::string_view line : lines) {
    if (line == kHeader) {
      out.append(line).append("\n");
      if (!typed) out.append(kEventType).append("\n");
      if (!started) out.append(kStartPoint).append("\n");
      continue;
    }
    if (hidden) continue;
    if (line.empty()) {
      (pending.empty() ? out : pending).append("\n");
      continue;
    }
    if (line.starts_with("#EXTINF:")) {
      pending.append(segmentTag(line, pendingSeconds)).append("\n");
      continue;
    }
    if (!pending.empty() && line.front() != '#') {
      // A segment's address ends its entry.
      const double end = listedSeconds + pendingSeconds;
      // With 6 s visible and segments of 2 s, those ending at 2, 4 and 6 are shown and the one
      // ending at 8 is held back. The extra millisecond absorbs the error of adding doubles. The
      // first segment is shown however long it is, so the player has something to start with.
      if (!finished && listed > 0 && end > visibleSeconds + 1e-3) {
        hidden = true;
        continue;
      }
      out.append(pending).append(line).append("\n");
      pending.clear();
      listedSeconds = end;
      ++listed;
      continue;
    }
    if (!pending.empty() && line.front() == '#') {
      pending.append(line).append("\n");
      continue;
    }
    out.append(line).append("\n");
  }
  // Tags still pending, of a hidden segment or of one with no address line yet, are left out.
  return out;
}

std::string HLSPlaylistExposure::serve(const std::string& sessionID, std::string_view playlist) {
  const auto now = clock_();
  std::chrono::steady_clock::time_point first;
  {
    std::lock_guard lock(mutex_);
    auto found = firstServed_.find(sessionID);
    if (found == firstServed_.end()) {
      // A new session: the times of the sessions that have ended go first.
      std::erase_if(firstServed_, [this](const auto& entry) { return !isLive_(entry.first); });
      // No time is stored for this session, so its next request tries again for a place.
      if (firstServed_.size() >= kMaxSessions) return shown(playlist, std::numeric_limits<double>::infinity());
      found = firstServed_.emplace(sessionID, now).first;
    }
    // Copied under the lock, since another request may erase the entry once it is released.
    first = found->second;
  }
  // 2.5 s after the first request the horizon is 8.5 s, enough for four segments of 2 s.
  const double elapsed = std::chrono::duration<double>(now - first).count();
  return shown(playlist, kLeadSeconds + elapsed);
}

}  // namespace marquelle
