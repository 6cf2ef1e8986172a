#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "media/AdaptiveBitrateController.h"

namespace marquelle {

// The adaptive bitrate controller of each running video session, keyed by playback session id:
// created by the video start, fed by status reports, dropped by a stop or the end of the push loop.
//
// Concurrency: one mutex around the map; every operation is short and never blocks.
class AbrControllers {
 public:
  // Creates the session's controller for its output size; returns its maximum bitrate.
  std::int64_t add(const std::string& sessionID, std::int64_t outputWidth, std::int64_t outputHeight);
  // The controller's last bitrate when there was one.
  std::optional<std::int64_t> remove(const std::string& sessionID);
  bool contains(const std::string& sessionID) const;
  // Runs `decide` on the session's controller under the lock (read, decision and write-back in one
  // step, so two reports never lose each other's update); none without a controller.
  std::optional<std::int64_t> update(const std::string& sessionID,
                                     const std::function<std::optional<std::int64_t>(AdaptiveBitrateController&)>& decide);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AdaptiveBitrateController> controllers_;  // guarded by mutex_
};

}  // namespace marquelle
