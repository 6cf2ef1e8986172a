/*
 * Raises the process's soft open-files limit to its hard limit and returns the outcome as text;
 * failures are reported there, not thrown.
 */
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace marquelle {

namespace {

std::string limitText(rlim_t limit) { return limit == RLIM_INFINITY ? std::string("unlimited") : fmt::format("{}", limit); }

}  // namespace

std::string raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("Cannot read the open-files limit: {}", std::strerror(errno));
  }
  // Equal limits, unlimited ones included, leave nothing to raise.
  if (limit.rlim_cur == limit.rlim_max) return fmt::format("Open-files limit: {}", limitText(limit.rlim_cur));
  // Saved before the overwrite, so both messages can show the old value: from 1024 to 4096, say.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("Cannot raise the open-files limit from {} to {}: {}", limitText(before),
                       limitText(limit.rlim_max), std::strerror(errno));
  }
  return fmt::format("Open-files limit raised from {} to {}", limitText(before), limitText(limit.rlim_max));
}

}  // namespace marquelle
