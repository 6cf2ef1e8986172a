/*
 * Keeps one bitrate controller per session id in a locked map; add must come first, since remove
 * and update return none for an unknown id.
 */
#include "handlers/AbrControllers.h"

namespace marquelle {

std::int64_t AbrControllers::add(const std::string& sessionID, std::int64_t outputWidth, std::int64_t outputHeight) {
  AdaptiveBitrateController controller(AdaptiveBitrateController::Config::forOutputSize(outputWidth, outputHeight));
  // Read before the controller is moved into the map.
  const std::int64_t maxBitrate = controller.config.maxBitrateBps;
  std::lock_guard lock(mutex_);
  // Adding an id again replaces its controller, discarding the bitrate it had adapted to.
  controllers_.insert_or_assign(sessionID, std::move(controller));
  return maxBitrate;
}

std::optional<std::int64_t> AbrControllers::remove(const std::string& sessionID) {
  std::lock_guard lock(mutex_);
  auto it = controllers_.find(sessionID);
  if (it == controllers_.end()) return std::nullopt;
  const std::int64_t bitrate = it->second.currentBitrateBps;
  controllers_.erase(it);
  return bitrate;
}

bool AbrControllers::contains(const std::string& sessionID) const {
  std::lock_guard lock(mutex_);
  return controllers_.contains(sessionID);
}

std::optional<std::int64_t> AbrControllers::update(
    const std::string& sessionID, const std::function<std::optional<std::int64_t>(AdaptiveBitrateController&)>& decide) {
  std::lock_guard lock(mutex_);
  auto it = controllers_.find(sessionID);
  if (it == controllers_.end()) return std::nullopt;
  // decide runs with the non-recursive mutex held, so it must not call back into this object.
  return decide(it->second);
}

}  // namespace marquelle
