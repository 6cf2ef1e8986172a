/*
 * Pins down how BoundedStream behaves when it is full, unbounded, finished or cancelled. Finishing
 * keeps queued elements for the consumer, while cancelling wakes a waiting one with nothing; after
 * either, yield reports terminated.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/BoundedStream.h"

namespace marquelle {
namespace {

TEST(BoundedStream, KeepsTheNewestElementsWhenFull) {
  BoundedStream<int> stream(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.yield(i).outcome, YieldOutcome::enqueued);
  // The queue holds 0, 1, 2; yielding 3 pushes out the 0. So `dropped` means the oldest element
  // was lost, not that the new one was refused.
  const YieldResult result = stream.yield(3);
  EXPECT_EQ(result.outcome, YieldOutcome::dropped);
  EXPECT_EQ(stream.tryNext(), 1);
  EXPECT_EQ(stream.tryNext(), 2);
  EXPECT_EQ(stream.tryNext(), 3);
  EXPECT_EQ(stream.tryNext(), std::nullopt);
}

TEST(BoundedStream, UnboundedNeverDrops) {
  BoundedStream<int> stream(BoundedStream<int>::kUnbounded);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(stream.yield(i).outcome, YieldOutcome::enqueued);
  EXPECT_EQ(stream.size(), 5000u);
}

TEST(BoundedStream, FinishLetsTheConsumerDrainAndRunsTheHandlerOnce) {
  BoundedStream<int> stream(10);
  int terminations = 0;
  stream.setTerminationHandler([&] { ++terminations; });
  stream.yield(7);
  stream.finish();
  stream.finish();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(stream.yield(8).outcome, YieldOutcome::terminated);
  // Not ended yet, because 7 is still queued.
  EXPECT_FALSE(stream.ended());
  EXPECT_EQ(stream.next(), 7);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_TRUE(stream.ended());
}

TEST(BoundedStream, CancelDiscardsAndWakesABlockedConsumer) {
  BoundedStream<int> stream(10);
  int terminations = 0;
  stream.setTerminationHandler([&] { ++terminations; });
  // Starts at 42 so that an empty value can only have come from next().
  std::optional<int> seen = 42;
  std::thread consumer([&] { seen = stream.next(); });
  // Gives the consumer time to block in next() before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream.cancel();
  consumer.join();
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(stream.yield(1).outcome, YieldOutcome::terminated);
  // A handler set after the end runs at once.
  stream.setTerminationHandler([&] { ++terminations; });
  EXPECT_EQ(terminations, 2);
}

}  // namespace
}  // namespace marquelle
