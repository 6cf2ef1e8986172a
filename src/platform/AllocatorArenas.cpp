#include "platform/AllocatorArenas.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace marquelle {

void boundAllocatorArenas() {
  // Pictures are a few allocations per frame, so threads sharing two arenas hardly ever wait for
  // one another, while every arena keeps its own free top and fragments after a trim: with glibc's
  // default of eight per core, what sessions leave behind grows with the threads that ran them.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos) {
    return;
  }
  mallopt(M_ARENA_MAX, kAllocatorArenaLimit);
}

}  // namespace marquelle
