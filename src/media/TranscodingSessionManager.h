#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logging/AppLogger.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/PlaybackSessionLimits.h"
#include "media/PlaybackSession.h"

namespace marquelle {

// The one registry of the playback sessions running for clients, by session identifier and by
// owning client. Removing a session takes it out of the registry at once and stops it in the
// background on the media engine's blocking pool; removal never waits for a stop.
//
// Bounds: at most `limits.perClient` sessions per client and `limits.total` in all. A removed
// session still counts towards the total until its background stop has released its pipeline, so
// quick stop-and-start cycles cannot pile up pipelines. A registration beyond a limit throws
// PlaybackSessionLimitError and registers nothing. After each background stop the process hands
// freed memory back to the system.
//
// Ownership: owns registered sessions; a removed session lives until its background stop ends.
// Hold the registry in a std::shared_ptr: background stops hold it weakly for their completion line.
// Concurrency: every operation runs under `mutex_`, so the maps always change together; no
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

  // Each register throws PlaybackSessionLimitError when a limit is reached.
  void registerSession(std::shared_ptr<GStreamerTranscodingSession> session, const std::string& clientID);
  void registerAudioSession(std::shared_ptr<PlaybackSession> session, const std::string& clientID);
  void registerBDMVSession(std::shared_ptr<PlaybackSession> session, const std::string& clientID);
  void registerHLSSession(std::shared_ptr<PlaybackSession> session, const std::string& clientID);

  // Any kind; returns before the session has stopped. Unknown identifiers do nothing.
  void removeSession(const std::string& sessionID);
  // Audio-only sessions only.
  void removeAudioSession(const std::string& sessionID);
  void stopSessionsForClient(const std::string& clientID);

  std::vector<SessionInfo<GStreamerTranscodingSession>> getAllSessionInfo();
  std::vector<SessionInfo<PlaybackSession>> getAllAudioSessionInfo();
  std::vector<SessionInfo<PlaybackSession>> getAllBDMVSessionInfo();
  std::vector<SessionInfo<PlaybackSession>> getAllHLSSessionInfo();

  // Look-ups for the playback handlers (stop requests, bitrate changes).
  std::shared_ptr<GStreamerTranscodingSession> session(const std::string& sessionID) const;
  std::shared_ptr<PlaybackSession> audioSession(const std::string& sessionID) const;
  std::shared_ptr<PlaybackSession> bdmvSession(const std::string& sessionID) const;
  std::shared_ptr<PlaybackSession> hlsSession(const std::string& sessionID) const;
  // The identifiers of a client's sessions (empty when it has none).
  std::set<std::string> sessionsOfClient(const std::string& clientID) const;
  // The owner of a session, if registered.
  std::optional<std::string> clientOf(const std::string& sessionID) const;

  void logAsyncStopCompletion(const std::string& sessionID, const std::string& mediaType);

 protected:
  // Runs the background stop; the registry's own is the media engine's pool.
  virtual void scheduleStop(std::shared_ptr<PlaybackSession> session, std::string sessionID, std::string mediaType);

 private:
  void registerLocked(const std::string& sessionID, const std::string& clientID);
  void checkCanStartLocked(const std::string& clientID) const;
  void removeFromClientIndexLocked(const std::string& sessionID);
  bool removeSessionLocked(const std::string& sessionID, std::shared_ptr<PlaybackSession>& removed, std::string& kind);
  template <typename Session>
  std::vector<SessionInfo<Session>> infoLocked(const std::map<std::string, std::shared_ptr<Session>>& sessions,
                                               const char* label);

  AppLogger logger_{"TranscodingSessionManager"};
  const PlaybackSessionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t stoppingCount_ = 0;  // guarded: removed, background stop not yet done
  std::map<std::string, std::shared_ptr<GStreamerTranscodingSession>> activeSessions_;  // guarded
  std::map<std::string, std::shared_ptr<PlaybackSession>> activeAudioSessions_;          // guarded
  std::map<std::string, std::shared_ptr<PlaybackSession>> activeBDMVSessions_;           // guarded
  std::map<std::string, std::shared_ptr<PlaybackSession>> activeHLSSessions_;            // guarded
  std::map<std::string, std::set<std::string>> clientToSessions_;                       // guarded
  std::map<std::string, std::string> sessionToClient_;                                  // guarded
};

}  // namespace marquelle
