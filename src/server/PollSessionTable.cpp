/*
 * Keeps sessions under two keys, token and client id, together with their entry in the admission
 * table. add() fills all three and end() clears all three; expire() and close() go through end(),
 * so a lookup by client id can rely on a matching session. renew() feeds both the idle time and
 * the used mark that expire() reads.
 */
#include "server/PollSessionTable.h"

#include <algorithm>
#include <utility>

namespace marquelle {

// clock_ is declared before places_, so it is ready to be passed on, and both measure time alike.
PollSessionTable::PollSessionTable(PollSessionAdmission::Limits limits, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      places_(limits, clock_) {}

PollSession* PollSessionTable::find(const std::string& token) {
  auto found = sessions_.find(token);
  return found == sessions_.end() ? nullptr : &found->second;
}

const PollSession* PollSessionTable::findClient(const std::string& clientID) const {
  auto token = clientIDToToken_.find(clientID);
  if (token == clientIDToToken_.end()) return nullptr;
  return &sessions_.at(token->second);
}

std::vector<std::string> PollSessionTable::tokensOfDevice(const std::string& deviceIdentifier) const {
  std::vector<std::string> tokens;
  for (const auto& [token, session] : sessions_) {
    if (session.deviceIdentifier == deviceIdentifier) tokens.push_back(token);
  }
  return tokens;
}

std::size_t PollSessionTable::heldPolls() const {
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second.waitingPoll != nullptr; }));
}

bool PollSessionTable::renew(const std::string& token) {
  auto found = sessions_.find(token);
  if (found == sessions_.end()) return false;
  found->second.lastActivity = clock_();
  places_.markUsed(token);
  return true;
}

void PollSessionTable::add(const std::string& token, PollSession session, const std::string& address) {
  session.lastActivity = clock_();
  // The client id is read before the session is moved from. emplace() leaves an existing entry
  // alone, so token and client id must both be new.
  clientIDToToken_.emplace(session.clientID, token);
  sessions_.emplace(token, std::move(session));
  places_.add(token, address);
}

std::optional<std::string> PollSessionTable::end(std::string token) {
  auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  if (found->second.waitingPoll) {
    // The mark is set before the wake so that the woken poll finds it. wake() holds a shared
    // pointer to the poll, which thus outlives the erase below.
    found->second.waitingPoll->dropped = true;
    found->second.waitingPoll->wake();
  }
  std::string clientID = found->second.clientID;
  clientIDToToken_.erase(clientID);
  sessions_.erase(found);
  places_.remove(token);
  return clientID;
}

PollSessionTable::QueueOutcome PollSessionTable::enqueue(const std::string& clientID, std::string bytes,
                                                         std::size_t maxPendingBytes) {
  auto token = clientIDToToken_.find(clientID);
  if (token == clientIDToToken_.end()) return {Queued::noClient, {}, 0};
  PollSession& session = sessions_.at(token->second);
  QueueOutcome outcome{Queued::queued, token->second, session.pendingBytes};
  // Reaching the limit exactly is allowed: with 90 bytes queued and a limit of 100, 10 more are
  // queued, while 11 are refused and 90 is reported.
  if (session.pendingBytes + bytes.size() > maxPendingBytes) {
    outcome.outcome = Queued::overLimit;
    return outcome;
  }
  session.pendingBytes += bytes.size();
  session.pending.push_back(std::move(bytes));
  return outcome;
}

std::vector<PollSessionTable::Expired> PollSessionTable::expire(std::chrono::milliseconds sessionTimeout,
                                                               std::chrono::milliseconds unusedTimeout) {
  const auto now = clock_();
  std::vector<std::string> tokens;
  for (const auto& [token, session] : sessions_) {
    // With timeouts of 60 s and 30 s, an unused session ends once idle for more than 30 s, a used
    // one after 60 s.
    const auto timeout = places_.used(token) ? sessionTimeout : std::min(sessionTimeout, unusedTimeout);
    if (now - session.lastActivity > timeout) tokens.push_back(token);
  }
  std::vector<Expired> expired;
  // end() erases from sessions_, so the tokens are gathered first and the name is copied before
  // its session goes.
  for (const std::string& token : tokens) {
    const std::string name = sessions_.at(token).deviceName;
    if (auto clientID = end(token)) expired.push_back({*clientID, name});
  }
  return expired;
}

std::vector<std::string> PollSessionTable::close() {
  closed_ = true;
  std::vector<std::string> tokens;
  // Copied for the same reason as in expire(): end() would invalidate the iterator of this loop.
  for (const auto& entry : sessions_) tokens.push_back(entry.first);
  std::vector<std::string> ended;
  for (const std::string& token : tokens) {
    if (auto clientID = end(token)) ended.push_back(*clientID);
  }
  return ended;
}

}  // namespace marquelle
