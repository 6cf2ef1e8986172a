#include "platform/AllocatorArenas.h"

#include <malloc.h>

namespace marquelle {

void boundAllocatorArenas() {
  // Pictures are a few allocations per frame, so threads sharing two arenas hardly ever wait for
  // one another, while every arena keeps its own free top and fragments after a trim: with glibc's
  // default of eight per core, what sessions leave behind grows with the threads that ran them.
  mallopt(M_ARENA_MAX, kAllocatorArenaLimit);
}

}  // namespace marquelle
