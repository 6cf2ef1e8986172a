#pragma once

namespace marquelle {

// The most malloc arenas the process may have (the main one included).
inline constexpr int kAllocatorArenaLimit = 2;

// Bounds glibc's malloc arenas to kAllocatorArenaLimit. glibc fixes its arena limit once, the first
// time a thread needs an arena while more than eight exist, and reads the setting only then: a
// bound set after that is ignored. So the server calls this first in main, before any thread is
// started; the media engine calls it again for processes that embed it (tests, benchmarks), where
// it holds when few threads have allocated yet. Safe to call more than once.
void boundAllocatorArenas();

}  // namespace marquelle
