#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/AsyncSlots.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Eight callers on two slots: never more than two at once, served in the order they asked; the
// idle notice comes once the last slot is back.
TEST(AsyncSlots, BoundsTheWorkInFlightAndServesInOrder) {
  std::atomic<int> idle{0};
  const auto slots = AsyncSlots::create(2, 16, [&] { ++idle; });
  asio::io_context io;
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int mostAtOnce = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          std::optional<AsyncSlots::Slot> slot = co_await slots->acquire();
          EXPECT_TRUE(slot);
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
            mostAtOnce = std::max(mostAtOnce, ++running);
          }
          asio::steady_timer pause(io, 5ms);
          co_await pause.async_wait(asio::use_awaitable);
          {
            std::lock_guard lock(mutex);
            --running;
          }
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(mostAtOnce, 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(slots->busy(), 0u);
  EXPECT_GE(idle.load(), 1);
}

// Past the waiting bound a caller gets no slot at once; a waiter whose coroutine goes leaves the
// line, so its slot is never lost.
TEST(AsyncSlots, RefusesPastTheLineAndNeverLosesASlot) {
  const auto slots = AsyncSlots::create(1, 1);
  {
    asio::io_context io;
    std::optional<AsyncSlots::Slot> held;
    std::optional<bool> third;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await slots->acquire(); }, asio::detached);
    io.run_one();
    io.restart();
    // The second waits (and its coroutine is destroyed with the context); the third is refused.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await slots->acquire(); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { third = (co_await slots->acquire()).has_value(); }, asio::detached);
    io.poll();
    EXPECT_EQ(third, false);
    EXPECT_EQ(slots->waiting(), 1u);
  }
  EXPECT_EQ(slots->waiting(), 0u);
  asio::io_context io;
  bool served = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { served = (co_await slots->acquire()).has_value(); },
                 asio::detached);
  io.run();
  EXPECT_TRUE(served);
  EXPECT_EQ(slots->busy(), 0u);
}

}  // namespace
}  // namespace marquelle
