#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace marquelle {

// Hands the memory the allocator holds free back to the system once the server has gone quiet: the
// one place that does (nothing else trims the allocator). Playback sessions are counted while they
// run; sessions, other media work (frame grabs, probes) and connections tell it when they end.
//
// glibc gives back the free top of its main arena by itself, but memory freed below blocks still
// in use, and the free tops of its other arenas, stay with the process until malloc_trim walks
// them. A session's end frees hundreds of MiB across the arenas, and connections that come and go
// by the thousand leave their TLS state and buffers behind; kept for good, the process would stay
// that much larger after the work has gone.
//
// Handing it back has a price: the next pipelines fault every page in again (eight starts at once
// after a trim take twice as long as in a process whose memory is still mapped), and starts on a
// server usually follow other sessions' ends. So nothing is handed back while a session runs, and
// an end only arms the release: it runs once `kIdle` has passed with no session running, none
// begun and nothing else ended. A session that begins meanwhile cancels it, so a busy server keeps
// its memory warm for the next starts and an idle one gives it back a few seconds after the last.
// Connection ends that keep coming with no session running (churn) still give it back at most
// `kLongest` after the first of them.
//
// The release (malloc_trim, which walks every arena) runs on the clock's own thread, never on the
// thread that tells.
//
// Concurrency: one mutex over the count and the schedule; the release runs outside it.
class FreedMemory {
 public:
  static constexpr std::chrono::milliseconds kIdle{3000};
  static constexpr std::chrono::milliseconds kLongest{10000};

  // What the release waits with: the time, and one alarm at a time.
  class Clock {
   public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Calls `ring` once, at `when` or soon after, in place of any alarm set before; never on the
    // calling thread while setAlarm runs.
    virtual void setAlarm(TimePoint when, std::function<void()> ring) = 0;
  };

  // A session under way, as counted here: nothing is handed back while one is held, and letting
  // it go (destroying it) is the session's end. Move-only.
  class Session {
   public:
    Session(Session&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

   private:
    friend class FreedMemory;
    explicit Session(FreedMemory* owner) : owner_(owner) {}
    FreedMemory* owner_;
  };

  // The process's own: steady time and malloc_trim.
  static FreedMemory& shared();

  // `release` hands the memory back; it runs on the clock's thread.
  FreedMemory(std::unique_ptr<Clock> clock, std::function<void()> release);
  FreedMemory(const FreedMemory&) = delete;
  FreedMemory& operator=(const FreedMemory&) = delete;
  ~FreedMemory();

  // A playback session begins: any release still waiting is called off.
  [[nodiscard]] Session sessionBegan();
  // The media work of frame grabs or probes has ended (it counts as no session while it runs).
  void workEnded() { ended(); }
  // A connection has ended.
  void connectionEnded() { ended(); }

 private:
  void ended();
  void sessionEnded();
  void alarmRang();

  std::function<void()> release_;
  std::mutex mutex_;
  std::size_t sessions_ = 0;                        // guarded: Session values alive
  std::optional<Clock::TimePoint> due_;             // guarded: when the armed release runs
  std::optional<Clock::TimePoint> firstEnd_;        // guarded: the first end since the last release or session
  // Last: destroyed first, so no alarm rings into a FreedMemory being torn down.
  std::unique_ptr<Clock> clock_;
};

}  // namespace marquelle
