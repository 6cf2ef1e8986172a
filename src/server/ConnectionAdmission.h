#pragma once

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
// or been served a file of a live session) never keeps a newcomer out: when a limit is in the
// way, the newcomer takes the place of the oldest such connection - of its own address when that
// address is at its limit, of any address when every place is taken - and is refused only when
// every connection in its way has proven itself. A host holding idle sockets thus shuts out nobody
// but itself, and a logged-in client or a fresh login always gets in.
//
// Concurrency: one mutex over the table. The proven check runs under it (return quickly, never
// call back); the close of an evicted connection runs after it is released.
class ConnectionAdmission {
 public:
  // The per-address limit every listener applies.
  static constexpr std::size_t kDefaultMaxPerAddress = 5;

  struct Limits {
    std::size_t maxConnections = 64;
    std::size_t maxPerAddress = kDefaultMaxPerAddress;
  };
  enum class Outcome { admitted, refusedAllPlacesTaken, refusedAddressAtLimit };
  struct Decision {
    Outcome outcome = Outcome::admitted;
    std::uint64_t ticket = 0;                   // the new connection's place, when admitted
    std::optional<std::string> evictedAddress;  // the address of the connection that made room
    bool evictedForAddressLimit = false;        // else for the limit of all places
  };
  // Whether the connection named `key` has proven itself, for listeners that learn it elsewhere
  // (the WebSocket: logged in); markProven() serves the others.
  using ProvenCheck = std::function<bool(const std::string& key)>;

  explicit ConnectionAdmission(Limits limits, ProvenCheck provenCheck = {});

  // A place for a connection from `address`, or a refusal. `close` ends the connection should it
  // be evicted later; `key` names it to the proven check.
  Decision admit(const std::string& address, std::function<void()> close, std::string key = {});
  void markProven(std::uint64_t ticket);
  // The connection has ended (or was refused after all): its place is free.
  void release(std::uint64_t ticket);
  std::size_t count() const;
  std::size_t count(const std::string& address) const;
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string address;
    std::string key;
    bool proven = false;
    std::function<void()> close;
  };
  bool isProvenLocked(const Entry& entry) const;

  const Limits limits_;
  const ProvenCheck provenCheck_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_; by ticket, so the oldest first
  std::uint64_t nextTicket_ = 1;           // guarded by mutex_
};

}  // namespace marquelle
