#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marquelle {

// Who gets a polling session: at most `maxSessions` in all and `maxPerAddress` from one address.
// A session keeps its place once its token has been used. Before that it keeps it while its login's
// answer goes out (until its client closes the connection, or the connection's deadline), and for
// `grace` after its client took the answer and closed (long enough to use the token); it may give
// way to a login once its grace has run out unused, or at once when its client went without taking
// the answer whole (reset the connection, never read to its end, or its connection was closed first).
//  - A login from an address holding its share renews that address's session that may give way
//    (see below which), else it is refused.
//  - When every session is taken, it takes the place of a session of the address holding the most
//    that may give way, and only of one holding more of them than its own address does (so a host
//    renewing its logins never takes the place of one that holds fewer); with none, it renews its
//    own address's; else it is refused.
//  - Logins refused for want of a place, at their address's share as at the total limit (one rule
//    for both), may wait for one, in the order they came: while any waits, only the first of them
//    takes a place that gives way, and room that comes free (a session ended) goes to them in turn
//    before any newcomer (so logins that ask again and again never shut out one that asks less
//    often). At the share the turn is among the logins of the address; at the total limit among
//    those whose address is below its share (a login waiting for its own address's place holds up
//    no other address). The owner bounds the wait. A login
//    refused when its wait ran out keeps its turn for `turnKept`: when the same client (device and
//    address) asks again within it, it waits from where it stood, not behind those who came since,
//    so on a slow server a client is not sent to the back of the queue on each retry. (Until it
//    asks again the turn holds nobody up: a client that never asks again must not stall the queue.)
//  - Of an address's sessions, one whose client went without its answer goes first, then the
//    oldest login.
// The sessions a login replaces (its device's own earlier ones) end with it: they count neither
// towards the total nor towards its address's share, and never give way to it.
//
// The table only decides: the polling server ends the session named by the decision.
//
// Concurrency: none of its own; its owner guards it (the polling server's mutex).
class PollSessionAdmission {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    std::size_t maxSessions = 20;
    std::size_t maxPerAddress = 5;
    std::chrono::milliseconds grace = std::chrono::seconds(25);
    std::chrono::milliseconds turnKept = std::chrono::seconds(30);
    // Turns kept at once; past it the one kept longest is dropped.
    std::size_t maxKeptTurns = 64;
  };
  enum class Outcome { admitted, refusedAddressAtShare, refusedAllTaken };
  struct Decision {
    Outcome outcome = Outcome::admitted;
    std::optional<std::string> givesWay;  // the token of the session to end, when one must
    bool forAddressShare = false;         // it gave way to its address's share, else to the total
  };

  explicit PollSessionAdmission(Limits limits, Clock clock = {});

  // A place for a login from `address` that replaces the sessions `replaced`; `waiting` is its
  // place in the queue of logins waiting for one (0: it waits for none).
  Decision admit(const std::string& address, const std::vector<std::string>& replaced,
                 std::uint64_t waiting = 0) const;
  // A login of `client` from `address` begins to wait for a place: its place in the queue, behind
  // those already waiting, or the turn it kept when it was refused a moment ago.
  std::uint64_t beginWaiting(const std::string& client = {}, const std::string& address = {});
  // It has a place, or gave up.
  void endWaiting(std::uint64_t waiting);
  // Its wait ran out and it is refused: `client` keeps its turn for `turnKept`.
  void keepTurn(std::uint64_t waiting, const std::string& client);
  // The login's session is made.
  void add(const std::string& token, const std::string& address);
  void remove(const std::string& token);
  // A send or a poll has carried its token: it keeps its place from now on.
  void markUsed(const std::string& token);
  bool used(const std::string& token) const;
  // Its client took the login's answer and closed the connection: its grace begins.
  void markDelivered(const std::string& token);
  // Its client went without taking the login's answer whole: it may give way at once, before the others.
  void markAbandoned(const std::string& token);
  std::size_t size() const { return sessions_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Session {
    std::string address;
    std::uint64_t order = 0;  // logins in the order they were made
    bool used = false;
    std::optional<std::chrono::steady_clock::time_point> delivered;
    bool abandoned = false;
  };
  bool mayGiveWay(const Session& session, std::chrono::steady_clock::time_point now) const;
  // Of two sessions that may give way, whether `a` goes before `b`.
  static bool goesBefore(const Session& a, const Session& b);

  const Limits limits_;
  const Clock clock_;
  std::map<std::string, Session> sessions_;  // by token
  std::uint64_t nextOrder_ = 1;
  struct KeptTurn {
    std::uint64_t waiting = 0;
    std::chrono::steady_clock::time_point until;
  };
  // The logins waiting before `waiting` (all of them for 0): of `address`, and of addresses below
  // their share (`sessionsOf` their sessions).
  struct Ahead {
    std::size_t ofAddress = 0;
    std::size_t belowShare = 0;
  };
  Ahead aheadOf(std::uint64_t waiting, const std::string& address,
                const std::map<std::string, std::size_t>& sessionsOf) const;
  void dropExpiredTurns(std::chrono::steady_clock::time_point now);

  std::map<std::uint64_t, std::string> waiting_;  // logins waiting for a place, first first: their address
  std::uint64_t nextWaiting_ = 1;
  std::map<std::string, KeptTurn> keptTurns_;  // by client
};

}  // namespace marquelle
