#include "media/TranscodingSessionManager.h"

#include "logging/LogText.h"

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"

namespace marquelle {
namespace {
std::string prefix(const std::string& identifier) { return logId(identifier); }
}  // namespace

TranscodingSessionManager::TranscodingSessionManager(PlaybackSessionLimits limits)
    : limits_{std::max<std::size_t>(limits.perClient, 1), std::max<std::size_t>(limits.total, 1)} {}

void TranscodingSessionManager::checkCanStart(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  checkCanStartLocked(clientID);
}

void TranscodingSessionManager::checkCanStartLocked(const std::string& clientID) const {
  const auto owned = clientToSessions_.find(clientID);
  if (owned != clientToSessions_.end() && owned->second.size() >= limits_.perClient) {
    throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::perClient, std::to_string(limits_.perClient));
  }
  if (sessionToClient_.size() + stoppingCount_ >= limits_.total) {
    throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::total, std::to_string(limits_.total));
  }
}

std::size_t TranscodingSessionManager::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessionToClient_.size() + stoppingCount_;
}

void TranscodingSessionManager::registerLocked(const std::string& sessionID, const std::string& clientID) {
  clientToSessions_[clientID].insert(sessionID);
  sessionToClient_[sessionID] = clientID;
}

void TranscodingSessionManager::registerSession(std::shared_ptr<GStreamerTranscodingSession> session,
                                                const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const std::string id = session->sessionID();
  if (!sessionToClient_.contains(id)) checkCanStartLocked(clientID);
  activeSessions_[id] = std::move(session);
  registerLocked(id, clientID);
  logger_.info(fmt::format("Registered transcoding session: {} for client: {}", prefix(id), prefix(clientID)));
}

void TranscodingSessionManager::registerAudioSession(std::shared_ptr<PlaybackSession> session,
                                                     const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const std::string id = session->sessionID();
  if (!sessionToClient_.contains(id)) checkCanStartLocked(clientID);
  activeAudioSessions_[id] = std::move(session);
  registerLocked(id, clientID);
  logger_.info(fmt::format("Registered audio session: {} for client: {}", prefix(id), prefix(clientID)));
}

void TranscodingSessionManager::registerBDMVSession(std::shared_ptr<PlaybackSession> session,
                                                    const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const std::string id = session->sessionID();
  if (!sessionToClient_.contains(id)) checkCanStartLocked(clientID);
  activeBDMVSessions_[id] = std::move(session);
  registerLocked(id, clientID);
  logger_.info(fmt::format("Registered BDMV session: {} for client: {}", prefix(id), prefix(clientID)));
}

void TranscodingSessionManager::registerHLSSession(std::shared_ptr<PlaybackSession> session,
                                                   const std::string& clientID) {
  std::lock_guard lock(mutex_);
  const std::string id = session->sessionID();
  if (!sessionToClient_.contains(id)) checkCanStartLocked(clientID);
  activeHLSSessions_[id] = std::move(session);
  registerLocked(id, clientID);
  logger_.info(fmt::format("Registered HLS session: {} for client: {}", prefix(id), prefix(clientID)));
}

bool TranscodingSessionManager::removeSessionLocked(const std::string& sessionID,
                                                    std::shared_ptr<PlaybackSession>& removed, std::string& kind) {
  if (auto it = activeSessions_.find(sessionID); it != activeSessions_.end()) {
    removed = std::move(it->second);
    activeSessions_.erase(it);
    kind = "video";
  } else if (auto bdmv = activeBDMVSessions_.find(sessionID); bdmv != activeBDMVSessions_.end()) {
    removed = std::move(bdmv->second);
    activeBDMVSessions_.erase(bdmv);
    kind = "bdmv";
  } else if (auto hls = activeHLSSessions_.find(sessionID); hls != activeHLSSessions_.end()) {
    removed = std::move(hls->second);
    activeHLSSessions_.erase(hls);
    kind = "hls";
  } else if (auto audio = activeAudioSessions_.find(sessionID); audio != activeAudioSessions_.end()) {
    removed = std::move(audio->second);
    activeAudioSessions_.erase(audio);
    kind = "audio";
  } else {
    return false;
  }
  sessionToClient_.erase(sessionID);
  removeFromClientIndexLocked(sessionID);
  return true;
}

void TranscodingSessionManager::removeSession(const std::string& sessionID) {
  std::shared_ptr<PlaybackSession> removed;
  std::string kind;
  {
    std::lock_guard lock(mutex_);
    if (!removeSessionLocked(sessionID, removed, kind)) return;
    stoppingCount_ += 1;
    const char* label = kind == "video" ? "transcoding" : kind == "bdmv" ? "BDMV" : kind == "hls" ? "HLS" : "audio";
    logger_.info(
        fmt::format("Removed {} session from registry; scheduling async cleanup: {}", label, prefix(sessionID)));
  }
  scheduleStop(std::move(removed), sessionID, kind);
}

void TranscodingSessionManager::removeAudioSession(const std::string& sessionID) {
  std::shared_ptr<PlaybackSession> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = activeAudioSessions_.find(sessionID);
    if (it == activeAudioSessions_.end()) return;
    removed = std::move(it->second);
    activeAudioSessions_.erase(it);
    stoppingCount_ += 1;
    sessionToClient_.erase(sessionID);
    removeFromClientIndexLocked(sessionID);
    logger_.info(fmt::format("Removed audio session from registry; scheduling async cleanup: {}", prefix(sessionID)));
  }
  scheduleStop(std::move(removed), sessionID, "audio");
}

void TranscodingSessionManager::scheduleStop(std::shared_ptr<PlaybackSession> session, std::string sessionID,
                                             std::string mediaType) {
  std::weak_ptr<TranscodingSessionManager> weak = weak_from_this();
  GStreamerInitializer::shared().post(
      [weak, session = std::move(session), sessionID = std::move(sessionID), mediaType = std::move(mediaType)] {
        session->stopAndWait();
        if (auto registry = weak.lock()) registry->logAsyncStopCompletion(sessionID, mediaType);
      });
}

void TranscodingSessionManager::removeFromClientIndexLocked(const std::string& sessionID) {
  for (auto it = clientToSessions_.begin(); it != clientToSessions_.end(); ++it) {
    if (it->second.erase(sessionID) > 0) {
      if (it->second.empty()) clientToSessions_.erase(it);
      return;
    }
  }
}

void TranscodingSessionManager::stopSessionsForClient(const std::string& clientID) {
  std::vector<std::string> identifiers;
  {
    std::lock_guard lock(mutex_);
    auto it = clientToSessions_.find(clientID);
    if (it == clientToSessions_.end()) {
      logger_.debug(fmt::format("No sessions found for client: {}", prefix(clientID)));
      return;
    }
    logger_.info(
        fmt::format("Stopping {} session(s) for disconnected client: {}", it->second.size(), prefix(clientID)));
    identifiers.assign(it->second.begin(), it->second.end());
  }
  for (const std::string& id : identifiers) removeSession(id);
  std::lock_guard lock(mutex_);
  clientToSessions_.erase(clientID);
}

template <typename Session>
std::vector<TranscodingSessionManager::SessionInfo<Session>> TranscodingSessionManager::infoLocked(
    const std::map<std::string, std::shared_ptr<Session>>& sessions, const char* label) {
  std::vector<SessionInfo<Session>> result;
  for (const auto& [id, session] : sessions) {
    auto owner = sessionToClient_.find(id);
    if (owner == sessionToClient_.end()) {
      logger_.warning(fmt::format("{}{} has no clientID mapping, skipping", label, prefix(id)));
      continue;
    }
    result.push_back({id, session, owner->second});
  }
  return result;
}

std::vector<TranscodingSessionManager::SessionInfo<GStreamerTranscodingSession>>
TranscodingSessionManager::getAllSessionInfo() {
  std::lock_guard lock(mutex_);
  return infoLocked(activeSessions_, "Session ");
}
std::vector<TranscodingSessionManager::SessionInfo<PlaybackSession>> TranscodingSessionManager::getAllAudioSessionInfo() {
  std::lock_guard lock(mutex_);
  return infoLocked(activeAudioSessions_, "Audio session ");
}
std::vector<TranscodingSessionManager::SessionInfo<PlaybackSession>> TranscodingSessionManager::getAllBDMVSessionInfo() {
  std::lock_guard lock(mutex_);
  return infoLocked(activeBDMVSessions_, "BDMV session ");
}
std::vector<TranscodingSessionManager::SessionInfo<PlaybackSession>> TranscodingSessionManager::getAllHLSSessionInfo() {
  std::lock_guard lock(mutex_);
  return infoLocked(activeHLSSessions_, "HLS session ");
}

std::shared_ptr<GStreamerTranscodingSession> TranscodingSessionManager::session(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = activeSessions_.find(sessionID);
  return it == activeSessions_.end() ? nullptr : it->second;
}
std::shared_ptr<PlaybackSession> TranscodingSessionManager::audioSession(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = activeAudioSessions_.find(sessionID);
  return it == activeAudioSessions_.end() ? nullptr : it->second;
}
std::shared_ptr<PlaybackSession> TranscodingSessionManager::bdmvSession(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = activeBDMVSessions_.find(sessionID);
  return it == activeBDMVSessions_.end() ? nullptr : it->second;
}
std::shared_ptr<PlaybackSession> TranscodingSessionManager::hlsSession(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = activeHLSSessions_.find(sessionID);
  return it == activeHLSSessions_.end() ? nullptr : it->second;
}
std::set<std::string> TranscodingSessionManager::sessionsOfClient(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  auto it = clientToSessions_.find(clientID);
  return it == clientToSessions_.end() ? std::set<std::string>{} : it->second;
}
std::optional<std::string> TranscodingSessionManager::clientOf(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = sessionToClient_.find(sessionID);
  if (it == sessionToClient_.end()) return std::nullopt;
  return it->second;
}

void TranscodingSessionManager::logAsyncStopCompletion(const std::string& sessionID, const std::string& mediaType) {
  {
    std::lock_guard lock(mutex_);
    if (stoppingCount_ > 0) stoppingCount_ -= 1;
  }
  logger_.info(fmt::format("Completed async {} session cleanup: {}", mediaType, prefix(sessionID)));
  // A pipeline frees hundreds of MiB across the allocator's arenas; give what is free back.
  GStreamerInitializer::shared().releaseFreedMemory();
}

}  // namespace marquelle
