#pragma once

#include <thread>

namespace marquelle {

// Joins `thread`; when the caller is that very thread (a session released from its own worker) it is
// detached instead, since a thread cannot wait for itself.
inline void joinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace marquelle
