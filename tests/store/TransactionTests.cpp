// How the store hands out its connections: reads beside a writer, one snapshot per read
// transaction, nested transactions on one thread, all-or-nothing changes, and the bounded pool.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "StoreTestSupport.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

class StoreTransactions : public StoreTest {
 protected:
  std::int64_t movieCount() { return store().read().getLibraryStats().movieCount; }
};

// A wait that only ends early when something is wrong: a blocked call is never ready.
constexpr auto kBlockedFor = 200ms;
// Long enough for any machine to finish a call that does not wait on anything.
constexpr auto kFinishesWithin = 30s;

TEST_F(StoreTransactions, ReadsRunWhileAWriteIsHeldAndSeeOnlyWhatItCommitted) {
  const Movie first = store().write().createMovie(movie("First"));
  auto write = store().write();
  write.atomically([&] {
    write.createMovie(movie("Pending"));
    // Another thread reads beside the held write, without waiting for it.
    auto elsewhere = std::async(std::launch::async, [&] {
      auto read = store().read();
      return std::make_pair(read.getLibraryStats().movieCount, read.getMovie(*first.id).has_value());
    });
    ASSERT_EQ(elsewhere.wait_for(kFinishesWithin), std::future_status::ready) << "a read waited for the writer";
    EXPECT_EQ(elsewhere.get(), std::make_pair(std::int64_t{1}, true)) << "the uncommitted film is not seen";
    // This thread's own reads go through the write and see it.
    EXPECT_EQ(store().read().getLibraryStats().movieCount, 2);
  });
}

TEST_F(StoreTransactions, AReadTransactionKeepsOneSnapshotAndTheNextSeesNewWrites) {
  store().write().createMovie(movie("One"));
  auto read = store().read();
  EXPECT_EQ(read.getLibraryStats().movieCount, 1);
  std::thread([&] { store().write().createMovie(movie("Two")); }).join();
  EXPECT_EQ(read.getLibraryStats().movieCount, 1) << "one transaction, one library";
  EXPECT_FALSE(read.findMovieByExactTitleAndYear("Two", std::nullopt).has_value());

  std::int64_t seenElsewhere = 0;
  std::thread([&] { seenElsewhere = store().read().getLibraryStats().movieCount; }).join();
  EXPECT_EQ(seenElsewhere, 2) << "a later read sees the committed write";
}

TEST_F(StoreTransactions, NestedTransactionsOnOneThreadShareTheirConnection) {
  // Each of these would wait for itself if a nested transaction took a lock of its own.
  auto outerRead = store().read();
  EXPECT_EQ(outerRead.getLibraryStats().movieCount, 0);  // its snapshot starts here
  {
    auto write = store().write();
    const Movie created = write.createMovie(movie("Nested"));
    {
      auto innerWrite = store().write();
      innerWrite.linkGenresToMovie(*created.id, {"Drama"});
    }
    EXPECT_EQ(store().read().getGenresForMovie(*created.id), std::vector<std::string>{"Drama"})
        << "a read inside a write reads through it";
  }
  EXPECT_EQ(store().read().getLibraryStats().movieCount, 0) << "a read nested in the outer read shares its snapshot";
}

TEST_F(StoreTransactions, AnAtomicChangeThatThrowsLeavesNothingBehind) {
  auto write = store().write();
  EXPECT_THROW(write.atomically([&] {
    write.createMovie(movie("Half"));
    write.createShow(show("Half Show"));
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(movieCount(), 0);
  EXPECT_EQ(store().read().getLibraryStats().showCount, 0);

  // An inner change that fails is undone alone; the outer one goes on and commits.
  const std::int64_t kept = write.atomically([&] {
    const Movie movieKept = write.createMovie(movie("Kept"));
    try {
      write.atomically([&] {
        write.createMovie(movie("Dropped"));
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
    return *movieKept.id;
  });
  EXPECT_EQ(movieCount(), 1);
  EXPECT_TRUE(store().read().getMovie(kept).has_value());
}

TEST_F(StoreTransactions, ReadsBeyondThePoolWaitForAConnectionToComeBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> holders;
  std::vector<std::promise<void>> holding(SQLiteDataStore::kMaxReadConnections);
  for (auto& held : holding) {
    holders.push_back(std::async(std::launch::async, [&, released] {
      auto read = store().read();
      read.getLibraryStats();
      held.set_value();
      released.wait();
    }));
  }
  for (auto& held : holding) held.get_future().wait();

  auto waiting = std::async(std::launch::async, [&] { return store().read().getLibraryStats().movieCount; });
  EXPECT_EQ(waiting.wait_for(kBlockedFor), std::future_status::timeout) << "more read connections than the bound";
  // A write needs no read connection.
  store().write().createMovie(movie("Meanwhile"));

  release.set_value();
  ASSERT_EQ(waiting.wait_for(kFinishesWithin), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  for (auto& holder : holders) holder.get();
}

TEST(StoreTransactionsWithoutWal, ReadsAndWritesShareTheOneConnection) {
  SQLiteDataStore store(":memory:");
  store.initialize();
  const Movie film = store.write().createMovie([] {
    Movie m;
    m.title = "In Memory";
    return m;
  }());
  {
    auto read = store.read();
    // A write begun inside a read of the same thread takes the connection the read holds.
    store.write().linkGenresToMovie(*film.id, {"Drama"});
    EXPECT_EQ(read.getGenresForMovie(*film.id), std::vector<std::string>{"Drama"});
  }
  auto fromOtherThread = std::async(std::launch::async, [&] { return store.read().getLibraryStats().movieCount; });
  ASSERT_EQ(fromOtherThread.wait_for(kFinishesWithin), std::future_status::ready);
  EXPECT_EQ(fromOtherThread.get(), 1) << "the in-memory library is the one connection's";
}

}  // namespace
}  // namespace marquelle::testing
