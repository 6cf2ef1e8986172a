#include <map>

#include "RecommendationTestSupport.h"
#include "recommendations/SplitMix64.h"

namespace marquelle::testing {
namespace {

using Groups = RecommendationEngine::SplitGroups;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

std::vector<std::int64_t> idsAt(const std::vector<CandidateRecord>& pool, const std::vector<std::size_t>& indexes) {
  std::vector<std::int64_t> ids;
  for (const auto i : indexes) ids.push_back(pool[i].mediaId);
  return ids;
}

std::set<std::int64_t> setOf(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

TEST(SplitDimensions, MoodGroupsTheBucketClosestToHalf) {
  // 9 candidates: a third must have a mood for the dimension to apply.
  std::vector<CandidateRecord> pool = bareCandidates(1, 9);
  pool[0].keywords = {"COMEDY"};                 // capitals count: light and fun
  pool[1].keywords = {"feel-good"};              // light and fun 1, heartwarming 1: the first mood wins
  pool[2].keywords = {"Heist", "spy", "satire"}; // intense 2 beats light 1 and thought-provoking 1
  pool[3].keywords = {"family", "love"};         // heartwarming
  auto groups = RecommendationEngine::splitByMood(pool);
  ASSERT_TRUE(groups);
  // Light and fun holds 2 (closest to 4 of the buckets 2, 1, 1); the rest, unmatched included, is the other.
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(idsAt(pool, groups->second), (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8, 9}));

  // 10 candidates need 3 with a mood: with 2 there is no split, with 3 there is.
  std::vector<CandidateRecord> ten = bareCandidates(1, 10);
  ten[0].keywords = {"war"};
  ten[1].keywords = {"noir"};
  EXPECT_FALSE(RecommendationEngine::splitByMood(ten));
  ten[2].keywords = {"Murder"};
  groups = RecommendationEngine::splitByMood(ten);
  ASSERT_TRUE(groups);
  EXPECT_EQ(idsAt(ten, groups->first), (std::vector<std::int64_t>{2, 3}));  // dark and edgy, 2 of them
}

TEST(SplitDimensions, GenreChoosesTheCountClosestToHalfAndTriesNoOther) {
  // Drama 9 times, Comedy 4, Action 2 over 10 titles: Comedy (distance 1 from 5) splits 4 against 6.
  std::vector<CandidateRecord> pool = bareCandidates(1, 10);
  for (int i = 0; i < 9; ++i) pool[i].genres.push_back("Drama");
  for (int i : {0, 3, 5, 9}) pool[i].genres.push_back("Comedy");
  for (int i : {1, 2}) pool[i].genres.push_back("Action");
  auto groups = RecommendationEngine::splitByGenre(pool);
  ASSERT_TRUE(groups);
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{1, 4, 6, 10}));
  EXPECT_EQ(groups->second.size(), 6U);

  // Names compare exactly: "comedy" is another genre than "Comedy".
  pool[9].genres = {"comedy"};
  groups = RecommendationEngine::splitByGenre(pool);
  ASSERT_TRUE(groups);
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{1, 4, 6}));

  // Everyone carries the closest genre: no split, although another genre would divide them.
  // Drama (4, two from half) is met before Crime, which one title lists four times (also 4).
  std::vector<CandidateRecord> four = bareCandidates(1, 4);
  for (auto& c : four) c.genres = {"Drama"};
  four[0].genres.insert(four[0].genres.end(), {"Crime", "Crime", "Crime", "Crime"});
  EXPECT_FALSE(RecommendationEngine::splitByGenre(four));
  four[0].genres.pop_back();  // Crime 3, one from half: now it divides
  ASSERT_TRUE(RecommendationEngine::splitByGenre(four));
  EXPECT_EQ(RecommendationEngine::splitByGenre(four)->first, (std::vector<std::size_t>{0}));
  EXPECT_FALSE(RecommendationEngine::splitByGenre(bareCandidates(1, 4)));
}

TEST(SplitDimensions, YearAndVoteSplitAtTheUpperMedian) {
  std::vector<CandidateRecord> pool = {candidate(1).withYear(2020), candidate(2).withYear(1990),
                                       candidate(3).withYear(0), candidate(4).withYear(2000),
                                       candidate(5).withYear(2010)};
  auto groups = RecommendationEngine::splitByYear(pool);
  ASSERT_TRUE(groups);
  // Median of 1990, 2000, 2010, 2020 is 2010; the undated title joins the lower group.
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(idsAt(pool, groups->second), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(RecommendationEngine::splitByYear({candidate(1).withYear(1999), candidate(2).withYear(1999)}));
  EXPECT_FALSE(RecommendationEngine::splitByYear(bareCandidates(1, 3)));

  std::vector<CandidateRecord> votes = {candidate(1).withVote(8.0), candidate(2), candidate(3).withVote(6.0),
                                        candidate(4).withVote(7.0)};
  groups = RecommendationEngine::splitByVoteAverage(votes);
  ASSERT_TRUE(groups);
  EXPECT_EQ(idsAt(votes, groups->first), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(idsAt(votes, groups->second), (std::vector<std::int64_t>{1}));
  // A vote of 0 is a vote: the median of 0, 0 and 9 is 0.
  groups = RecommendationEngine::splitByVoteAverage(
      {candidate(1).withVote(0), candidate(2).withVote(9), candidate(3).withVote(0)});
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->first, (std::vector<std::size_t>{0, 2}));
  EXPECT_FALSE(RecommendationEngine::splitByVoteAverage(bareCandidates(1, 3)));
}

TEST(SplitDimensions, ContentRatingCountsTrimmedTexts) {
  std::vector<CandidateRecord> pool = {candidate(1).withRating("R"), candidate(2).withRating(" PG-13\n"),
                                       candidate(3).withRating("PG-13"), candidate(4),
                                       candidate(5).withRating("   "), candidate(6).withRating("R")};
  auto groups = RecommendationEngine::splitByContentRating(pool);
  ASSERT_TRUE(groups);
  // R and PG-13 are both 2, one from half (3): the first met, R, wins; unrated titles go with the rest.
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{1, 6}));
  pool[0].contentRating = "PG-13";
  groups = RecommendationEngine::splitByContentRating(pool);
  ASSERT_TRUE(groups);
  EXPECT_EQ(idsAt(pool, groups->first), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(RecommendationEngine::splitByContentRating({candidate(1).withRating(" "), candidate(2)}));
  EXPECT_FALSE(RecommendationEngine::splitByContentRating({candidate(1).withRating("G"), candidate(2).withRating("G")}));
}

TEST(ComputeNextSplit, PoolsTooSmallChangeNothing) {
  RecommendationEngine engine;
  for (std::size_t size : {0U, 1U}) {
    auto session = sessionOver(engine, bareCandidates(1, size), 77);
    session.shownMediaIds = {5};
    EXPECT_FALSE(engine.computeNextSplit(session));
    EXPECT_EQ(session.rngState, 77U);
    EXPECT_EQ(session.shownMediaIds, (std::set<std::int64_t>{5}));
    EXPECT_FALSE(session.lastSplit);
  }
}

// Golden rounds: the pair, the sides and the generator state after the call follow from the seed.
TEST(ComputeNextSplit, GoldenRoundsFromAFixedSeed) {
  RecommendationEngine engine;
  const struct {
    const char* name;
    std::vector<CandidateRecord> pool;
    std::uint64_t seed;
    std::vector<std::int64_t> sideA;
    std::vector<std::int64_t> sideB;
    std::int64_t pairA;
    std::int64_t pairB;
    std::uint64_t stateAfter;
  } cases[] = {
      // No dimension applies: one shuffle draw, the side draw, one draw per representative.
      {"two bare titles", bareCandidates(1, 2), 0, {2}, {1}, 2, 1, 4 * kGolden},
      {"five bare titles", bareCandidates(11, 5), 42, {11, 14, 15}, {12, 13}, 15, 12, 0x538454127B0964BDULL},
  };
  for (const auto& c : cases) {
    auto session = sessionOver(engine, c.pool, c.seed);
    const auto pair = engine.computeNextSplit(session);
    ASSERT_TRUE(pair) << c.name;
    EXPECT_EQ(pair->a.mediaId, c.pairA) << c.name;
    EXPECT_EQ(pair->b.mediaId, c.pairB) << c.name;
    ASSERT_TRUE(session.lastSplit) << c.name;
    EXPECT_EQ(session.lastSplit->sideA, setOf(c.sideA)) << c.name;
    EXPECT_EQ(session.lastSplit->sideB, setOf(c.sideB)) << c.name;
    EXPECT_EQ(session.shownMediaIds, (std::set<std::int64_t>{c.pairA, c.pairB})) << c.name;
    EXPECT_EQ(session.rngState, c.stateAfter) << c.name;
  }

  // Only the year applies (2001..2012, median 2007): one choice draw even for one option.
  std::vector<CandidateRecord> years;
  for (int i = 1; i <= 12; ++i) years.push_back(candidate(i).withYear(2000 + i));
  const struct {
    std::uint64_t seed;
    std::int64_t pairA;
    std::int64_t pairB;
    std::uint64_t stateAfter;
  } yearCases[] = {{7, 11, 2, 0x78DDE6E5FD29F05BULL}, {0xDEADBEEF, 8, 2, 0x78DDE6E6DBD7AF43ULL}};
  for (const auto& c : yearCases) {
    auto session = sessionOver(engine, years, c.seed);
    const auto pair = engine.computeNextSplit(session);
    ASSERT_TRUE(pair);
    EXPECT_EQ(session.lastSplit->sideA, (std::set<std::int64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(session.lastSplit->sideB, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(pair->a.mediaId, c.pairA);
    EXPECT_EQ(pair->b.mediaId, c.pairB);
    EXPECT_EQ(session.rngState, c.stateAfter);
    // The session's pool is read, never changed.
    EXPECT_EQ(idsAt(session.candidatePool, {0, 11}), (std::vector<std::int64_t>{1, 12}));
  }
}

TEST(ComputeNextSplit, KeepsOnlyDimensionsNearTheBestBalance) {
  // 20 titles with distinct years: the year splits 11/9 (balance 0.818). Drama on every other title
  // splits 10/10 (1.0), so the year is more than 0.08 worse and never chosen.
  std::vector<CandidateRecord> pool;
  std::set<std::int64_t> drama;
  for (int i = 0; i < 20; ++i) {
    auto c = candidate(i + 1).withYear(1990 + i);
    if (i % 2 == 0) {
      c.withGenres({"Drama"});
      drama.insert(i + 1);
    }
    pool.push_back(c);
  }
  RecommendationEngine engine;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    auto session = sessionOver(engine, pool, seed);
    ASSERT_TRUE(engine.computeNextSplit(session));
    const auto& split = *session.lastSplit;
    EXPECT_TRUE(split.sideA == drama || split.sideB == drama) << "seed " << seed;
  }

  // The year (ids 1..11 against 12..20) and a rating held by 9 titles both balance 9/11: both are
  // kept, with equal weights, and each is chosen over enough seeds.
  std::vector<CandidateRecord> even;
  for (int i = 0; i < 20; ++i) {
    auto c = candidate(i + 1).withYear(1990 + i);
    if (i % 2 == 1 && i != 19) c.withRating("R");
    even.push_back(c);
  }
  const std::set<std::int64_t> early = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  int byYear = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    auto session = sessionOver(engine, even, seed);
    ASSERT_TRUE(engine.computeNextSplit(session));
    const auto& split = *session.lastSplit;
    if (split.sideA == early || split.sideB == early) ++byYear;
  }
  EXPECT_NEAR(byYear / 400.0, 0.5, 0.1);
}

TEST(ComputeNextSplit, SidesCoverThePoolAndRepresentativesComeFromTheirSide) {
  RecommendationEngine engine;
  std::vector<CandidateRecord> pool;
  for (int i = 0; i < 40; ++i) {
    auto c = candidate(100 + i).withYear(1950 + (i * 7) % 60).withVote((i * 3) % 10);
    c.withGenres({i % 3 ? "Drama" : "Comedy"});
    if (i % 5 == 0) c.withKeywords({"heist"});
    if (i % 2) c.withRating(i % 4 == 1 ? "R" : "PG");
    pool.push_back(c);
  }
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    auto session = sessionOver(engine, pool, seed * 7919);
    const auto pair = engine.computeNextSplit(session);
    ASSERT_TRUE(pair);
    const auto& split = *session.lastSplit;
    EXPECT_FALSE(split.sideA.empty());
    EXPECT_FALSE(split.sideB.empty());
    EXPECT_EQ(split.sideA.size() + split.sideB.size(), pool.size());
    for (const auto id : split.sideA) EXPECT_FALSE(split.sideB.contains(id));
    EXPECT_TRUE(split.sideA.contains(pair->a.mediaId));
    EXPECT_TRUE(split.sideB.contains(pair->b.mediaId));
  }
}

TEST(SelectRepresentatives, RichestFirstLowerIdOnTiesAndShownTitlesAvoided) {
  RecommendationEngine engine;
  auto session = sessionOver(engine, {}, 0);
  // Equal scores 4 and 4: id 3 sorts first and takes the larger weight (2 x 5 = 10 against 5).
  const CandidateRecord nine = candidate(9).withGenres({"A", "B"}).withKeywords({"x", "y"});
  const CandidateRecord three = candidate(3).withGenres({"A"}).withKeywords({"x"}).withVote(5).withRating("R");
  std::vector<const CandidateRecord*> side = {&nine, &three};
  std::map<std::int64_t, int> picks;
  for (int i = 0; i < 3000; ++i) ++picks[side[engine.selectRepresentatives(side, {}, session)]->mediaId];
  EXPECT_NEAR(picks[3] / 3000.0, 10.0 / 15.0, 0.03);

  // Only the richest four are drawn from.
  std::vector<CandidateRecord> many;
  for (int i = 0; i < 6; ++i) {
    auto c = candidate(20 + i);
    for (int g = 0; g < 6 - i; ++g) c.record.genres.push_back("G" + std::to_string(g));
    many.push_back(c);
  }
  std::vector<const CandidateRecord*> manySide;
  for (const auto& c : many) manySide.push_back(&c);
  std::set<std::int64_t> chosen;
  for (int i = 0; i < 2000; ++i) chosen.insert(manySide[engine.selectRepresentatives(manySide, {}, session)]->mediaId);
  EXPECT_EQ(chosen, (std::set<std::int64_t>{20, 21, 22, 23}));

  // Titles shown before are skipped while others remain; when all were shown, any may come again.
  chosen.clear();
  for (int i = 0; i < 500; ++i) {
    chosen.insert(manySide[engine.selectRepresentatives(manySide, {20, 21, 22}, session)]->mediaId);
  }
  EXPECT_EQ(chosen, (std::set<std::int64_t>{23, 24, 25}));
  const std::uint64_t before = session.rngState;
  const std::vector<const CandidateRecord*> single = {&nine};
  EXPECT_EQ(engine.selectRepresentatives(single, {9}, session), 0U);
  EXPECT_EQ(session.rngState, before + kGolden);  // one draw even without a choice
}

}  // namespace
}  // namespace marquelle::testing
