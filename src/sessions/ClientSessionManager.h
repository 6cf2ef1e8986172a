#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "logging/AppLogger.h"

namespace marquelle {

// A logged-in client: the device it named at login.
struct ClientSession {
  std::string deviceIdentifier;
  std::string deviceName;
  bool isAuthenticated = false;
  std::chrono::system_clock::time_point authenticatedAt;
};

// Which connected clients (WebSocket connections and polling sessions, by client identifier) have
// logged in. A client is logged in when session(for) gives a session with isAuthenticated.
//
// Concurrency: sessions_ is guarded by mutex_; every member is safe from any thread.
class ClientSessionManager {
 public:
  void createSession(const std::string& clientID, const std::string& deviceIdentifier, const std::string& deviceName);
  void removeSession(const std::string& clientID);
  std::optional<ClientSession> session(const std::string& clientID) const;
  std::size_t sessionCount() const;

 private:
  AppLogger logger_{"ClientSessionManager"};
  mutable std::mutex mutex_;
  std::map<std::string, ClientSession> sessions_;  // guarded by mutex_
};

}  // namespace marquelle
