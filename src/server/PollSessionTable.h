#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/PollSessionAdmission.h"

namespace marquelle {

// A poll held open: woken by a delivery, a newer poll, the end of its session or its time-out.
// Its answer and drop mark are guarded as the table that holds it is.
struct HeldPoll : std::enable_shared_from_this<HeldPoll> {
  explicit HeldPoll(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
  std::optional<std::string> answer;
  bool dropped = false;  // close without an answer
  void wake() {
    boost::asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
};

struct PollSession {
  std::string clientID;
  std::string deviceIdentifier;
  std::string deviceName;
  std::deque<std::string> pending;
  std::size_t pendingBytes = 0;
  std::shared_ptr<HeldPoll> waitingPoll;
  std::chrono::steady_clock::time_point lastActivity;
  std::optional<std::string> localIP;
};

// The polling protocol's sessions: each by its token and by its client id, the messages queued for
// it, which of them give way to a login (PollSessionAdmission) and which have expired.
//
// Not thread-safe: its owner guards it with one mutex, never held across a suspension.
class PollSessionTable {
 public:
  using Clock = PollSessionAdmission::Clock;

  explicit PollSessionTable(PollSessionAdmission::Limits limits, Clock clock = {});

  std::size_t size() const { return sessions_.size(); }
  // The sessions with a poll held open.
  std::size_t heldPolls() const;
  bool contains(const std::string& token) const { return sessions_.contains(token); }
  PollSession* find(const std::string& token);
  const PollSession* findClient(const std::string& clientID) const;
  bool holdsClient(const std::string& clientID) const { return clientIDToToken_.contains(clientID); }
  // The tokens of the sessions of a device.
  std::vector<std::string> tokensOfDevice(const std::string& deviceIdentifier) const;

  // The session of `token` is in use: its activity is renewed and it keeps its place from now on.
  // False when there is no such session.
  bool renew(const std::string& token);

  // A login's session, active from now, of a client at `address`.
  void add(const std::string& token, PollSession session, const std::string& address);
  // Ends a session, closing its held poll without an answer. Returns its client id. The token is
  // taken by value: callers may name it by a reference into the table.
  std::optional<std::string> end(std::string token);

  // Queues `bytes` for a client's next poll, within `maxPendingBytes` queued in all; a queue that
  // would exceed it is left as it is, and the session is the caller's to end.
  enum class Queued { queued, overLimit, noClient };
  struct QueueOutcome {
    Queued outcome = Queued::queued;
    std::string token;
    std::size_t pendingBytes = 0;  // queued before this message
  };
  QueueOutcome enqueue(const std::string& clientID, std::string bytes, std::size_t maxPendingBytes);

  // Ends the sessions idle for longer than `sessionTimeout`; one whose token was never used (a
  // login whose answer reached nobody) goes after `unusedTimeout` when that is sooner.
  struct Expired {
    std::string clientID;
    std::string deviceName;
  };
  std::vector<Expired> expire(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds unusedTimeout);

  // Ends every session and takes no login until opened again; the client ids of those ended.
  std::vector<std::string> close();
  void open() { closed_ = false; }
  bool closed() const { return closed_; }

  // Which session gives way to a login. A session whose login answer its client took keeps its
  // place for the grace: long enough to use its token.
  PollSessionAdmission& places() { return places_; }
  const PollSessionAdmission& places() const { return places_; }

 private:
  Clock clock_;
  std::map<std::string, PollSession> sessions_;          // by token
  std::map<std::string, std::string> clientIDToToken_;
  PollSessionAdmission places_;
  bool closed_ = false;
};

}  // namespace marquelle
