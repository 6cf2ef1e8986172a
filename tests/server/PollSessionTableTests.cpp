/*
 * Drives a PollSessionTable through logins, use, queueing, sweeping and closing, on a clock that
 * moves only when a test moves it, so time-outs of minutes pass without sleeping. Each test, and
 * each sweep case, builds its own TableWithClock, so no session carries over. Sessions are entered
 * by token and then reached by token, client or device; the checks hold these views and the count
 * of places in step when a session ends. Nothing expires by itself here: a test advances the
 * clock, then calls expire.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/PollSessionTable.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSessionTimeout = 120s;
constexpr std::chrono::milliseconds kUnusedTimeout = 30s;

// A table whose clock the test moves.
struct TableWithClock {
  // Stands before the table because the table's clock reads it through the captured this. That
  // capture also ties the table to this very object: a copied or moved TableWithClock would go on
  // reading the old one's time.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  PollSessionTable table{{20, 5, 25s}, [this] { return now; }};

  void add(const std::string& token, const std::string& clientID, const std::string& device = "device",
           const std::string& address = "192.0.2.1") {
    PollSession session;
    session.clientID = clientID;
    session.deviceIdentifier = device;
    session.deviceName = device + " name";
    table.add(token, std::move(session), address);
  }
};

TEST(PollSessionTableTest, SessionsAreFoundByTokenClientAndDeviceUntilEnded) {
  TableWithClock t;
  t.add("token-a", "client-a", "phone");
  t.add("token-b", "client-b", "tablet");
  // Asserted, not expected, since the next line dereferences the pointer.
  ASSERT_NE(t.table.find("token-a"), nullptr);
  EXPECT_EQ(t.table.find("token-a")->clientID, "client-a");
  ASSERT_NE(t.table.findClient("client-b"), nullptr);
  EXPECT_EQ(t.table.findClient("client-b")->deviceIdentifier, "tablet");
  EXPECT_EQ(t.table.tokensOfDevice("phone"), std::vector<std::string>{"token-a"});
  EXPECT_EQ(t.table.places().size(), 2u);

  EXPECT_EQ(t.table.end("token-a"), "client-a");
  EXPECT_EQ(t.table.find("token-a"), nullptr);
  EXPECT_FALSE(t.table.holdsClient("client-a"));
  EXPECT_TRUE(t.table.tokensOfDevice("phone").empty());
  EXPECT_EQ(t.table.places().size(), 1u);
  // Ending twice is harmless: the second call finds no session and gives no client.
  EXPECT_EQ(t.table.end("token-a"), std::nullopt);
  EXPECT_FALSE(t.table.renew("token-a"));
  EXPECT_EQ(t.table.size(), 1u);
}

// Which sessions the sweep ends, by whether their token was used and how long they have been idle.
TEST(PollSessionTableTest, SweepEndsIdleSessionsAndUnusedOnesSooner) {
  struct Case {
    const char* name;
    bool used;
    std::chrono::milliseconds idle;
    bool expires;
  };
  // Both limits are inclusive: a session idle for exactly 30 s (unused) or 120 s (used) stays, and
  // one millisecond more ends it.
  const std::vector<Case> cases = {
      {"unused, within its shorter time-out", false, kUnusedTimeout, false},
      {"unused, past its shorter time-out", false, kUnusedTimeout + 1ms, true},
      {"used, past the unused time-out", true, kUnusedTimeout + 1ms, false},
      {"used, at the session time-out", true, kSessionTimeout, false},
      {"used, past the session time-out", true, kSessionTimeout + 1ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableWithClock t;
    t.add("token", "client");
    if (c.used) {
      // The first renew also marks the token as used, which moves the session to the longer
      // time-out. The clock has not moved since the login, so the idle time is the same either
      // way.
      ASSERT_TRUE(t.table.renew("token"));
    }
    t.now += c.idle;
    const std::vector<PollSessionTable::Expired> expired = t.table.expire(kSessionTimeout, kUnusedTimeout);
    if (c.expires) {
      ASSERT_EQ(expired.size(), 1u);
      // The entry still names the client and device after the session has left the table.
      EXPECT_EQ(expired[0].clientID, "client");
      EXPECT_EQ(expired[0].deviceName, "device name");
      EXPECT_FALSE(t.table.holdsClient("client"));
    } else {
      EXPECT_TRUE(expired.empty());
      EXPECT_TRUE(t.table.holdsClient("client"));
    }
  }
}

TEST(PollSessionTableTest, UseRenewsASessionsActivity) {
  TableWithClock t;
  t.add("token", "client");
  t.now += 100s;
  // Succeeds although 100 s is past the unused time-out, because no sweep has run yet.
  ASSERT_TRUE(t.table.renew("token"));
  t.now += 100s;  // 200 s since the login, 100 s since its last use
  EXPECT_TRUE(t.table.expire(kSessionTimeout, kUnusedTimeout).empty());
  // Now 121 s since the last use, past the 120 s limit.
  t.now += 21s;
  EXPECT_EQ(t.table.expire(kSessionTimeout, kUnusedTimeout).size(), 1u);
}

TEST(PollSessionTableTest, QueueTakesMessagesUpToItsLimitAndNoMore) {
  TableWithClock t;
  t.add("token", "client");
  using Queued = PollSessionTable::Queued;
  EXPECT_EQ(t.table.enqueue("client", "123456", 10).outcome, Queued::queued);
  // 6 + 5 = 11 bytes would pass the limit of 10, so the whole message is refused; the outcome
  // reports the 6 bytes already pending, without the refused ones.
  const PollSessionTable::QueueOutcome over = t.table.enqueue("client", "12345", 10);
  EXPECT_EQ(over.outcome, Queued::overLimit);
  EXPECT_EQ(over.token, "token");
  EXPECT_EQ(over.pendingBytes, 6u);
  EXPECT_EQ(t.table.find("token")->pending.size(), 1u);  // left as it was
  EXPECT_EQ(t.table.enqueue("client", "1234", 10).outcome, Queued::queued);  // exactly at the limit
  EXPECT_EQ(t.table.find("token")->pendingBytes, 10u);
  // One byte would fit, so it is the unknown client that decides.
  EXPECT_EQ(t.table.enqueue("someone else", "1", 10).outcome, Queued::noClient);
}

TEST(PollSessionTableTest, EndingASessionDropsItsHeldPollAndClosingEndsThemAll) {
  boost::asio::io_context io;
  TableWithClock t;
  t.add("token-a", "client-a", "phone");
  t.add("token-b", "client-b", "tablet");
  // The test keeps its own reference, so the poll can still be inspected once its session is gone.
  auto held = std::make_shared<HeldPoll>(io.get_executor());
  t.table.find("token-a")->waitingPoll = held;

  std::vector<std::string> ended = t.table.close();
  // Sorted so that the check does not depend on the order in which close ends the sessions.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"client-a", "client-b"}));
  EXPECT_TRUE(held->dropped);
  EXPECT_FALSE(held->answer.has_value());
  EXPECT_TRUE(t.table.closed());
  EXPECT_EQ(t.table.size(), 0u);
  EXPECT_EQ(t.table.places().size(), 0u);
  io.run();  // the held poll's wake-up runs
  t.table.open();
  EXPECT_FALSE(t.table.closed());
}

}  // namespace
}  // namespace marquelle
