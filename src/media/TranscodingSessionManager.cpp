/*
 * Keeps the registry of playback sessions, with an index from each client to its session ids, and
 * refuses new ones beyond the limits. Both maps, the closed flag and the count of stopping
 * sessions change together under one mutex. A removed session leaves the maps at once but stays in
 * the stopping count until its blocking stop has returned on another thread, so it still fills a
 * place in the total. Shutdown first closes the registry and starts the stops, then waits for that
 * count to reach zero.
 */
#include "media/TranscodingSessionManager.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "media/GStreamerInitializer.h"
#include "platform/FreedMemory.h"

namespace marquelle {
namespace {

std::string prefix(const std::string& identifier) { return logId(identifier); }

// How each kind reads in the registry's own lines.
std::string_view registryLabel(PlaybackKind kind) {
  switch (kind) {
    case PlaybackKind::video: return "transcoding";
    case PlaybackKind::audio: return "audio";
    case PlaybackKind::bdmv: return "BDMV";
    case PlaybackKind::hls: return "HLS";
  }
  return "transcoding";
}

}  // namespace

// A limit of zero is raised to one, so a configured zero does not block playback altogether.
TranscodingSessionManager::TranscodingSessionManager(PlaybackSessionLimits limits)
    : limits_{std::max<std::size_t>(limits.perClient, 1), std::max<std::size_t>(limits.total, 1)} {}

// Reserves nothing: another session may register after this returns, so registerSession checks
// again under its own lock.
void TranscodingSessionManager::checkCanStart(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  checkCanStartLocked(clientID);
}

// Requires mutex_. The per-client limit counts registered sessions only, while the total also
// counts those still stopping: with a total of 4, three registered and one stopping refuse a new
// start.
void TranscodingSessionManager::checkCanStartLocked(const std::string& clientID) const {
  if (closed_) throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::closed, "");
  const auto owned = clientToSessions_.find(clientID);
  if (owned != clientToSessions_.end() && owned->second.size() >= limits_.perClient) {
    throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::perClient, std::to_string(limits_.perClient));
  }
  if (sessions_.size() + stoppingCount_ >= limits_.total) {
    throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::total, std::to_string(limits_.total));
  }
}

std::size_t TranscodingSessionManager::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size() + stoppingCount_;
}

std::size_t TranscodingSessionManager::runningCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void TranscodingSessionManager::registerSession(std::shared_ptr<PlaybackSession> session,
                                                const std::string& clientID) {
  std::lock_guard lock(mutex_);
  // The id and kind are read here because `session` is moved into the map below.
  const std::string id = session->sessionID();
  const PlaybackKind kind = session->kind();
  // Checked here as well because an id already registered skips checkCanStartLocked.
  if (closed_) throw PlaybackSessionLimitError(PlaybackSessionLimitErrorCode::closed, "");
  auto existing = sessions_.find(id);
  if (existing == sessions_.end()) {
    checkCanStartLocked(clientID);
  } else if (existing->second.clientID != clientID) {
    // The id moves to its new client. A client whose set becomes empty is erased, so the index
    // holds no empty sets.
    clientToSessions_[existing->second.clientID].erase(id);
    if (clientToSessions_[existing->second.clientID].empty()) clientToSessions_.erase(existing->second.clientID);
  }
  sessions_[id] = Entry{std::move(session), clientID};
  // One FreedMemory session stands for the whole registry: it is taken when none is held and kept
  // until the last stop completes.
  if (!running_) running_ = FreedMemory::shared().sessionBegan();
  clientToSessions_[clientID].insert(id);
  logger_.info(fmt::format("Registered {} session: {} for client: {}", registryLabel(kind), prefix(id),
                           prefix(clientID)));
}

// Requires mutex_. Takes the session out of both maps and hands its reference to the caller.
// `sessionID` must not refer to the key stored in sessions_, since it is read again after that
// entry is erased.
std::optional<TranscodingSessionManager::Entry> TranscodingSessionManager::takeLocked(const std::string& sessionID) {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  sessions_.erase(it);
  if (auto owned = clientToSessions_.find(entry.clientID); owned != clientToSessions_.end()) {
    owned->second.erase(sessionID);
    if (owned->second.empty()) clientToSessions_.erase(owned);
  }
  return entry;
}

void TranscodingSessionManager::removeSession(const std::string& sessionID) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    removed = takeLocked(sessionID);
    // An unknown id, or one another caller has just taken, ends here, so a session is not
    // scheduled to stop twice.
    if (!removed) return;
    // Raised under the same lock as the removal, so the total does not dip in between: three
    // registered become two registered and one stopping.
    stoppingCount_ += 1;
    logger_.info(fmt::format("Removed {} session from registry; scheduling async cleanup: {}",
                             registryLabel(removed->session->kind()), prefix(sessionID)));
  }
  // A start still under way gives up at its next wait instead of finishing first.
  removed->session->requestStop();
  // Worked out before the call below, which moves the session away.
  const std::string mediaType(mediaTypeName(removed->session->kind()));
  scheduleStop(std::move(removed->session), sessionID, mediaType);
}

// The task owns the session, keeping it alive until stopAndWait returns, but holds the registry
// weakly so that a slow stop does not prolong the registry's life. The registry must be owned by a
// shared_ptr; otherwise the weak pointer is empty and the stopping count never falls.
void TranscodingSessionManager::scheduleStop(std::shared_ptr<PlaybackSession> session, std::string sessionID,
                                             std::string mediaType) {
  std::weak_ptr<TranscodingSessionManager> weak = weak_from_this();
  GStreamerInitializer::shared().post(
      [weak, session = std::move(session), sessionID = std::move(sessionID), mediaType = std::move(mediaType)] {
        session->stopAndWait();
        if (auto registry = weak.lock()) registry->logAsyncStopCompletion(sessionID, mediaType);
      });
}

void TranscodingSessionManager::stopSessionsForClient(const std::string& clientID) {
  std::vector<std::string> identifiers;
  {
    std::lock_guard lock(mutex_);
    auto it = clientToSessions_.find(clientID);
    if (it == clientToSessions_.end()) {
      logger_.debug(fmt::format("No sessions found for client: {}", prefix(clientID)));
      return;
    }
    logger_.info(
        fmt::format("Stopping {} session(s) for disconnected client: {}", it->second.size(), prefix(clientID)));
    // The ids are copied because removeSession takes mutex_ itself and changes this very set. An
    // id removed by someone else meanwhile is simply ignored there.
    identifiers.assign(it->second.begin(), it->second.end());
  }
  for (const std::string& id : identifiers) removeSession(id);
}

void TranscodingSessionManager::beginShutdown() {
  std::vector<std::pair<std::string, Entry>> taken;
  {
    std::lock_guard lock(mutex_);
    // Closing and emptying the registry under one lock leaves no gap in which a session could
    // register and miss the shutdown.
    closed_ = true;
    for (auto& [id, entry] : sessions_) taken.emplace_back(id, std::move(entry));
    sessions_.clear();
    clientToSessions_.clear();
    stoppingCount_ += taken.size();
    if (!taken.empty()) logger_.info(fmt::format("Stopping {} playback session(s) at shutdown", taken.size()));
  }
  // Every session is asked to stop before any is waited for, so they wind down side by side.
  for (auto& [id, entry] : taken) entry.session->requestStop();
  // Each on a thread of its own: a stop that hangs (a source that blocks) delays nobody else, and
  // none waits behind work already queued on the media engine's pool.
  std::weak_ptr<TranscodingSessionManager> weak = weak_from_this();
  for (auto& [id, entry] : taken) {
    // `id = id` gives the thread its own copy, since `taken` is gone once this function returns.
    // The threads are detached; waitForStops learns of their end through the stopping count.
    std::thread([weak, session = std::move(entry.session), id = id] {
      session->stopAndWait();
      if (auto registry = weak.lock()) registry->logAsyncStopCompletion(id, std::string(mediaTypeName(session->kind())));
    }).detach();
  }
}

// Also waits for stops that removeSession scheduled earlier. Returns at once when none is pending;
// at the deadline it returns false and leaves the remaining stops running.
bool TranscodingSessionManager::waitForStops(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool done = stopped_.wait_until(lock, deadline, [&] { return stoppingCount_ == 0; });
  if (!done) {
    logger_.warning(fmt::format("{} playback session(s) still stopping at the shutdown deadline", stoppingCount_));
  }
  return done;
}

// A snapshot: its shared pointers keep the sessions alive even if they are removed from the
// registry afterwards.
std::vector<TranscodingSessionManager::SessionInfo<PlaybackSession>> TranscodingSessionManager::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionInfo<PlaybackSession>> result;
  result.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) result.push_back({id, entry.session, entry.clientID});
  return result;
}

std::shared_ptr<PlaybackSession> TranscodingSessionManager::find(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::set<std::string> TranscodingSessionManager::sessionsOfClient(const std::string& clientID) const {
  std::lock_guard lock(mutex_);
  auto it = clientToSessions_.find(clientID);
  return it == clientToSessions_.end() ? std::set<std::string>{} : it->second;
}

std::optional<std::string> TranscodingSessionManager::clientOf(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.clientID;
}

void TranscodingSessionManager::logAsyncStopCompletion(const std::string& sessionID, const std::string& mediaType) {
  // Declared outside the locked block so that the handle taken from running_ is destroyed after
  // mutex_ is released.
  std::optional<FreedMemory::Session> lastEnded;
  {
    std::lock_guard lock(mutex_);
    if (stoppingCount_ > 0) stoppingCount_ -= 1;
    // The last session has gone: what the pipelines freed may go back once none begins for a while.
    if (sessions_.empty() && stoppingCount_ == 0) lastEnded = std::exchange(running_, std::nullopt);
  }
  // Wakes waitForStops after each completed stop; it checks the count again and sleeps on until
  // that is zero.
  stopped_.notify_all();
  logger_.info(fmt::format("Completed async {} session cleanup: {}", mediaType, prefix(sessionID)));
}

}  // namespace marquelle
