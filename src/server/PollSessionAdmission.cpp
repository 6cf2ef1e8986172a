/*
 * Decides which login gets a polling session and which existing session must end to make room.
 * admit() changes nothing: it weighs the sessions and the waiting logins and returns a Decision,
 * so the session it names still counts until remove() is called for it. A session's marks move it
 * between keeping its place and giving way: add() sets none, markDelivered() starts the grace,
 * markAbandoned() cuts it short, and markUsed() outranks both. Waiting numbers are handed out in
 * rising order, so the key order of waiting_ is the queue.
 */
#include "server/PollSessionAdmission.h"

#include <algorithm>
#include <utility>

namespace marquelle {

PollSessionAdmission::PollSessionAdmission(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Use is tested first, so a used session stays even when marked abandoned. With neither mark it
// also stays: its answer is still going out. With a 25 s grace, a session delivered at 100 s may
// give way from 125 s on.
bool PollSessionAdmission::mayGiveWay(const Session& session, std::chrono::steady_clock::time_point now) const {
  if (session.used) return false;
  if (session.abandoned) return true;
  return session.delivered && now - *session.delivered >= limits_.grace;
}

bool PollSessionAdmission::goesBefore(const Session& a, const Session& b) {
  if (a.abandoned != b.abandoned) return a.abandoned;
  return a.order < b.order;
}

PollSessionAdmission::Decision PollSessionAdmission::admit(const std::string& address,
                                                           const std::vector<std::string>& replaced,
                                                           std::uint64_t waiting) const {
  const auto now = clock_();
  // Each address's sessions that may give way, and the one of them to go first.
  struct Candidates {
    std::size_t count = 0;
    const std::string* first = nullptr;  // its token
    const Session* firstSession = nullptr;
  };
  std::map<std::string, Candidates> byAddress;
  std::map<std::string, std::size_t> sessionsOf;
  std::size_t kept = 0;  // the sessions that remain once the login has replaced its own
  for (const auto& [token, session] : sessions_) {
    if (std::find(replaced.begin(), replaced.end(), token) != replaced.end()) continue;
    ++kept;
    ++sessionsOf[session.address];
    if (!mayGiveWay(session, now)) continue;
    Candidates& candidates = byAddress[session.address];
    ++candidates.count;
    if (candidates.firstSession == nullptr || goesBefore(session, *candidates.firstSession)) {
      // Pointers into the map's nodes stay valid: this const method leaves sessions_ alone, and
      // the chosen token is copied into the decision.
      candidates.first = &token;
      candidates.firstSession = &session;
    }
  }
  const auto own = byAddress.find(address);
  const std::size_t ownCount = own == byAddress.end() ? 0 : own->second.count;
  const std::size_t fromAddress = sessionsOf[address];
  const Ahead ahead = aheadOf(waiting, address, sessionsOf);
  Decision decision;
  // Its own earlier session's place is its to take, at the share as at the total limit.
  const bool replacesItsOwn = sessions_.size() > kept;
  // At its share, counting its address's logins that wait before it (room of the address goes to
  // them first): the first of them renews the address's session that may give way.
  const std::size_t aheadOfItsAddress = replacesItsOwn ? 0 : ahead.ofAddress;
  // With a share of 5, an address holding 4 sessions and having one earlier waiter reaches 4 + 1:
  // a newcomer is refused although a place is free, while that waiter itself counts nobody ahead
  // and passes.
  if (fromAddress + aheadOfItsAddress >= limits_.maxPerAddress) {
    if (ownCount == 0 || aheadOfItsAddress > 0) {
      decision.outcome = Outcome::refusedAddressAtShare;
      return decision;
    }
    decision.givesWay = *own->second.first;
    decision.forAddressShare = true;
    return decision;
  }
  if (kept < limits_.maxSessions) {
    // Room that has come free goes to those waiting first, in turn: a login takes some only when
    // it leaves enough for those ahead of it.
    if (replacesItsOwn) return decision;
    // With 20 places and 18 kept, 2 are free: one waiter ahead leaves a place for this login, two
    // leave none. The enclosing test keeps the subtraction from wrapping below zero.
    if (ahead.belowShare < limits_.maxSessions - kept) return decision;
    decision.outcome = Outcome::refusedAllTaken;
    return decision;
  }
  if (ahead.belowShare > 0) {
    decision.outcome = Outcome::refusedAllTaken;
    return decision;
  }
  const Candidates* chosen = nullptr;
  for (const auto& [holder, candidates] : byAddress) {
    // With 2 of its own that may give way, the login can displace an address with 3 such sessions
    // but not one with 2. Past this test the count is above zero, so firstSession is set.
    if (holder == address || candidates.count <= ownCount) continue;
    if (chosen == nullptr || candidates.count > chosen->count ||
        (candidates.count == chosen->count && goesBefore(*candidates.firstSession, *chosen->firstSession))) {
      chosen = &candidates;
    }
  }
  if (chosen == nullptr && ownCount > 0) chosen = &own->second;
  if (chosen == nullptr) {
    decision.outcome = Outcome::refusedAllTaken;
    return decision;
  }
  decision.givesWay = *chosen->first;
  return decision;
}

PollSessionAdmission::Ahead PollSessionAdmission::aheadOf(std::uint64_t waiting, const std::string& address,
                                                         const std::map<std::string, std::size_t>& sessionsOf) const {
  Ahead ahead;
  // Stops before the login's own number: with 3, 5 and 8 waiting, login 5 sees just 3.
  const auto end = waiting == 0 ? waiting_.end() : waiting_.lower_bound(waiting);
  for (auto it = waiting_.begin(); it != end; ++it) {
    if (it->second == address) ++ahead.ofAddress;
    const auto held = sessionsOf.find(it->second);
    if (held == sessionsOf.end() || held->second < limits_.maxPerAddress) ++ahead.belowShare;
  }
  return ahead;
}

std::uint64_t PollSessionAdmission::beginWaiting(const std::string& client, const std::string& address) {
  dropExpiredTurns(clock_());
  std::uint64_t waiting = 0;
  if (auto kept = keptTurns_.find(client); !client.empty() && kept != keptTurns_.end()) {
    // The old number is lower than those first handed out since, so putting it back restores the
    // earlier position.
    waiting = kept->second.waiting;
    keptTurns_.erase(kept);
  } else {
    waiting = nextWaiting_++;
  }
  waiting_[waiting] = address;
  return waiting;
}

void PollSessionAdmission::keepTurn(std::uint64_t waiting, const std::string& client) {
  endWaiting(waiting);
  // A limit of zero must leave here: the eviction below would otherwise erase the minimum of an
  // empty map.
  if (client.empty() || limits_.maxKeptTurns == 0) return;
  const auto now = clock_();
  dropExpiredTurns(now);
  // A client that already has a turn replaces its own entry, so nothing is evicted. Every turn is
  // kept equally long, so the earliest expiry is the oldest turn.
  if (keptTurns_.size() >= limits_.maxKeptTurns && !keptTurns_.contains(client)) {
    keptTurns_.erase(std::min_element(keptTurns_.begin(), keptTurns_.end(), [](const auto& a, const auto& b) {
      return a.second.until < b.second.until;
    }));
  }
  keptTurns_[client] = KeptTurn{waiting, now + limits_.turnKept};
}

void PollSessionAdmission::dropExpiredTurns(std::chrono::steady_clock::time_point now) {
  std::erase_if(keptTurns_, [now](const auto& entry) { return entry.second.until <= now; });
}

void PollSessionAdmission::endWaiting(std::uint64_t waiting) { waiting_.erase(waiting); }

void PollSessionAdmission::add(const std::string& token, const std::string& address) {
  sessions_[token] = Session{address, nextOrder_++, false, std::nullopt, false};
}

void PollSessionAdmission::remove(const std::string& token) { sessions_.erase(token); }

void PollSessionAdmission::markUsed(const std::string& token) {
  if (auto found = sessions_.find(token); found != sessions_.end()) found->second.used = true;
}

bool PollSessionAdmission::used(const std::string& token) const {
  const auto found = sessions_.find(token);
  return found != sessions_.end() && found->second.used;
}

void PollSessionAdmission::markDelivered(const std::string& token) {
  if (auto found = sessions_.find(token); found != sessions_.end()) {
    found->second.delivered = clock_();
    found->second.abandoned = false;
  }
}

void PollSessionAdmission::markAbandoned(const std::string& token) {
  if (auto found = sessions_.find(token); found != sessions_.end()) found->second.abandoned = true;
}

}  // namespace marquelle
