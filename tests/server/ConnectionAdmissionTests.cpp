#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ConnectionAdmission.h"

namespace marquelle {
namespace {

using Outcome = ConnectionAdmission::Outcome;

// A table of 4 places, 2 per address, and the connections it closed.
struct Table {
  explicit Table(ConnectionAdmission::ProvenCheck check = {}) : admission({4, 2}, std::move(check)) {}
  ConnectionAdmission::Decision admit(const std::string& name, const std::string& address) {
    const ConnectionAdmission::Decision decision =
        admission.admit(address, [this, name] { closed.push_back(name); }, name);
    if (decision.outcome == Outcome::admitted) tickets[name] = decision.ticket;
    return decision;
  }
  ConnectionAdmission admission;
  std::map<std::string, std::uint64_t> tickets;
  std::vector<std::string> closed;
};

TEST(ConnectionAdmissionTest, AnUnprovenConnectionGivesWayToANewcomerAProvenOneNever) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // name, address
    std::set<std::string> proven;
    std::string newcomerAddress;
    Outcome outcome;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"room for it", {{"a1", "A"}}, {}, "A", Outcome::admitted, {}},
      {"its address is full: the address's oldest unproven goes",
       {{"a1", "A"}, {"b1", "B"}, {"a2", "A"}}, {}, "A", Outcome::admitted, {"a1"}},
      {"its address is full: a proven one is passed over",
       {{"a1", "A"}, {"a2", "A"}}, {"a1"}, "A", Outcome::admitted, {"a2"}},
      {"its address is full of proven ones", {{"a1", "A"}, {"a2", "A"}}, {"a1", "a2"}, "A",
       Outcome::refusedAddressAtLimit, {}},
      {"every place taken: the oldest unproven of any address goes",
       {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}}, {"a1"}, "E", Outcome::admitted, {"b1"}},
      {"every place taken by proven ones", {{"a1", "A"}, {"b1", "B"}, {"c1", "C"}, {"d1", "D"}},
       {"a1", "b1", "c1", "d1"}, "E", Outcome::refusedAllPlacesTaken, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    for (const auto& [name, address] : c.before) ASSERT_EQ(table.admit(name, address).outcome, Outcome::admitted);
    for (const std::string& name : c.proven) table.admission.markProven(table.tickets.at(name));
    const ConnectionAdmission::Decision decision = table.admit("new", c.newcomerAddress);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(table.closed, c.closed);
    if (c.outcome == Outcome::admitted) {
      EXPECT_EQ(table.admission.count(), c.before.size() + 1 - c.closed.size());
      EXPECT_EQ(decision.evictedAddress.has_value(), !c.closed.empty());
    } else {
      EXPECT_EQ(table.admission.count(), c.before.size());
    }
    EXPECT_LE(table.admission.count(c.newcomerAddress), 2u);
  }
}

TEST(ConnectionAdmissionTest, TheProvenCheckNamesConnectionsByKeyAndReleasedPlacesComeBack) {
  std::set<std::string> loggedIn = {"a1"};
  Table table([&](const std::string& key) { return loggedIn.contains(key); });
  table.admit("a1", "A");
  table.admit("a2", "A");
  EXPECT_EQ(table.admit("a3", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.closed, std::vector<std::string>{"a2"});
  loggedIn.insert("a3");
  EXPECT_EQ(table.admit("a4", "A").outcome, Outcome::refusedAddressAtLimit);

  table.admission.release(table.tickets.at("a1"));
  EXPECT_EQ(table.admit("a5", "A").outcome, Outcome::admitted);
  EXPECT_EQ(table.admission.count("A"), 2u);
}

TEST(ConnectionAdmissionTest, TheCloseOfAnEvictedConnectionMayReleaseItsPlace) {
  ConnectionAdmission admission({1, 1});
  std::uint64_t first = 0;
  first = admission.admit("A", [&] { admission.release(first); }).ticket;
  EXPECT_EQ(admission.admit("A", [] {}).outcome, Outcome::admitted);  // no deadlock: closed outside the lock
  EXPECT_EQ(admission.count(), 1u);
}

}  // namespace
}  // namespace marquelle
