#pragma once

#include <shared_mutex>

namespace marquelle {

// The process's environment is one table that setenv may move while getenv walks it: a thread
// that reads it (itself, or inside a library it calls) while another changes it can crash. The
// server changes nothing in it once it runs; processes that do (a test giving each test its own
// home) change it holding this lock's exclusive side, and work that reads it on a thread of its
// own and may outlive what started it (the media engine's warm-up) holds a shared side while it
// runs.
std::shared_mutex& environmentUse();

}  // namespace marquelle
