#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace marquelle {

// What a player is shown of a session's growing playlist, so that every player starts at its first
// segment and plays on to the end.
//
// Players join a playlist without an end marker as live: three segments before its end (ffmpeg's
// and mpv's reader, GStreamer's hlsdemux), or some seconds before it (VLC); hls.js honours a start
// point. The session makes its first seconds faster than real time (and audio runs unpaced), so a
// player that opens the whole list joins late and loses the beginning. Each session's list is
// therefore shown as it would grow from a live source that started when the player first asked:
// the segments that end within kLeadSeconds of that moment, then one more segment's worth per
// second of real time; a finished list (end marker) is shown whole. Every list also names its start
// point ("#EXT-X-START:TIME-OFFSET=0,PRECISE=YES") and, unless it names its type, is an event list.
//
// A session's first-request time is kept exactly while the session lives, so its shown list only
// grows: a session lives while `isLive` says so (the HLS server asks whether its folder is still
// there; a session deletes its folder when it stops). When a new session is first asked for, the
// times of the sessions that have ended are dropped.
//
// Bounds: the first-request times of at most kMaxSessions live sessions are kept (as many as
// playback sessions may run at once). A session beyond them, which the session limits never let
// happen, is shown whole rather than made to forget another's time.
// Concurrency: one mutex guards the first-request times; safe from any thread. `isLive` is called
// under it.
class HLSPlaylistExposure {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using SessionLiveness = std::function<bool(const std::string& sessionID)>;
  static constexpr double kLeadSeconds = 6.0;
  static constexpr std::size_t kMaxSessions = 256;

  explicit HLSPlaylistExposure(SessionLiveness isLive,
                               Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The playlist to serve for `sessionID` now; the first call for a session starts its clock.
  std::string serve(const std::string& sessionID, std::string_view playlist);

  // Pure: `playlist` with its tags completed and only the segments that end by `visibleSeconds`
  // (at least the first); a list with an end marker stays whole.
  static std::string shown(std::string_view playlist, double visibleSeconds);

  // How many sessions' first-request times are kept now.
  std::size_t keptSessions() const;

 private:
  SessionLiveness isLive_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> firstServed_;  // guarded
};

}  // namespace marquelle
