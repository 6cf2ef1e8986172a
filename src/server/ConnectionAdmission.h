#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace marquelle {

// Who gets a place on a listener: at most `maxConnections` connections in all and
// `maxPerAddress` from one remote address. A connection that has not proven itself (logged in,
// or been served a file of a live session) never keeps a newcomer out for long, and places are
// shared fairly between addresses:
//  - a newcomer whose address is at its limit takes the place of its own address's oldest
//    unproven connection;
//  - when every place is taken, it takes a place from the address that holds the most unproven
//    connections, and only from one that holds more of them than its own address does (so an
//    address renewing connections never takes the place of one that holds fewer, such as a client
//    with one connection still logging in); with none, from its own address;
//  - a connection whose handshake has begun keeps its place while its handshake makes progress:
//    until its handshake deadline, and only while it has received bytes within kHandshakeStall or
//    has bytes waiting that its owner has not read yet (the waiting check; a busy listener reads
//    late), and a connection that has received nothing yet keeps it while its first bytes wait so
//    (a handshake that stalls gives way like an idle connection); against newcomers of other
//    addresses one address keeps at most `maxHandshakesPerAddress` handshakes so (its oldest);
//  - of the address chosen, the connection that has received nothing for the longest goes first
//    (the longest stalled; among idle connections the oldest);
//  - on listeners that answer one request after another on a connection (HTTP keep-alive), a
//    proven connection idle between its requests is the first to give way to a newcomer of its own
//    address (the one idle longest), never to another address's: its client opens a new connection
//    when it finds an idle one closed. A request being answered (beginRequest() to endRequest())
//    never gives way, nor does a connection on which a request has come that its owner has not
//    read yet (the waiting check);
// and it is refused when no connection may give way. A host holding idle sockets thus shuts out
// nobody but itself, and a logged-in client or a fresh login always gets in.
//
// The table only decides: the listener owns its connections and closes the one named by the
// decision's ticket, if it still has it.
//
// Concurrency: one mutex over the table. The proven check runs under it (return quickly, never
// call back into the table).
class ConnectionAdmission {
 public:
  // The per-address limit every listener applies.
  static constexpr std::size_t kDefaultMaxPerAddress = 5;
  // The handshakes in progress of one address that keep their places.
  static constexpr std::size_t kDefaultMaxHandshakesPerAddress = 2;
  // A handshake that has received nothing for this long has stalled.
  static constexpr std::chrono::milliseconds kHandshakeStall{1000};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    std::size_t maxConnections = 64;
    std::size_t maxPerAddress = kDefaultMaxPerAddress;
    std::size_t maxHandshakesPerAddress = kDefaultMaxHandshakesPerAddress;
  };
  enum class Outcome { admitted, refusedAllPlacesTaken, refusedAddressAtLimit };
  struct Evicted {
    std::uint64_t ticket = 0;
    std::string address;
    std::string key;
  };
  struct Decision {
    Outcome outcome = Outcome::admitted;
    std::uint64_t ticket = 0;        // the new connection's place, when admitted
    std::optional<Evicted> evicted;  // the connection that gave way: its owner closes it
    bool evictedForAddressLimit = false;  // else for the limit of all places
    bool evictedIdleBetweenRequests = false;  // it had been served and was idle; else unproven
  };
  // Whether the connection named `key` has proven itself, for listeners that learn it elsewhere
  // (the WebSocket: logged in); markProven() serves the others. Once true it is remembered.
  using ProvenCheck = std::function<bool(const std::string& key)>;

  // Whether bytes have come on the connection with this ticket that its owner has not read yet
  // (a request has arrived before the connection looked). Called under the table's mutex.
  using WaitingCheck = std::function<bool(std::uint64_t ticket)>;

  explicit ConnectionAdmission(Limits limits, ProvenCheck provenCheck = {}, Clock clock = {},
                               WaitingCheck waitingCheck = {});

  // A place for a connection from `address`, or a refusal. `key` names it to the proven check.
  Decision admit(const std::string& address, std::string key = {});
  void markProven(std::uint64_t ticket);
  // The connection's handshake has begun (its first bytes came): it may keep its place until
  // `deadline`, or until endHandshake(), while it makes progress.
  void beginHandshake(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline);
  // More bytes of the connection's handshake have come.
  void handshakeProgressed(std::uint64_t ticket);
  void endHandshake(std::uint64_t ticket);
  // A request has been read and is being answered (its handshake, if any, has ended): the
  // connection keeps its place, whatever comes, until endRequest().
  void beginRequest(std::uint64_t ticket);
  // Its answer has gone. A proven connection now rests between requests (see the class comment).
  void endRequest(std::uint64_t ticket);
  // The connection has ended (or was refused after all): its place is free.
  void release(std::uint64_t ticket);
  std::size_t count() const;
  std::size_t count(const std::string& address) const;
  // The connections whose handshake or request is still coming and has made progress within the
  // stall limit, by the admission's clock.
  std::size_t progressing() const;
  // The proven connections resting between requests (not const: the proven check is remembered).
  std::size_t resting();
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string address;
    std::string key;
    bool proven = false;
    std::optional<std::chrono::steady_clock::time_point> handshakeDeadline;
    // admitted, the last bytes of its handshake, or the end of its last answer
    std::chrono::steady_clock::time_point lastHeard;
    bool answering = false;             // a request of its is being answered
    bool restsBetweenRequests = false;  // it has been answered once: idle, it rests
  };
  bool isProvenLocked(Entry& entry) const;
  bool isRestingLocked(Entry& entry) const;
  std::map<std::uint64_t, Entry>::iterator victimLocked(const std::string& address, bool addressFull);

  const Limits limits_;
  const ProvenCheck provenCheck_;
  const WaitingCheck waitingCheck_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_; by ticket, so the oldest first
  std::uint64_t nextTicket_ = 1;           // guarded by mutex_
};

}  // namespace marquelle
