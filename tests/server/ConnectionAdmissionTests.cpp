#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ConnectionAdmission.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using Outcome = ConnectionAdmission::Outcome;
using Clock = std::chrono::steady_clock;

// A table of `places` places, 2 per address (unless given), on a clock the test moves, and the
// connections it evicted.
struct Table {
  explicit Table(std::size_t places = 4, ConnectionAdmission::ProvenCheck check = {}, std::size_t perAddress = 2)
      : Table(ConnectionAdmission::Limits{.maxConnections = places, .maxPerAddress = perAddress}, std::move(check)) {}
  explicit Table(ConnectionAdmission::Limits limits, ConnectionAdmission::ProvenCheck check = {})
      : admission(limits, std::move(check), [this] { return now; },
                  [this](std::uint64_t ticket) { return names.contains(ticket) && waiting.contains(names.at(ticket)); }) {}
  ConnectionAdmission::Decision admit(const std::string& name, const std::string& address) {
    const ConnectionAdmission::Decision decision = admission.admit(address, name);
    if (decision.evicted) {
      closed.push_back(names.at(decision.evicted->ticket));
      EXPECT_EQ(decision.evicted->key, closed.back());
    }
    if (decision.outcome == Outcome::admitted) {
      tickets[name] = decision.ticket;
      names[decision.ticket] = name;
    }
    return decision;
  }
  Clock::time_point now = Clock::time_point(100s);
  ConnectionAdmission admission;
  std::map<std::string, std::uint64_t> tickets;
  std::map<std::uint64_t, std::string> names;
  std::vector<std::string> closed;
  std::set<std::string> waiting;  // a request has come on them that their owner has not read yet
};

TEST(ConnectionAdmissionTest, ANewcomerTakesThePlaceOfTheAddressHoldingMostUnprovenConnections) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // name, address (oldest first)
    std::set<std::string> proven;
    std::set<std::string> handshaking;  // their handshake has begun and its deadline is ahead
    std::string newcomerAddress;
    Outcome outcome;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"room for it", {{"a1", "A"}}, {}, {}, "A", Outcome::admitted, {}},
      {"its address is full: the address's oldest unproven goes",
       {{"a1", "A"}, {"b1", "B"}, {"a2", "A"}}, {}, {}, "A", Outcome::admitted, {"a1"}},
      {"its address is full: a proven one is passed over",
       {{"a1", "A"}, {"a2", "A"}}, {"a1"}, {}, "A", Outcome::admitted, {"a2"}},
      {"its address is full: one in its handshake is passed over",
       {{"a1", "A"}, {"a2", "A"}}, {}, {"a1"}, "A", Outcome::admitted, {"a2"}},
      {"its address is full of proven ones", {{"a1", "A"}, {"a2", "A"}}, {"a1", "a2"}, {}, "A",
       Outcome::refusedAddressAtLimit, {}},
      {"its address is full of connections in their handshakes", {{"a1", "A"}, {"a2", "A"}}, {}, {"a1", "a2"}, "A",
       Outcome::refusedAddressAtLimit, {}},
      {"every place taken: the address with most unproven gives way, not the oldest connection",
       {{"c1", "C"}, {"a1", "A"}, {"b1", "B"}, {"b2", "B"}}, {}, {}, "E", Outcome::admitted, {"b1"}},
      {"every place taken: between equals the oldest goes",
       {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}}, {"a1"}, {}, "E", Outcome::admitted, {"b1"}},
      {"every place taken: proven ones do not count for their address",
       {{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"c1", "C"}}, {"a1"}, {}, "E", Outcome::admitted, {"a2"}},
      {"every place taken: an address never takes from one holding as few as itself",
       {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}}, {}, {}, "A", Outcome::admitted, {"a1"}},
      {"every place taken: an address with nothing to renew is refused",
       {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}}, {}, {"a1"}, "A", Outcome::refusedAllPlacesTaken, {}},
      {"every place taken: a connection in its handshake keeps its place",
       {{"b1", "B"}, {"b2", "B"}, {"c1", "C"}, {"c2", "C"}}, {}, {"b1", "b2", "c1"}, "E", Outcome::admitted, {"c2"}},
      {"every place taken by proven ones", {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}},
       {"a1", "b1", "c1", "d1"}, {}, "E", Outcome::refusedAllPlacesTaken, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    for (const auto& [name, address] : c.before) ASSERT_EQ(table.admit(name, address).outcome, Outcome::admitted);
    for (const std::string& name : c.proven) table.admission.markProven(table.tickets.at(name));
    for (const std::string& name : c.handshaking) table.admission.beginHandshake(table.tickets.at(name), table.now + 1s);
    const ConnectionAdmission::Decision decision = table.admit("new", c.newcomerAddress);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(table.closed, c.closed);
    if (c.outcome == Outcome::admitted) {
      EXPECT_EQ(table.admission.count(), c.before.size() + 1 - c.closed.size());
    } else {
      EXPECT_EQ(table.admission.count(), c.before.size());
    }
    EXPECT_LE(table.admission.count(c.newcomerAddress), 2u);
  }
}

// Connections that answer requests one after another on one connection (HTTP keep-alive): a player
// holds several, each idle between its requests, and a client opens a new one when an idle one is
// closed. An idle one that has been served is the first to give way to a newcomer of its own
// address, never to another address's; a request that has come or is being answered keeps its place.
TEST(ConnectionAdmissionTest, AServedConnectionIdleBetweenRequestsGivesWayFirstToItsOwnAddress) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // name, address (oldest first)
    std::vector<std::string> rested;     // served, then rested (in this order, a moment apart)
    std::set<std::string> answering;     // a request of theirs is being answered
    std::set<std::string> waiting;       // a request has come on them, not yet read
    std::string newcomerAddress;
    Outcome outcome;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"its address is full of served idle ones: the one idle longest goes",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {"a2", "a1", "a3"}, {}, {}, "A", Outcome::admitted, {"a2"}},
      {"a served idle one goes before an unproven one of its address",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {"a3"}, {}, {}, "A", Outcome::admitted, {"a3"}},
      {"a request being answered is never cut, proven or not",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {"a1"}, {"a2", "a3"}, {}, "A", Outcome::admitted, {"a1"}},
      {"every request of the address being answered: refused",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {}, {"a1", "a2", "a3"}, {}, "A", Outcome::refusedAddressAtLimit, {}},
      {"connections opened together whose requests have come keep their places",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {}, {}, {"a1", "a2", "a3"}, "A", Outcome::refusedAddressAtLimit, {}},
      {"of connections opened together, one whose request has not come goes",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {}, {}, {"a1", "a3"}, "A", Outcome::admitted, {"a2"}},
      {"a served idle one whose next request has come keeps its place",
       {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}}, {"a1", "a2"}, {"a3"}, {"a1"}, "A", Outcome::admitted, {"a2"}},
      {"every place taken: another address's served idle ones keep their places",
       {{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"b2", "B"}, {"b3", "B"}}, {"a1", "a2", "b1", "b2", "b3"}, {}, {},
       "C", Outcome::refusedAllPlacesTaken, {}},
      {"every place taken: an unproven one of the address holding most goes before its own served ones",
       {{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"b2", "B"}, {"b3", "B"}}, {"a1", "a2"}, {}, {}, "A",
       Outcome::admitted, {"b1"}},
      {"every place taken, nobody holds more unproven: its own served idle one goes",
       {{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"b2", "B"}, {"b3", "B"}}, {"a2", "a1", "b1", "b2", "b3"}, {}, {},
       "A", Outcome::admitted, {"a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(ConnectionAdmission::Limits{.maxConnections = 5, .maxPerAddress = 3});
    for (const auto& [name, address] : c.before) ASSERT_EQ(table.admit(name, address).outcome, Outcome::admitted);
    for (const std::string& name : c.rested) {
      table.admission.beginRequest(table.tickets.at(name));
      table.admission.markProven(table.tickets.at(name));
      table.admission.endRequest(table.tickets.at(name));
      table.now += 100ms;
    }
    for (const std::string& name : c.answering) table.admission.beginRequest(table.tickets.at(name));
    table.waiting = c.waiting;
    const ConnectionAdmission::Decision decision = table.admit("new", c.newcomerAddress);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(table.closed, c.closed);
    if (decision.evicted) {
      EXPECT_EQ(decision.evictedIdleBetweenRequests, std::count(c.rested.begin(), c.rested.end(), c.closed.front()) > 0);
    }
  }
}

// A request being answered keeps its place until its answer has gone; then the connection rests
// and gives way again. A connection that was never served is idle, not resting, once answered.
TEST(ConnectionAdmissionTest, AConnectionRestsOnlyOnceItsAnswerHasGone) {
  Table table(ConnectionAdmission::Limits{.maxConnections = 8, .maxPerAddress = 1});
  table.admit("a1", "A");
  table.admission.beginRequest(table.tickets.at("a1"));
  table.admission.markProven(table.tickets.at("a1"));
  EXPECT_EQ(table.admit("a2", "A").outcome, Outcome::refusedAddressAtLimit);
  table.admission.endRequest(table.tickets.at("a1"));
  EXPECT_EQ(table.admit("a3", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, std::vector<std::string>{"a1"});
  // Its head arriving again is a handshake in progress, which the address's newcomer never cuts.
  table.admission.beginRequest(table.tickets.at("a3"));
  table.admission.markProven(table.tickets.at("a3"));
  table.admission.endRequest(table.tickets.at("a3"));
  table.admission.beginHandshake(table.tickets.at("a3"), table.now + 10s);
  EXPECT_EQ(table.admit("a4", "A").outcome, Outcome::refusedAddressAtLimit);
  // A WebSocket-like proven connection, which never rests, never gives way.
  table.admit("b1", "B");
  table.admission.markProven(table.tickets.at("b1"));
  EXPECT_EQ(table.admit("b2", "B").outcome, Outcome::refusedAddressAtLimit);
}

// A host renewing connections from many addresses as fast as it can never takes the place of a
// client with one connection that has not logged in yet, as long as any address holds more.
TEST(ConnectionAdmissionTest, RenewedConnectionsFromManyAddressesLeaveAClientItsPlace) {
  Table table(20, {}, 5);
  table.admit("client", "R");
  int renewals = 0;
  for (int round = 0; round < 50; ++round) {
    for (int host = 0; host < 8; ++host) {
      const std::string address = "H" + std::to_string(host);
      table.admit(address + "-" + std::to_string(++renewals), address);
    }
  }
  EXPECT_TRUE(table.tickets.contains("client"));
  EXPECT_EQ(std::count(table.closed.begin(), table.closed.end(), "client"), 0);
  EXPECT_EQ(table.admission.count(), 20u);
  EXPECT_EQ(table.admission.count("R"), 1u);
}

TEST(ConnectionAdmissionTest, AHandshakeKeepsItsPlaceOnlyUntilItsDeadlineOrItsEnd) {
  Table table(2, {}, 2);
  table.admit("a1", "A");
  table.admit("a2", "A");
  table.admission.beginHandshake(table.tickets.at("a1"), table.now + 10s);
  table.admission.beginHandshake(table.tickets.at("a2"), table.now + 10s);
  EXPECT_EQ(table.admit("a3", "A").outcome, Outcome::refusedAddressAtLimit);
  table.admission.endHandshake(table.tickets.at("a2"));  // done, not yet logged in
  EXPECT_EQ(table.admit("a4", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, std::vector<std::string>{"a2"});
  table.now += 11s;  // a1's deadline has passed: it may give way again
  EXPECT_EQ(table.admit("a5", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, (std::vector<std::string>{"a2", "a1"}));
}

// A handshake keeps its place only while bytes of it keep coming: one that has received nothing
// for kHandshakeStall gives way like an idle connection, the longest stalled first.
TEST(ConnectionAdmissionTest, AStalledHandshakeGivesWayTheLongestStalledFirst) {
  Table table(4, {}, 2);
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::string>>{
           {"b1", "B"}, {"b2", "B"}, {"c1", "C"}, {"c2", "C"}}) {
    table.admit(name, address);
    table.admission.beginHandshake(table.tickets.at(name), table.now + 10s);
  }
  table.now += ConnectionAdmission::kHandshakeStall / 2;
  EXPECT_EQ(table.admit("e1", "E").outcome, Outcome::refusedAllPlacesTaken);  // all still shaking hands
  table.admission.handshakeProgressed(table.tickets.at("b2"));
  table.now += ConnectionAdmission::kHandshakeStall * 3 / 4;
  table.admission.handshakeProgressed(table.tickets.at("c1"));
  table.now += ConnectionAdmission::kHandshakeStall / 2;
  // b1 and c2 have received nothing since they began, b2 for a little less long, c1 just now.
  EXPECT_EQ(table.admit("e1", "E").outcome, Outcome::admitted);
  EXPECT_EQ(table.admit("f1", "F").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, (std::vector<std::string>{"b1", "c2"}));
  // Every address holds one: the longest stalled handshake goes before the newer idle sockets, and
  // the one still making progress stays.
  EXPECT_EQ(table.admit("g1", "G").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, (std::vector<std::string>{"b1", "c2", "b2"}));
  EXPECT_TRUE(table.tickets.contains("c1"));
  // A stalled handshake of a full address gives way to its own address's newcomer.
  table.admission.release(table.tickets.at("e1"));
  ASSERT_EQ(table.admit("c3", "C").outcome, Outcome::admitted);
  table.admission.beginHandshake(table.tickets.at("c3"), table.now + 10s);
  table.now += ConnectionAdmission::kHandshakeStall * 2;
  table.admission.handshakeProgressed(table.tickets.at("c3"));
  EXPECT_EQ(table.admit("c4", "C").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed.back(), "c1");
}

// Bytes that have come and wait to be read are progress the listener has not looked at yet (a busy
// server reads late): a fresh connection whose handshake or request has arrived unread keeps its
// place however long ago its last bytes were read, and gives way again once it has been read and
// stalls.
TEST(ConnectionAdmissionTest, AConnectionWhoseBytesWaitUnreadKeepsItsPlace) {
  Table table(3, {}, 3);
  table.admit("b1", "B");  // an idle socket whose first bytes came before the listener looked
  table.admit("b2", "B");  // a handshake ended, its request not yet read
  table.admit("b3", "B");  // a handshake that has stalled
  table.admission.beginHandshake(table.tickets.at("b2"), table.now + 10s);
  table.admission.beginHandshake(table.tickets.at("b3"), table.now + 10s);
  table.now += ConnectionAdmission::kHandshakeStall * 3;
  table.waiting = {"b1", "b2"};
  EXPECT_EQ(table.admit("c1", "C").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, std::vector<std::string>{"b3"});
  table.waiting.insert("c1");
  EXPECT_EQ(table.admit("d1", "D").outcome, Outcome::refusedAllPlacesTaken);
  // Read at last, and nothing more comes: they give way like any stalled connection.
  table.waiting.clear();
  EXPECT_EQ(table.admit("d1", "D").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, (std::vector<std::string>{"b3", "b1"}));
}

// However fast they progress, one address keeps at most maxHandshakesPerAddress handshakes safe
// from other addresses' newcomers; its further ones give way under the fair rule like idle
// connections.
TEST(ConnectionAdmissionTest, OneAddressKeepsABoundedNumberOfHandshakesInProgress) {
  ConnectionAdmission::Limits limits{.maxConnections = 5, .maxPerAddress = 5, .maxHandshakesPerAddress = 2};
  Table table(limits);
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) {
    table.admit(name, "A");
    table.admission.beginHandshake(table.tickets.at(name), table.now + 10s);
  }
  // A newcomer of the address itself takes the place of none that is still progressing.
  EXPECT_EQ(table.admit("a6", "A").outcome, Outcome::refusedAddressAtLimit);
  EXPECT_EQ(table.admit("z1", "Z").outcome, Outcome::admitted);
  EXPECT_EQ(table.admit("y1", "Y").outcome, Outcome::admitted);
  EXPECT_EQ(table.admit("x1", "X").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, (std::vector<std::string>{"a3", "a4", "a5"}));
  // The two it keeps are safe from an address that holds fewer.
  EXPECT_EQ(table.admit("w1", "W").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed.size(), 4u);
  EXPECT_NE(table.closed.back(), "a1");
  EXPECT_NE(table.closed.back(), "a2");
}

TEST(ConnectionAdmissionTest, TheProvenCheckNamesConnectionsByKeyAndReleasedPlacesComeBack) {
  std::set<std::string> loggedIn = {"a1"};
  Table table(4, [&](const std::string& key) { return loggedIn.contains(key); });
  table.admit("a1", "A");
  table.admit("a2", "A");
  EXPECT_EQ(table.admit("a3", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, std::vector<std::string>{"a2"});
  loggedIn.insert("a3");
  EXPECT_EQ(table.admit("a4", "A").outcome, Outcome::refusedAddressAtLimit);

  table.admission.release(table.tickets.at("a1"));
  EXPECT_EQ(table.admit("a5", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.admission.count("A"), 2u);
  // A ticket that gave way or was released is forgotten: marking it changes nothing.
  table.admission.markProven(table.tickets.at("a2"));
  table.admission.release(table.tickets.at("a2"));
  EXPECT_EQ(table.admission.count(), 2u);
}

}  // namespace
}  // namespace marquelle
