#include "server/ConnectionAdmission.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace marquelle {

ConnectionAdmission::ConnectionAdmission(Limits limits, ProvenCheck provenCheck, Clock clock, WaitingCheck waitingCheck)
    : limits_(limits),
      provenCheck_(std::move(provenCheck)),
      waitingCheck_(std::move(waitingCheck)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool ConnectionAdmission::isProvenLocked(Entry& entry) const {
  if (!entry.proven && provenCheck_ && !entry.key.empty() && provenCheck_(entry.key)) entry.proven = true;
  return entry.proven;
}

bool ConnectionAdmission::isRestingLocked(Entry& entry) const {
  return entry.restsBetweenRequests && !entry.answering && isProvenLocked(entry);
}

std::map<std::uint64_t, ConnectionAdmission::Entry>::iterator ConnectionAdmission::victimLocked(const std::string& address,
                                                                                                 bool addressFull) {
  const auto now = clock_();
  // A handshake keeps its place while it makes progress. Against other addresses only an address's
  // oldest maxHandshakesPerAddress handshakes do (entries are in ticket order, so they are met
  // first); a newcomer of the address itself never takes the place of one still progressing.
  std::unordered_map<std::string_view, std::size_t> keptHandshakes;
  const auto keepsItsPlace = [&](std::uint64_t ticket, Entry& entry) {
    // A request being answered is never cut.
    if (entry.answering) return true;
    // Bytes that have come and wait to be read are progress the listener has not looked at yet (a
    // busy server reads late).
    const bool progressing = entry.handshakeDeadline && now < *entry.handshakeDeadline &&
                             (now - entry.lastHeard < kHandshakeStall || (waitingCheck_ && waitingCheck_(ticket)));
    if (isProvenLocked(entry)) {
      // Only a connection resting between requests gives way, and only to its own address.
      if (progressing || !isRestingLocked(entry) || entry.address != address) return true;
      return waitingCheck_ && waitingCheck_(ticket);
    }
    if (!entry.handshakeDeadline) return waitingCheck_ && waitingCheck_(ticket);  // its request has come
    if (!progressing) return false;
    if (addressFull) return true;
    std::size_t& kept = keptHandshakes[entry.address];
    if (kept >= limits_.maxHandshakesPerAddress) return false;
    ++kept;
    return true;
  };
  // Of two connections that may give way, one resting between requests goes first; then the one
  // that has received nothing for longer (the longest stalled handshake; between idle connections
  // the older; between resting ones the one idle longest).
  const auto before = [this](const std::map<std::uint64_t, Entry>::iterator& a,
                             const std::map<std::uint64_t, Entry>::iterator& b) {
    const bool aRests = isRestingLocked(a->second);
    if (aRests != isRestingLocked(b->second)) return aRests;
    return a->second.lastHeard != b->second.lastHeard ? a->second.lastHeard < b->second.lastHeard : a->first < b->first;
  };
  // The standing of each address: its unproven connections and the one of them to go first.
  struct Standing {
    std::size_t unproven = 0;
    std::map<std::uint64_t, Entry>::iterator first;
    bool hasEvictable = false;
  };
  std::unordered_map<std::string_view, Standing> standings;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (addressFull && it->second.address != address) continue;
    Standing& standing = standings[it->second.address];
    if (!isProvenLocked(it->second)) ++standing.unproven;
    if (!keepsItsPlace(it->first, it->second) && (!standing.hasEvictable || before(it, standing.first))) {
      standing.first = it;
      standing.hasEvictable = true;
    }
  }
  const auto mine = standings.find(address);
  // Its address is full: it may only renew its own.
  if (addressFull) return mine != standings.end() && mine->second.hasEvictable ? mine->second.first : entries_.end();
  // Every place is taken: the address that holds the most unproven connections gives way, and only
  // one that holds more of them than the newcomer's own address.
  const std::size_t ownUnproven = mine == standings.end() ? 0 : mine->second.unproven;
  const Standing* chosen = nullptr;
  for (const auto& [holder, standing] : standings) {
    if (holder == address || !standing.hasEvictable || standing.unproven <= ownUnproven) continue;
    if (chosen == nullptr || standing.unproven > chosen->unproven ||
        (standing.unproven == chosen->unproven && before(standing.first, chosen->first))) {
      chosen = &standing;
    }
  }
  if (chosen != nullptr) return chosen->first;
  // Nobody holds more than this address: it may only renew its own.
  if (mine != standings.end() && mine->second.hasEvictable) return mine->second.first;
  return entries_.end();
}

ConnectionAdmission::Decision ConnectionAdmission::admit(const std::string& address, std::string key) {
  Decision decision;
  std::lock_guard lock(mutex_);
  const auto fromAddress = static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.second.address == address; }));
  const bool addressFull = fromAddress >= limits_.maxPerAddress;
  if (addressFull || entries_.size() >= limits_.maxConnections) {
    const auto victim = victimLocked(address, addressFull);
    if (victim == entries_.end()) {
      decision.outcome = addressFull ? Outcome::refusedAddressAtLimit : Outcome::refusedAllPlacesTaken;
      return decision;
    }
    decision.evicted = Evicted{victim->first, victim->second.address, victim->second.key};
    decision.evictedForAddressLimit = addressFull;
    decision.evictedIdleBetweenRequests = isRestingLocked(victim->second);
    entries_.erase(victim);
  }
  decision.ticket = nextTicket_++;
  entries_.emplace(decision.ticket, Entry{address, std::move(key), false, std::nullopt, clock_(), false, false});
  return decision;
}

void ConnectionAdmission::markProven(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) found->second.proven = true;
}

void ConnectionAdmission::beginHandshake(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) {
    found->second.handshakeDeadline = deadline;
    found->second.lastHeard = clock_();
  }
}

void ConnectionAdmission::handshakeProgressed(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) found->second.lastHeard = clock_();
}

void ConnectionAdmission::endHandshake(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) found->second.handshakeDeadline.reset();
}

void ConnectionAdmission::beginRequest(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) {
    found->second.handshakeDeadline.reset();
    found->second.answering = true;
  }
}

void ConnectionAdmission::endRequest(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) {
    found->second.answering = false;
    found->second.restsBetweenRequests = true;
    found->second.lastHeard = clock_();
  }
}

std::size_t ConnectionAdmission::progressing() const {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    const Entry& e = entry.second;
    return e.handshakeDeadline && now < *e.handshakeDeadline && now - e.lastHeard < kHandshakeStall;
  }));
}

void ConnectionAdmission::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

std::size_t ConnectionAdmission::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionAdmission::count(const std::string& address) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.second.address == address; }));
}

std::size_t ConnectionAdmission::resting() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](auto& entry) { return isRestingLocked(entry.second); }));
}

}  // namespace marquelle
