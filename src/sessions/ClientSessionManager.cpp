/*
 * Keeps the logged-in clients in a map keyed by client identifier, with one mutex taken for each
 * access. Lookups hand out copies, so a caller's session does not follow later changes, and log
 * lines are written after the lock is released.
 */
#include "sessions/ClientSessionManager.h"

#include "logging/LogText.h"

#include <fmt/format.h>

#include "platform/Text.h"


namespace marquelle {

void ClientSessionManager::createSession(const std::string& clientID, const std::string& deviceIdentifier,
                                         const std::string& deviceName) {
  ClientSession session{deviceIdentifier, deviceName, true, std::chrono::system_clock::now()};
  {
    std::lock_guard lock(mutex_);
    // Assignment replaces an earlier session, so a client that logs in again has one entry with a
    // new login time.
    sessions_[clientID] = std::move(session);
  }
  logger_.info(fmt::format("Created session for client {}: device={}", logId(clientID),
                           logClientText(deviceName)));
}

void ClientSessionManager::removeSession(const std::string& clientID) {
  std::optional<ClientSession> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto found = sessions_.find(clientID); found != sessions_.end()) {
      // Moved out so the device name outlives the erase for the log line; an unknown client is
      // ignored silently.
      removed = std::move(found->second);
      sessions_.erase(found);
    }
  }
  if (removed) {
    logger_.info(fmt::format("Removed session for client {}: device={}", logId(clientID),
                             logClientText(removed->deviceName)));
  }
}

std::optional<ClientSession> ClientSessionManager::session(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(clientID);
  if (found == sessions_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::size_t ClientSessionManager::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace marquelle
