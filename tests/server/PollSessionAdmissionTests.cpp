#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/PollSessionAdmission.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using Outcome = PollSessionAdmission::Outcome;

// How a session stands when the login comes.
enum class State {
  answering,  // its login's answer is still going out
  delivered,  // its client took the answer a moment ago
  graceOver,  // its client took the answer longer ago than the grace, and never used it
  abandoned,  // its client went without taking the answer
  used,       // a send or poll has carried its token
};

struct Held {
  std::string token;
  std::string address;
  State state;
};

struct Case {
  const char* name;
  std::vector<Held> sessions;  // in the order they logged in
  std::string address;         // the login's
  std::vector<std::string> replaced;
  Outcome outcome;
  std::optional<std::string> givesWay;
  bool forAddressShare = false;
};

// Small limits: 4 sessions, 2 from one address, a grace of 10 s.
TEST(PollSessionAdmissionTest, ALoginTakesOnlyAPlaceThatMayGiveWay) {
  const std::vector<Case> cases = {
      {"room for it", {{"a1", "A", State::answering}}, "A", {}, Outcome::admitted, std::nullopt},
      {"its address at its share renews the oldest of its own whose grace ran out",
       {{"a1", "A", State::graceOver}, {"a2", "A", State::graceOver}}, "A", {}, Outcome::admitted, "a1", true},
      {"one being answered, or answered a moment ago, keeps its place against its own address",
       {{"a1", "A", State::answering}, {"a2", "A", State::delivered}}, "A", {}, Outcome::refusedAddressAtShare,
       std::nullopt},
      {"its address's sessions all used or fresh: refused",
       {{"a1", "A", State::used}, {"a2", "A", State::delivered}}, "A", {}, Outcome::refusedAddressAtShare,
       std::nullopt},
      {"one whose client went goes before an older one whose grace ran out",
       {{"a1", "A", State::graceOver}, {"a2", "A", State::abandoned}}, "A", {}, Outcome::admitted, "a2", true},
      {"its device's own earlier session does not count towards its share",
       {{"a1", "A", State::used}, {"a2", "A", State::used}}, "A", {"a2"}, Outcome::admitted, std::nullopt},
      {"all taken: the address holding the most that may give way, beyond its own",
       {{"a1", "A", State::abandoned},
        {"b1", "B", State::graceOver},
        {"b2", "B", State::abandoned},
        {"c1", "C", State::used}},
       "D", {}, Outcome::admitted, "b2"},
      {"all taken: fresh sessions are neither counted nor taken, however many one address holds",
       {{"a1", "A", State::graceOver},
        {"b1", "B", State::delivered},
        {"b2", "B", State::answering},
        {"c1", "C", State::delivered}},
       "D", {}, Outcome::admitted, "a1"},
      {"all taken: another address's before a fresh one of its own",
       {{"a1", "A", State::delivered},
        {"b1", "B", State::abandoned},
        {"c1", "C", State::abandoned},
        {"d1", "D", State::used}},
       "A", {}, Outcome::admitted, "b1"},
      {"all taken: none holding more than its own address, it renews its own",
       {{"a1", "A", State::graceOver},
        {"d1", "D", State::abandoned},
        {"c1", "C", State::used},
        {"c2", "C", State::delivered}},
       "D", {}, Outcome::admitted, "d1"},
      {"all taken: only delivered and used ones, refused",
       {{"a1", "A", State::delivered},
        {"b1", "B", State::used},
        {"c1", "C", State::delivered},
        {"d1", "D", State::used}},
       "E", {}, Outcome::refusedAllTaken, std::nullopt},
      {"all taken: one still being answered keeps its place as well",
       {{"a1", "A", State::delivered},
        {"d1", "D", State::answering},
        {"c1", "C", State::answering},
        {"b1", "B", State::used}},
       "E", {}, Outcome::refusedAllTaken, std::nullopt},
      {"all taken: its device's own earlier session ends with it, so it needs no other place",
       {{"a1", "A", State::used}, {"b1", "B", State::used}, {"c1", "C", State::used}, {"d1", "D", State::answering}},
       "D", {"d1"}, Outcome::admitted, std::nullopt},
      {"all taken: a device come from another address frees its earlier place, and takes no other",
       {{"a1", "A", State::abandoned}, {"b1", "B", State::used}, {"c1", "C", State::used}, {"d1", "D", State::used}},
       "E", {"d1"}, Outcome::admitted, std::nullopt},
      {"all taken: between two addresses holding as many, the one whose client went first",
       {{"a1", "A", State::graceOver},
        {"b1", "B", State::abandoned},
        {"c1", "C", State::used},
        {"d1", "D", State::used}},
       "E", {}, Outcome::admitted, "b1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    PollSessionAdmission admission({4, 2, 10s}, [&now] { return now; });
    for (const Held& held : c.sessions) {
      admission.add(held.token, held.address);
      switch (held.state) {
        case State::answering: break;
        case State::delivered: admission.markDelivered(held.token); break;
        case State::graceOver: {
          const auto at = now;
          now -= 11s;
          admission.markDelivered(held.token);
          now = at;
          break;
        }
        case State::abandoned: admission.markAbandoned(held.token); break;
        case State::used:
          admission.markDelivered(held.token);
          admission.markUsed(held.token);
          break;
      }
    }
    const PollSessionAdmission::Decision decision = admission.admit(c.address, c.replaced);
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_EQ(decision.givesWay, c.givesWay);
    if (c.givesWay) {
      EXPECT_EQ(decision.forAddressShare, c.forAddressShare);
    }
  }
}

// The grace is counted from the moment the client took the answer and closed: until it ends the session keeps
// its place, then it may give way like any session never used; a used one keeps it for good.
TEST(PollSessionAdmissionTest, TheGraceRunsFromTheAnswersDelivery) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PollSessionAdmission admission({1, 1, 10s}, [&now] { return now; });
  admission.add("fresh", "A");
  now += 30s;  // a slow answer: the grace has not begun
  admission.markDelivered("fresh");
  now += 9s;
  EXPECT_EQ(admission.admit("B", {}).outcome, Outcome::refusedAllTaken);
  now += 1s;
  EXPECT_EQ(admission.admit("B", {}).givesWay, "fresh");
  admission.markUsed("fresh");
  EXPECT_TRUE(admission.used("fresh"));
  EXPECT_EQ(admission.admit("B", {}).outcome, Outcome::refusedAllTaken);
  admission.remove("fresh");
  EXPECT_EQ(admission.size(), 0u);
  EXPECT_EQ(admission.admit("B", {}).outcome, Outcome::admitted);
}

// While logins wait for a place, the one waiting longest takes the next that gives way, whoever asks
// first; one that needs no place of another (room left, or its own earlier session) does not wait.
TEST(PollSessionAdmissionTest, TheLoginWaitingLongestTakesTheNextPlace) {
  PollSessionAdmission admission({2, 2, 10s});
  admission.add("a1", "A");
  admission.add("b1", "B");
  admission.markUsed("b1");
  EXPECT_EQ(admission.admit("C", {}).outcome, Outcome::refusedAllTaken);
  const std::uint64_t first = admission.beginWaiting();
  const std::uint64_t second = admission.beginWaiting();
  admission.markAbandoned("a1");
  EXPECT_EQ(admission.admit("D", {}).outcome, Outcome::refusedAllTaken);
  EXPECT_EQ(admission.admit("D", {}, second).outcome, Outcome::refusedAllTaken);
  EXPECT_EQ(admission.admit("C", {}, first).givesWay, "a1");
  EXPECT_EQ(admission.admit("B", {"b1"}).outcome, Outcome::admitted);
  admission.endWaiting(first);
  EXPECT_EQ(admission.admit("D", {}, second).givesWay, "a1");
  admission.endWaiting(second);
  EXPECT_EQ(admission.admit("D", {}).givesWay, "a1");
}

// Room that comes free while logins wait goes to them in turn, not to a newcomer (who asks at once,
// while they look again only now and then); a login renewing its own session keeps its place.
TEST(PollSessionAdmissionTest, RoomThatComesFreeGoesToThoseWaitingFirst) {
  PollSessionAdmission admission({3, 3, 10s});
  admission.add("a1", "A");
  admission.add("b1", "B");
  admission.add("c1", "C");
  for (const char* token : {"a1", "b1", "c1"}) admission.markUsed(token);
  const std::uint64_t first = admission.beginWaiting("D first");
  const std::uint64_t second = admission.beginWaiting("E second");
  admission.remove("a1");
  EXPECT_EQ(admission.admit("F", {}).outcome, Outcome::refusedAllTaken) << "a newcomer";
  EXPECT_EQ(admission.admit("E", {}, second).outcome, Outcome::refusedAllTaken) << "one is ahead of it";
  EXPECT_EQ(admission.admit("B", {"b1"}).outcome, Outcome::admitted) << "its own place";
  const PollSessionAdmission::Decision taken = admission.admit("D", {}, first);
  EXPECT_EQ(taken.outcome, Outcome::admitted);
  EXPECT_FALSE(taken.givesWay);
  admission.remove("b1");
  EXPECT_EQ(admission.admit("E", {}, second).outcome, Outcome::admitted) << "room for both";
  admission.endWaiting(first);
  admission.endWaiting(second);
  EXPECT_EQ(admission.admit("F", {}).outcome, Outcome::admitted) << "nobody waits";
}

// A login refused when its wait ran out keeps its turn: asked again soon by the same client, it is
// first again before those who began to wait after it (until then it holds nobody up); asked again
// too late, or by another client, it waits behind them. The kept turns are bounded, the one kept longest dropped first.
TEST(PollSessionAdmissionTest, ALoginRefusedAfterItsWaitKeepsItsTurn) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PollSessionAdmission::Limits limits{2, 2, 10s};
  limits.turnKept = 30s;
  limits.maxKeptTurns = 2;
  PollSessionAdmission admission(limits, [&now] { return now; });
  admission.add("a1", "A");
  admission.add("b1", "B");
  const std::uint64_t phone = admission.beginWaiting("C phone");
  admission.keepTurn(phone, "C phone");
  const std::uint64_t later = admission.beginWaiting("D later");
  admission.markAbandoned("a1");
  EXPECT_EQ(admission.admit("D", {}, later).givesWay, "a1") << "until it asks again it holds nobody up";

  now += 20s;
  const std::uint64_t again = admission.beginWaiting("C phone");
  EXPECT_EQ(again, phone);
  EXPECT_EQ(admission.admit("D", {}, later).outcome, Outcome::refusedAllTaken);
  EXPECT_EQ(admission.admit("C", {}, again).givesWay, "a1");

  // Too late, or another client: behind those waiting.
  admission.keepTurn(again, "C phone");
  now += 31s;
  const std::uint64_t tooLate = admission.beginWaiting("C phone");
  EXPECT_GT(tooLate, later);
  EXPECT_EQ(admission.admit("C", {}, tooLate).outcome, Outcome::refusedAllTaken);
  admission.endWaiting(tooLate);
  const std::uint64_t kept = admission.beginWaiting("E one");
  admission.keepTurn(kept, "E one");
  EXPECT_GT(admission.beginWaiting("E other"), later);

  // Bounded: a third kept turn drops the one kept longest.
  now += 1s;
  const std::uint64_t second = admission.beginWaiting("F two");
  admission.keepTurn(second, "F two");
  now += 1s;
  const std::uint64_t third = admission.beginWaiting("G three");
  admission.keepTurn(third, "G three");
  EXPECT_EQ(admission.beginWaiting("G three"), third);
  EXPECT_EQ(admission.beginWaiting("F two"), second);
  EXPECT_GT(admission.beginWaiting("E one"), third);
}

// At its address's share a login waits and keeps its turn as at the total limit (one rule): the
// address's logins take its places in the order they came, room the address gets back goes to
// them before a newcomer of the address, and a login waiting for its address's place holds up no
// other address.
TEST(PollSessionAdmissionTest, AtItsAddresssShareALoginWaitsAndKeepsItsTurnAsAtTheTotalLimit) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PollSessionAdmission::Limits limits{4, 2, 10s};
  limits.turnKept = 30s;
  PollSessionAdmission admission(limits, [&now] { return now; });
  admission.add("a1", "A");
  admission.add("a2", "A");
  admission.markDelivered("a1");
  admission.markDelivered("a2");
  EXPECT_EQ(admission.admit("A", {}).outcome, Outcome::refusedAddressAtShare);
  const std::uint64_t phone = admission.beginWaiting("A phone", "A");
  const std::uint64_t tablet = admission.beginWaiting("A tablet", "A");
  EXPECT_EQ(admission.admit("B", {}).outcome, Outcome::admitted) << "another address is not held up";
  EXPECT_EQ(admission.admit("A", {"a2"}).outcome, Outcome::admitted) << "a re-login needs no new place";

  // a1's grace runs out: the address's first waiting login renews it, the next waits on.
  now += 11s;
  admission.markDelivered("a2");
  EXPECT_EQ(admission.admit("A", {}, tablet).outcome, Outcome::refusedAddressAtShare);
  const PollSessionAdmission::Decision renewed = admission.admit("A", {}, phone);
  EXPECT_EQ(renewed.givesWay, "a1");
  EXPECT_TRUE(renewed.forAddressShare);

  // Its wait runs out: asked again soon, it is first again.
  admission.keepTurn(phone, "A phone");
  EXPECT_EQ(admission.admit("A", {}, tablet).givesWay, "a1") << "until it asks again it holds nobody up";
  EXPECT_EQ(admission.beginWaiting("A phone", "A"), phone);
  EXPECT_EQ(admission.admit("A", {}, tablet).outcome, Outcome::refusedAddressAtShare);

  // Room the address gets back goes to those waiting, in turn, before a newcomer of the address.
  admission.remove("a1");
  EXPECT_EQ(admission.admit("A", {}).outcome, Outcome::refusedAddressAtShare) << "a newcomer";
  EXPECT_EQ(admission.admit("A", {}, tablet).outcome, Outcome::refusedAddressAtShare) << "one is ahead of it";
  const PollSessionAdmission::Decision room = admission.admit("A", {}, phone);
  EXPECT_EQ(room.outcome, Outcome::admitted);
  EXPECT_FALSE(room.givesWay);
  admission.endWaiting(phone);
  admission.add("a3", "A");
  admission.endWaiting(tablet);
}

}  // namespace
}  // namespace marquelle
