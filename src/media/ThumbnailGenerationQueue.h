#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/Error.h"

namespace marquelle {

// One place in the line (defined in the source file).
struct ThumbnailQueueWaiter;

enum class ThumbnailQueueErrorCode { timedOut, full };
std::string_view fixedText(ThumbnailQueueErrorCode code);
using ThumbnailQueueError = Error<ThumbnailQueueErrorCode>;

// The server-wide turns for video-frame generation: callers take them in the order they asked for
// them, and at most `turns` callers hold one at a time (a file whose open hangs holds a turn only
// until its own wait ends, and the others go on meanwhile). A turn is an object: it is given back when it is released
// or destroyed, so a failure, an exception or a cancelled coroutine always gives it back. Holders
// release it as soon as the generation itself is done (before caching and sending).
//
// A batch that makes many frames in one turn asks for its place as a batch and lets the single
// frames that wait pass between two of its frames (letWaitingSinglesPass): they go first, in their
// order, and the batch comes back right after them, ahead of everyone who asks later and of the
// batches that wait. A turn given back goes to a waiting single frame before a waiting batch too.
// So a single thumbnail waits for a frame or two of batches, never a whole run, and batches still
// begin in the order they came.
//
// Bounds: a caller waits at most `waitLimit` for its turn (then ThumbnailQueueError timedOut and it
// leaves the line), and at most `maxWaiting` callers wait at once (beyond that: full, at once).
//
// Usage (thumbnails, channel thumbnails):
//   ThumbnailGenerationQueue::Turn turn = co_await queue->waitForTurn();
//   auto image = co_await runOnMediaPool(...);
//   turn.release();
//
// Concurrency: one mutex guards the line; waiters sleep on Asio timers of their own executor, so
// waiting holds no thread. Safe from any thread.
class ThumbnailGenerationQueue : public std::enable_shared_from_this<ThumbnailGenerationQueue> {
 public:
  // What a place in line is for: one frame, or a run of frames that lets single frames pass.
  enum class Kind { single, batch };

  static constexpr std::chrono::seconds kDefaultWaitLimit{120};
  static constexpr std::size_t kDefaultMaxWaiting = 256;

  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<ThumbnailGenerationQueue> queue) : queue_(std::move(queue)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    // Gives the turn back (at most once).
    void release();
    bool held() const { return queue_ != nullptr; }

   private:
    friend class ThumbnailGenerationQueue;
    std::shared_ptr<ThumbnailGenerationQueue> queue_;
  };

  // A place in line, taken at once (without suspending) so that callers keep the order in which
  // their requests came even when they do other asynchronous work (a cache look-up) before they
  // wait. Dropping a ticket leaves the line, or passes the turn on when it had reached the ticket.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class ThumbnailGenerationQueue;
    Ticket(std::shared_ptr<ThumbnailGenerationQueue> queue, std::shared_ptr<ThumbnailQueueWaiter> waiter)
        : queue_(std::move(queue)), waiter_(std::move(waiter)) {}
    std::shared_ptr<ThumbnailGenerationQueue> queue_;
    std::shared_ptr<ThumbnailQueueWaiter> waiter_;
  };

  static std::shared_ptr<ThumbnailGenerationQueue> create(std::chrono::milliseconds waitLimit = kDefaultWaitLimit,
                                                          std::size_t maxWaiting = kDefaultMaxWaiting,
                                                          std::size_t turns = 1);

  // Takes a place in line for a caller running on `executor`. Throws ThumbnailQueueError full.
  Ticket reserve(const boost::asio::any_io_executor& executor, Kind kind = Kind::single);
  // Returns when the ticket's holder has the turn. Throws ThumbnailQueueError timedOut.
  boost::asio::awaitable<Turn> waitForTurn(Ticket ticket);
  // reserve() and waitForTurn() in one.
  boost::asio::awaitable<Turn> waitForTurn();
  // For a batch between two of its frames: when single frames wait, hands them the turn and
  // returns when it is back (after them, before anyone who asks later); otherwise returns at once
  // with the same turn. Throws ThumbnailQueueError timedOut, with the turn given up.
  boost::asio::awaitable<Turn> letWaitingSinglesPass(Turn turn);

  // Runs each time the turn is given back with nobody waiting (so the memory the frames used can go
  // back to the system once the server is quiet), on the thread that gave it back and outside the lock.
  void setIdleHandler(std::function<void()> handler);

  // Whether some caller holds a turn, how many do, and how many wait (tests, status).
  bool isGenerating() const;
  std::size_t generating() const;
  std::size_t waiting() const;

 private:
  ThumbnailGenerationQueue(std::chrono::milliseconds waitLimit, std::size_t maxWaiting, std::size_t turns)
      : waitLimit_(waitLimit), maxWaiting_(maxWaiting), turns_(std::max<std::size_t>(turns, 1)) {}
  void finishTurn();
  // Puts the single frames that wait ahead of the batches that wait, each kind in its own order;
  // where the batches begin. Requires mutex_.
  std::deque<std::shared_ptr<ThumbnailQueueWaiter>>::iterator singlesFirstLocked();
  // Gives a turn to the first waiter, a single frame when one waits. Requires mutex_ and a waiter.
  void grantFirstLocked();
  void leave(const std::shared_ptr<ThumbnailQueueWaiter>& waiter);

  const std::chrono::milliseconds waitLimit_;
  const std::size_t maxWaiting_;
  const std::size_t turns_;
  mutable std::mutex mutex_;
  std::size_t generating_ = 0;                    // turns held; guarded by mutex_
  std::deque<std::shared_ptr<ThumbnailQueueWaiter>> pending_;  // guarded by mutex_
  std::function<void()> idleHandler_;             // guarded by mutex_
};

}  // namespace marquelle
