/*
 * Hands out one process-wide reader-writer lock, created on the first call.
 */
#include "platform/EnvironmentUse.h"

namespace marquelle {

std::shared_mutex& environmentUse() {
  static std::shared_mutex use;
  return use;
}

}  // namespace marquelle
