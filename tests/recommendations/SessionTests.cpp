/*
 * Tests the session rules directly on the engine, without requests or a library, using a clock
 * that moves only when a test advances it. A session is made, given its first split and stored;
 * then applyPick narrows the pool and clears the split, and nextRound prepares the next one.
 * Callers get copies, so a test that edits a session must store it again for the engine to see the
 * change. The rest covers when sessions end or expire, who may reach them and how many may exist.
 */
#include <regex>

#include "RecommendationTestSupport.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

class Sessions : public ::testing::Test {
 protected:
  // The engine takes the time from clock_, so the expiry tests can hit an exact second without
  // waiting.
  RecommendationEngine::Options options() {
    RecommendationEngine::Options o;
    o.now = clock_.function();
    return o;
  }

  // A stored session over `count` titles with distinct years (so every round has a year split),
  // its first round prepared as the start does it.
  RecommendationSession start(RecommendationEngine& engine, std::size_t count, const std::string& owner = "client-a") {
    std::vector<CandidateRecord> pool;
    for (std::size_t i = 0; i < count; ++i) {
      // Ids run from 1 to count in pool order. Picks of 0 or 999 therefore name no title in these
      // tests.
      pool.push_back(candidate(static_cast<std::int64_t>(i) + 1).withYear(1900 + static_cast<std::int64_t>(i)));
    }
    auto session = sessionOver(engine, std::move(pool), 2024, owner);
    // This writes the split into the session, so it must come before storeSession. Otherwise the
    // stored copy would have no sides to pick from.
    EXPECT_TRUE(engine.computeNextSplit(session));
    engine.storeSession(session);
    return session;
  }

  ManualClock clock_;
};

// makeSession only fills in the values: there is no split yet, and the time of last activity
// equals the time of creation. Two sessions made at the same clock time must still differ in id
// and random state.
TEST_F(Sessions, ANewSessionHasItsStartingValues) {
  RecommendationEngine engine(options());
  const auto a = engine.makeSession(RECOMMENDATION_MEDIA_TYPE_SHOWS, bareCandidates(1, 3), "client-a");
  const auto b = engine.makeSession(RECOMMENDATION_MEDIA_TYPE_SHOWS, {}, "client-a");
  // The form of a random UUID in upper case: the third group starts with 4 for the version, the
  // fourth with 8, 9, A or B for the variant.
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.rngState, b.rngState);
  EXPECT_EQ(a.mediaType, RECOMMENDATION_MEDIA_TYPE_SHOWS);
  EXPECT_EQ(idsOf(a.candidatePool), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(a.roundsCompleted, 0);
  EXPECT_EQ(a.currentDimensionIndex, 0);
  EXPECT_FALSE(a.lastSplit);
  EXPECT_TRUE(a.shownMediaIds.empty());
  EXPECT_EQ(a.createdAt, a.lastActivityAt);
  EXPECT_EQ(a.ownerClientID, "client-a");
}

TEST_F(Sessions, ExpireAfterExactlyTheTimeoutAndTouchingRenewsThem) {
  RecommendationEngine engine(options());
  const auto kept = start(engine, 20);
  clock_.advance(299s);
  const auto touched = engine.getSession(kept.id, "client-a");
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->lastActivityAt, *clock_.current);
  clock_.advance(299s);
  // 598 seconds after the start, yet alive, because the lookup at 299 seconds renewed it. Without
  // that renewal it would have expired at 300.
  EXPECT_TRUE(engine.getSession(kept.id, "client-a"));

  const auto idle = start(engine, 20);
  clock_.advance(300s);
  // Idle for exactly the timeout: gone for every operation.
  EXPECT_FALSE(engine.getSession(idle.id, "client-a"));
  EXPECT_FALSE(engine.applyPick(idle.id, "client-a", 1));
  EXPECT_FALSE(engine.nextRound(idle.id, "client-a"));
  // Both sessions are gone: the first was last touched at 598 seconds, the moment the second was
  // started, so both were idle for exactly 300.
  EXPECT_EQ(engine.sessionCount(), 0U);
}

TEST_F(Sessions, ASweepForOneSessionDropsEveryExpiredOne) {
  RecommendationEngine engine(options());
  start(engine, 20);
  clock_.advance(301s);
  // Called with no lookup before it, so the sweep itself must do the removing.
  engine.removeExpiredSessions();
  EXPECT_EQ(engine.sessionCount(), 0U);
}

TEST_F(Sessions, APickKeepsThePickedSideInPoolOrder) {
  RecommendationEngine engine(options());
  const auto session = start(engine, 30);
  const auto& sideB = session.lastSplit->sideB;
  // The lowest id of side B stands for the whole side: picking it keeps all of B and drops A.
  const auto picked = engine.applyPick(session.id, "client-a", *sideB.begin());
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->roundsCompleted, 1);
  EXPECT_FALSE(picked->lastSplit);
  const auto kept = idsOf(picked->candidatePool);
  EXPECT_EQ(std::set<std::int64_t>(kept.begin(), kept.end()), sideB);
  // The pool was built with rising ids, so being sorted by id means that the original order was
  // kept.
  EXPECT_TRUE(std::is_sorted(picked->candidatePool.begin(), picked->candidatePool.end(),
                             [](const auto& a, const auto& b) { return a.mediaId < b.mediaId; }));
}

TEST_F(Sessions, StopRuleEndsAtTenTitlesOrEightRounds) {
  RecommendationEngine engine(options());
  // A pick of an id in neither side: the pool stays, the round counts, the split is cleared.
  auto session = start(engine, 11);
  for (std::int64_t round = 1; round <= 2; ++round) {
    const auto same = engine.applyPick(session.id, "client-a", 999);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->candidatePool.size(), 11U);
    EXPECT_EQ(same->roundsCompleted, round);
    EXPECT_FALSE(same->lastSplit);
    // A pick clears the split, so a new round has to be prepared before the next pick has sides to
    // choose between.
    ASSERT_TRUE(engine.nextRound(session.id, "client-a"));
  }
  // Third pick leaving 11 goes on; a pick leaving 10 ends it but still yields the session.
  ASSERT_TRUE(engine.applyPick(session.id, "client-a", 999));
  EXPECT_TRUE(engine.getSession(session.id, "client-a"));
  const auto round = engine.nextRound(session.id, "client-a");
  ASSERT_TRUE(round);
  // Picking from the smaller side brings the eleven titles down to ten or fewer, which triggers
  // the stop rule.
  const auto& smaller = round->session.lastSplit->sideA.size() < round->session.lastSplit->sideB.size()
                            ? round->session.lastSplit->sideA
                            : round->session.lastSplit->sideB;
  const auto finished = engine.applyPick(session.id, "client-a", *smaller.begin());
  ASSERT_TRUE(finished);
  EXPECT_LE(finished->candidatePool.size(), 10U);
  // Three picks that changed nothing and this one: a pick outside both sides counts as a round
  // too.
  EXPECT_EQ(finished->roundsCompleted, 4);
  // applyPick returned the finished session but took it out of the engine, so the id no longer
  // works for any of the three calls.
  EXPECT_FALSE(engine.nextRound(session.id, "client-a"));
  EXPECT_FALSE(engine.getSession(session.id, "client-a"));
  EXPECT_FALSE(engine.applyPick(session.id, "client-a", 1));

  // The eighth pick ends a session whatever its size.
  const auto big = start(engine, 40);
  for (int pick = 1; pick <= 8; ++pick) {
    const auto after = engine.applyPick(big.id, "client-a", 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->candidatePool.size(), 40U);
    // Rounds one to seven each get a new pair, and after the eighth pick there is none, with all
    // 40 titles still in the pool.
    EXPECT_EQ(engine.nextRound(big.id, "client-a").has_value(), pick < 8) << pick;
  }
  EXPECT_EQ(engine.sessionCount(), 0U);
}

TEST_F(Sessions, NextRoundAsksForAPairOnlyWhileTheSessionGoesOn) {
  RecommendationEngine engine(options());
  // 7 rounds done and 11 titles: a pair. 8 rounds, or 10 titles: none, and the stored session stays.
  auto seven = start(engine, 11);
  // Edits the test's own copy. Storing it below under the same id replaces the engine's version.
  seven.roundsCompleted = 7;
  seven.lastSplit.reset();
  engine.storeSession(seven);
  const auto before = engine.getSession(seven.id, "client-a")->rngState;
  const auto round = engine.nextRound(seven.id, "client-a");
  ASSERT_TRUE(round);
  // Preparing a round uses random numbers, and the advanced state is returned with the session.
  EXPECT_NE(round->session.rngState, before);
  EXPECT_EQ(engine.getSession(seven.id, "client-a")->lastSplit, round->session.lastSplit);
  EXPECT_TRUE(round->session.lastSplit->sideA.contains(round->pair.a.mediaId));

  // One case for each half of the stop rule: eight rounds with enough titles, and few rounds with
  // only ten titles.
  for (const auto& [rounds, size] : {std::pair<std::int64_t, std::size_t>{8, 11}, {3, 10}}) {
    auto stored = start(engine, size);
    stored.roundsCompleted = rounds;
    stored.lastSplit.reset();
    engine.storeSession(stored);
    EXPECT_FALSE(engine.nextRound(stored.id, "client-a"));
    const auto kept = engine.getSession(stored.id, "client-a");
    ASSERT_TRUE(kept);
    // A refused round must leave no trace: the random state has not moved and no split was
    // written. Unlike a finishing pick, nextRound does not remove the session either.
    EXPECT_EQ(kept->rngState, stored.rngState);
    EXPECT_FALSE(kept->lastSplit);
  }
}

TEST_F(Sessions, AnotherClientCannotReachASession) {
  RecommendationEngine engine(options());
  const auto session = start(engine, 20, "client-a");
  // A title that the owner could pick, so the refusal below can come only from the wrong client
  // name.
  const auto sideA = *session.lastSplit->sideA.begin();
  EXPECT_FALSE(engine.getSession(session.id, "client-b"));
  EXPECT_FALSE(engine.applyPick(session.id, "client-b", sideA));
  EXPECT_FALSE(engine.nextRound(session.id, "client-b"));
  engine.removeSession(session.id, "client-b");
  // Untouched by all of that: the owner's pair is still the one to pick from.
  const auto own = engine.getSession(session.id, "client-a");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->roundsCompleted, 0);
  EXPECT_EQ(own->lastSplit, session.lastSplit);
  engine.removeSession(session.id, "client-a");
  EXPECT_EQ(engine.sessionCount(), 0U);
}

TEST_F(Sessions, SessionsAreBoundedPerClientAndInTotal) {
  // The total limit is one above the limit per client, so each can be reached on its own: client
  // "a" meets the first at two sessions, client "c" the second at three.
  auto o = options();
  o.maxSessionsPerClient = 2;
  o.maxSessions = 3;
  RecommendationEngine engine(o);
  start(engine, 12, "a");
  const auto second = start(engine, 12, "a");
  auto third = sessionOver(engine, bareCandidates(1, 12), 1, "a");
  // Caught by hand because the error's code and the start of its text are checked, not just its
  // type.
  try {
    engine.storeSession(third);
    FAIL() << "a third session of one client was stored";
  } catch (const RecommendationEngineError& e) {
    EXPECT_EQ(e.code(), RecommendationEngineErrorCode::sessionLimitReached);
    EXPECT_EQ(std::string(e.what()).rfind("Too many recommendation sessions: ", 0), 0U) << e.what();
  }
  // Storing a client's existing session again is no new session.
  EXPECT_NO_THROW(engine.storeSession(engine.getSession(second.id, "a").value()));
  start(engine, 12, "b");
  // Client "c" has no session yet, so only the total of three can refuse this one.
  EXPECT_THROW(engine.storeSession(sessionOver(engine, bareCandidates(1, 12), 1, "c")), RecommendationEngineError);
  EXPECT_EQ(engine.sessionCount(), 3U);
  // Ending one (or letting it expire) makes room.
  engine.removeSession(second.id, "a");
  EXPECT_NO_THROW(engine.storeSession(third));
  clock_.advance(300s);
  // All three stored sessions have just reached the timeout. Storing must drop them before it
  // counts, or the total limit would refuse this one.
  EXPECT_NO_THROW(start(engine, 12, "c"));
  EXPECT_EQ(engine.sessionCount(), 1U);
}

}  // namespace
}  // namespace marquelle::testing
