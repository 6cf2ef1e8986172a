#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/AppLogger.h"
#include "media/PlaybackSession.h"
#include "media/PlaybackSessionLimits.h"
#include "platform/FreedMemory.h"

namespace marquelle {

// The one registry of the playback sessions running for clients, every kind in one table, by
// session identifier and by owning client. Removing a session takes it out of the registry at once
// and stops it in the background on the media engine's blocking pool; removal never waits for a
// stop.
//
// Bounds: at most `limits.perClient` sessions per client and `limits.total` in all. A removed
// session still counts towards the total until its background stop has released its pipeline, so
// quick stop-and-start cycles cannot pile up pipelines. A registration beyond a limit, or once the
// registry has shut down, throws PlaybackSessionLimitError and registers nothing. While any
// session is registered or stopping, the process keeps the memory sessions free (FreedMemory): the
// next starts find it mapped; it is handed back once the server has been without sessions a while.
//
// Ownership: owns registered sessions; a removed session lives until its background stop ends.
// Hold the registry in a std::shared_ptr: background stops hold it weakly for their completion line.
// Concurrency: every operation runs under `mutex_`, so the tables always change together; no
// GStreamer call is made under it.
class TranscodingSessionManager : public std::enable_shared_from_this<TranscodingSessionManager> {
 public:
  template <typename Session>
  struct SessionInfo {
    std::string sessionID;
    std::shared_ptr<Session> session;
    std::string clientID;
  };

  explicit TranscodingSessionManager(PlaybackSessionLimits limits = {});
  virtual ~TranscodingSessionManager() = default;

  const PlaybackSessionLimits& limits() const { return limits_; }
  // Throws PlaybackSessionLimitError when `clientID` may not start another session now (a start
  // checks this before its probe; registration checks again, atomically).
  void checkCanStart(const std::string& clientID) const;
  // Sessions registered plus those still stopping in the background.
  std::size_t sessionCount() const;
  // Sessions registered (not those stopping).
  std::size_t runningCount() const;

  // Any kind. Throws PlaybackSessionLimitError when a limit is reached or the registry has shut down.
  void registerSession(std::shared_ptr<PlaybackSession> session, const std::string& clientID);

  // Any kind; returns before the session has stopped. Unknown identifiers do nothing.
  void removeSession(const std::string& sessionID);
  void stopSessionsForClient(const std::string& clientID);

  // At quit: refuses every registration from now on, asks every registered session to stop (a start
  // under way gives up) and stops them all at once, each on a thread of its own so none waits behind
  // another or behind a busy pool. Returns at once.
  void beginShutdown();
  // Waits until every stop (those begun at shutdown and those already under way in the background)
  // has ended, or until `deadline`. True when everything stopped in time.
  bool waitForStops(std::chrono::steady_clock::time_point deadline);
  // Both.
  bool shutDown(std::chrono::steady_clock::time_point deadline) {
    beginShutdown();
    return waitForStops(deadline);
  }

  // The registered sessions, of every kind or of one session type.
  std::vector<SessionInfo<PlaybackSession>> sessions() const;
  template <typename Session>
  std::vector<SessionInfo<Session>> sessionsOf() const {
    std::vector<SessionInfo<Session>> typed;
    for (SessionInfo<PlaybackSession>& info : sessions()) {
      if (auto session = std::dynamic_pointer_cast<Session>(info.session)) {
        typed.push_back({std::move(info.sessionID), std::move(session), std::move(info.clientID)});
      }
    }
    return typed;
  }

  // A registered session by identifier (of one session type: none when it is of another).
  std::shared_ptr<PlaybackSession> find(const std::string& sessionID) const;
  template <typename Session>
  std::shared_ptr<Session> find(const std::string& sessionID) const {
    return std::dynamic_pointer_cast<Session>(find(sessionID));
  }
  // The identifiers of a client's sessions (empty when it has none).
  std::set<std::string> sessionsOfClient(const std::string& clientID) const;
  // The owner of a session, if registered.
  std::optional<std::string> clientOf(const std::string& sessionID) const;

  void logAsyncStopCompletion(const std::string& sessionID, const std::string& mediaType);

 protected:
  // Runs the background stop; the registry's own is the media engine's pool.
  virtual void scheduleStop(std::shared_ptr<PlaybackSession> session, std::string sessionID, std::string mediaType);

 private:
  struct Entry {
    std::shared_ptr<PlaybackSession> session;
    std::string clientID;
  };
  void checkCanStartLocked(const std::string& clientID) const;
  std::optional<Entry> takeLocked(const std::string& sessionID);

  AppLogger logger_{"TranscodingSessionManager"};
  const PlaybackSessionLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;                          // a background stop ended
  bool closed_ = false;                                      // guarded: shut down, registers nothing
  std::size_t stoppingCount_ = 0;                            // guarded: removed, background stop not yet done
  std::map<std::string, Entry> sessions_;                    // guarded
  std::map<std::string, std::set<std::string>> clientToSessions_;  // guarded
  std::optional<FreedMemory::Session> running_;              // guarded: held while any session is registered or stopping
};

}  // namespace marquelle
