#include "server/ConnectionAdmission.h"

#include <algorithm>
#include <utility>

namespace marquelle {

ConnectionAdmission::ConnectionAdmission(Limits limits, ProvenCheck provenCheck)
    : limits_(limits), provenCheck_(std::move(provenCheck)) {}

bool ConnectionAdmission::isProvenLocked(const Entry& entry) const {
  return entry.proven || (provenCheck_ && !entry.key.empty() && provenCheck_(entry.key));
}

ConnectionAdmission::Decision ConnectionAdmission::admit(const std::string& address, std::function<void()> close,
                                                         std::string key) {
  Decision decision;
  std::function<void()> closeEvicted;
  {
    std::lock_guard lock(mutex_);
    const auto fromAddress = static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.second.address == address; }));
    const bool addressFull = fromAddress >= limits_.maxPerAddress;
    if (addressFull || entries_.size() >= limits_.maxConnections) {
      // The oldest connection in the way that has not proven itself gives up its place.
      const auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return (!addressFull || entry.second.address == address) && !isProvenLocked(entry.second);
      });
      if (victim == entries_.end()) {
        decision.outcome = addressFull ? Outcome::refusedAddressAtLimit : Outcome::refusedAllPlacesTaken;
        return decision;
      }
      decision.evictedAddress = victim->second.address;
      decision.evictedForAddressLimit = addressFull;
      closeEvicted = std::move(victim->second.close);
      entries_.erase(victim);
    }
    decision.ticket = nextTicket_++;
    entries_.emplace(decision.ticket, Entry{address, std::move(key), false, std::move(close)});
  }
  if (closeEvicted) closeEvicted();
  return decision;
}

void ConnectionAdmission::markProven(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(ticket); found != entries_.end()) found->second.proven = true;
}

void ConnectionAdmission::release(std::uint64_t ticket) {
  std::function<void()> close;  // destroyed outside the lock: it may hold the connection's last reference
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(ticket);
    if (found == entries_.end()) return;
    close = std::move(found->second.close);
    entries_.erase(found);
  }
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

}  // namespace marquelle
