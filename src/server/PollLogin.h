#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "logging/AppLogger.h"
#include "server/PollRequest.h"

namespace marquelle {

class AuthenticationThrottler;
class ClientSessionManager;
class DevicesManager;
class PollSessionTable;
class SettingsManager;

// POST /login of the polling protocol: the Basic credentials (device identifier and server
// password), the password checked off the I/O threads (one attempt per address at a time, with
// the throttler's delay), a session within the table's bounds (a login without a place waits for
// one a while, in turn), the login recorded, and the answer with the session's token. The session
// lives only when that answer was written whole; then its grace begins.
//
// No login while no password is set. A login whose client has gone before its check, during it or
// while it waits for a place is dropped: neither granted nor recorded, closed without an answer.
class PollLogin {
 public:
  struct Dependencies {
    std::shared_ptr<SettingsManager> settingsManager;
    std::shared_ptr<AuthenticationThrottler> authThrottler;
    std::shared_ptr<ClientSessionManager> sessionManager;
    std::shared_ptr<DevicesManager> devicesManager;
    std::function<std::string()> computerName;  // empty: the system's
    // Told of every session that gave way to a login or was undone.
    std::function<void(const std::string& clientID)> sessionEnded;
  };
  struct Options {
    // Where the password check and the device record run.
    boost::asio::any_io_executor blockingExecutor;
    std::chrono::milliseconds sessionPlaceWait = std::chrono::seconds(10);
  };
  // The connection a login came on, asked whether its client is still there to take the answer.
  struct Connection {
    std::function<bool()> stillThere;  // on the connection's strand
    std::function<bool()> hasGone;     // from any thread
  };
  struct Credentials {
    std::string deviceIdentifier;
    std::string password;
  };

  static constexpr std::string_view kNoPasswordSet = "No server password is set. Set one in the server's Settings.";

  // `mutex` guards `table`; both outlive the login.
  PollLogin(Dependencies dependencies, Options options, std::mutex& mutex, PollSessionTable& table);

  // The answer to a login: a refusal, a silence (its client has gone, or the server stopped), or
  // the grant, whose `grantedToken` the caller reports as written (`answerDelivered`) or not (`undo`).
  boost::asio::awaitable<PollReply> handle(ParsedHTTPRequest request, std::optional<std::string> localIP,
                                           Connection connection);
  // A login's answer was written whole and the connection has ended: its session's grace begins
  // (the client holds the token from now on).
  void answerDelivered(const std::string& token);
  // Ends the session a login made when its answer did not reach the client: nobody holds its token.
  void undo(const std::string& token);

  // The credentials of the Authorization header, or the refusal of a header that carries none.
  static std::variant<Credentials, PollReply> readCredentials(const ParsedHTTPRequest& request);
  // The device name the body gives ({"deviceName": ...}), else the device identifier.
  static std::string deviceNameOf(const ParsedHTTPRequest& request, const std::string& deviceIdentifier);

 private:
  struct Admitted;
  struct WaitForPlace {};
  PollReply dropped(const ParsedHTTPRequest& request) const;
  bool isStopped() const;
  boost::asio::awaitable<std::optional<PollReply>> checkPassword(const ParsedHTTPRequest& request,
                                                                 const Credentials& credentials,
                                                                 const Connection& connection);
  std::variant<Admitted, PollReply, WaitForPlace> admit(const ParsedHTTPRequest& request,
                                                        const std::string& deviceIdentifier,
                                                        const std::string& deviceName,
                                                        const std::optional<std::string>& localIP,
                                                        std::uint64_t& waiting, bool mayWait);
  void reportGivenWay(const Admitted& admitted, const ParsedHTTPRequest& request,
                      const std::string& deviceIdentifier);
  boost::asio::awaitable<void> record(const std::string& clientID, const std::string& deviceIdentifier,
                                      const std::string& deviceName);

  const Dependencies dependencies_;
  const Options options_;
  std::mutex& mutex_;
  PollSessionTable& table_;
  AppLogger logger_{"HTTPPollServer"};  // its lines are the polling listener's
};

}  // namespace marquelle
