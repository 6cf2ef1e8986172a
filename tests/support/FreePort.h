#pragma once

#include <cstdint>

namespace marquelle::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (the system's pick of an
// ephemeral port), for servers that must be given a fixed port rather than 0.
std::uint16_t freePort();

}  // namespace marquelle::testing
