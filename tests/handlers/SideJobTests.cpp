// Work offered to a pool that its owner may do itself.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async/SideJob.h"
#include "support/HangCap.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the one thread of a pool busy until released.
struct BusyPool {
  asio::thread_pool pool{1};
  // Can be fulfilled only once. A second set_value() throws std::future_error, which
  // releaseThread() swallows, so a test may release early and the destructor may still call it.
  std::promise<void> release;
  std::promise<void> started;

  // Returns only once the single thread is inside the blocking task, so work posted afterwards
  // stays queued until releaseThread().
  BusyPool() {
    asio::post(pool, [this, until = release.get_future().share()] {
      started.set_value();
      until.wait();
    });
    started.get_future().wait();
  }
  // Release comes before join, which would otherwise wait forever. The join also ends the task
  // before the promises it uses are destroyed.
  ~BusyPool() {
    releaseThread();
    pool.join();
  }
  void releaseThread() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
      // released already
    }
  }
};

TEST(SideJob, AnIdlePoolRunsTheWorkAndGetGivesItsResult) {
  asio::thread_pool pool(1);
  std::promise<void> ran;
  std::thread::id runner;
  SideJob<std::string> job(pool.get_executor(), [&] {
    runner = std::this_thread::get_id();
    ran.set_value();
    return std::string("listed");
  });
  // Waiting until the pool has begun the job keeps get() from running it on this thread, which
  // would break the runner check below.
  ASSERT_EQ(ran.get_future().wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  EXPECT_EQ(job.get(), "listed");
  EXPECT_NE(runner, std::this_thread::get_id());
  pool.join();
}

TEST(SideJob, WithABusyPoolTheOwnerRunsItOnceAndNeverWaits) {
  BusyPool busy;
  std::atomic<int> runs{0};
  std::thread::id runner;
  {
    SideJob<int> job(busy.pool.get_executor(), [&] {
      runner = std::this_thread::get_id();
      return ++runs;
    });
    // The pool's thread is still blocked here, so a get() that waited for it would hang.
    EXPECT_EQ(job.get(), 1);
    EXPECT_EQ(runner, std::this_thread::get_id());
  }
  busy.releaseThread();
  // The join drains the queue, so the pool's turn for the job has passed before runs is read.
  busy.pool.join();
  EXPECT_EQ(runs.load(), 1) << "the pool's late turn must not run it again";
}

TEST(SideJob, AFailureOnThePoolIsRethrownByGet) {
  asio::thread_pool pool(1);
  std::promise<void> started;
  SideJob<int> job(pool.get_executor(), [&]() -> int {
    started.set_value();
    throw std::runtime_error("disk gone");
  });
  ASSERT_EQ(started.get_future().wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  try {
    job.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk gone");
  }
  pool.join();
}

TEST(SideJob, EndingWithoutGetWithdrawsAJobNotStartedAndWaitsForOneRunning) {
  {
    BusyPool busy;
    std::atomic<int> runs{0};
    { SideJob<void> job(busy.pool.get_executor(), [&] { ++runs; }); }
    busy.releaseThread();
    busy.pool.join();
    // Zero after the drained queue shows that the job was withdrawn, not merely late.
    EXPECT_EQ(runs.load(), 0);
  }
  {
    asio::thread_pool pool(1);
    std::promise<void> started;
    std::atomic<bool> finished{false};
    {
      SideJob<void> job(pool.get_executor(), [&] {
        started.set_value();
        // Keeps the job running while its scope ends; an end that did not wait would find finished
        // still false.
        std::this_thread::sleep_for(100ms);
        finished = true;
      });
      ASSERT_EQ(started.get_future().wait_for(marquelle::testing::kHangCap), std::future_status::ready);
    }
    EXPECT_TRUE(finished.load()) << "the end waited for the running job";
    pool.join();
  }
}

TEST(SideJob, WithoutAPoolTheOwnerRunsIt) {
  // A default-constructed any_io_executor has no target to post to, so only get() can produce the
  // 7.
  SideJob<int> job(asio::any_io_executor{}, [] { return 7; });
  EXPECT_EQ(job.get(), 7);
}

}  // namespace
}  // namespace marquelle
