#include "server/PollSessionAdmission.h"

#include <algorithm>
#include <utility>

namespace marquelle {

PollSessionAdmission::PollSessionAdmission(Limits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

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
  std::size_t fromAddress = 0;
  std::size_t kept = 0;  // the sessions that remain once the login has replaced its own
  for (const auto& [token, session] : sessions_) {
    if (std::find(replaced.begin(), replaced.end(), token) != replaced.end()) continue;
    ++kept;
    if (session.address == address) ++fromAddress;
    if (!mayGiveWay(session, now)) continue;
    Candidates& candidates = byAddress[session.address];
    ++candidates.count;
    if (candidates.firstSession == nullptr || goesBefore(session, *candidates.firstSession)) {
      candidates.first = &token;
      candidates.firstSession = &session;
    }
  }
  const auto own = byAddress.find(address);
  const std::size_t ownCount = own == byAddress.end() ? 0 : own->second.count;
  Decision decision;
  if (fromAddress >= limits_.maxPerAddress) {
    if (ownCount == 0) {
      decision.outcome = Outcome::refusedAddressAtShare;
      return decision;
    }
    decision.givesWay = *own->second.first;
    decision.forAddressShare = true;
    return decision;
  }
  if (kept < limits_.maxSessions) {
    // Its own earlier session's place is its to take. Room that has come free goes to those
    // waiting first, in turn: a login takes some only when it leaves enough for those ahead of it.
    if (sessions_.size() > kept) return decision;
    if (aheadOf(waiting) < limits_.maxSessions - kept) return decision;
    decision.outcome = Outcome::refusedAllTaken;
    return decision;
  }
  if (aheadOf(waiting) > 0) {
    decision.outcome = Outcome::refusedAllTaken;
    return decision;
  }
  const Candidates* chosen = nullptr;
  for (const auto& [holder, candidates] : byAddress) {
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

std::size_t PollSessionAdmission::aheadOf(std::uint64_t waiting) const {
  if (waiting == 0) return waiting_.size();
  return static_cast<std::size_t>(std::lower_bound(waiting_.begin(), waiting_.end(), waiting) - waiting_.begin());
}

std::uint64_t PollSessionAdmission::beginWaiting(const std::string& client) {
  dropExpiredTurns(clock_());
  std::uint64_t waiting = 0;
  if (auto kept = keptTurns_.find(client); !client.empty() && kept != keptTurns_.end()) {
    waiting = kept->second.waiting;
    keptTurns_.erase(kept);
  } else {
    waiting = nextWaiting_++;
  }
  waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), waiting), waiting);
  return waiting;
}

void PollSessionAdmission::keepTurn(std::uint64_t waiting, const std::string& client) {
  endWaiting(waiting);
  if (client.empty() || limits_.maxKeptTurns == 0) return;
  const auto now = clock_();
  dropExpiredTurns(now);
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

void PollSessionAdmission::endWaiting(std::uint64_t waiting) {
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), waiting), waiting_.end());
}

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
