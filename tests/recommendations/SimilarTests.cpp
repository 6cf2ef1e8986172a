#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "RecommendationTestSupport.h"
#include "platform/Text.h"
#include "recommendations/Lowercase.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

TEST(Similarity, JaccardIgnoresCaseAndDuplicates) {
  const struct {
    std::vector<std::string> a;
    std::vector<std::string> b;
    double expected;
  } cases[] = {
      {{"Heist", "crew"}, {"heist", "prison", "Heist"}, 1.0 / 3.0},
      {{}, {}, 0.0},  // nothing on either side is no likeness
      {{"A"}, {}, 0.0},
      {{"Drama", "drama"}, {"DRAMA"}, 1.0},
      {{"É"}, {"é"}, 1.0},
      {{" x"}, {"x"}, 0.0},  // no trimming
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(RecommendationEngine::jaccardSimilarity(c.a, c.b), c.expected)
        << ::testing::PrintToString(c.a) << " " << ::testing::PrintToString(c.b);
  }
}

TEST(Similarity, KeysLowerCaseLikeTheFullUnicodeMapping) {
  for (const std::string value : {"Heist", "ROM-COM 2", "", "\tX", "ÉCOLE", "Straße", "İstanbul", "ΣΟΦΙΑ"}) {
    EXPECT_EQ(lowercasedKey(value), text::toLower(value)) << value;
  }
}

TEST(Similarity, CosineIsZeroWhereItIsNotDefined) {
  using V = std::optional<std::vector<double>>;
  const struct {
    V a;
    V b;
    double expected;
  } cases[] = {
      {std::vector<double>{1, 0}, std::vector<double>{1, 0}, 1.0},
      {std::vector<double>{1, 0}, std::vector<double>{0, 2}, 0.0},
      {std::vector<double>{1, 1}, std::vector<double>{-2, -2}, -1.0},
      {std::vector<double>{3, 4}, std::vector<double>{4, 3}, 24.0 / 25.0},
      {std::nullopt, std::vector<double>{1}, 0.0},
      {std::vector<double>{}, std::vector<double>{}, 0.0},
      {std::vector<double>(512, 1.0), std::vector<double>(384, 1.0), 0.0},
      {std::vector<double>{0, 0}, std::vector<double>{1, 1}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(RecommendationEngine::cosineSimilarity(c.a, c.b), c.expected);
  }
}

class SimilarTitles : public ::testing::Test {
 protected:
  std::vector<CandidateRecord> similarTo(std::int64_t seed, RecommendationMediaType type = RECOMMENDATION_MEDIA_TYPE_MOVIES) {
    return engine_.computeSimilarTo(seed, type, library_.store());
  }
  LibraryFixture library_;
  RecommendationEngine engine_;
};

TEST_F(SimilarTitles, AnUnknownSeedGivesAWarningAndNothing) {
  LogCapture log;
  const auto film = library_.addMovie({.title = "Film"});
  library_.addMovie({.title = "Other"});
  EXPECT_TRUE(similarTo(777).empty());
  EXPECT_TRUE(log.contains("Seed movie 777 not found"));
  // A film's id sent as a show is looked up among shows.
  EXPECT_TRUE(similarTo(film, RECOMMENDATION_MEDIA_TYPE_SHOWS).empty());
  EXPECT_TRUE(log.contains(fmt::format("Seed show {} not found", film)));
  // The seed alone in its library: nothing to rank.
  const auto lone = library_.addShow({.title = "Lone"});
  EXPECT_TRUE(similarTo(lone, RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED).empty());
}

TEST_F(SimilarTitles, ScoresWithThePlainWeightingWhenTheSeedHasNoEmbedding) {
  const auto seed = library_.addMovie({.title = "Seed",
                                       .year = 2000,
                                       .vote = 8.0,
                                       .genres = {"Crime", "Drama"},
                                       .keywords = {"Heist", "crew"},
                                       .cast = {"Ann", "Bob"}});
  // Every candidate has an embedding; the seed has none, so embeddings play no part.
  const auto twin = library_.addMovie({.title = "Twin",
                                       .year = 2000,
                                       .vote = 8.0,
                                       .genres = {"crime", "drama"},
                                       .keywords = {"heist", "CREW"},
                                       .cast = {"Ann", "Bob"},
                                       .embedding = std::vector<double>{1, 0}});
  const auto half = library_.addMovie({.title = "Half",
                                       .year = 1950,
                                       .vote = 5.5,
                                       .genres = {"Crime"},
                                       .keywords = {"heist", "prison", "Heist"},
                                       .embedding = std::vector<double>{0, 1}});
  const auto undated = library_.addMovie({.title = "Undated", .embedding = std::vector<double>{1, 1}});
  const auto old = library_.addMovie({.title = "Old", .year = 1899, .vote = 20.0});

  const auto ranked = similarTo(seed);
  ASSERT_EQ(idsOf(ranked), (std::vector<std::int64_t>{twin, half, undated, old}));
  const auto score = [](double k, double g, double c, double y, double r) {
    return (((0.44999999999999996 * k + 0.30000000000000004 * g) + 0.1 * c) + 0.1 * y) + 0.05 * r;
  };
  EXPECT_DOUBLE_EQ(*ranked[0].similarityScore, 1.0);
  // k 1/3, g 1/2, c 0, y 0.5 (50 years), r 0.75 (8.0 against 5.5).
  EXPECT_DOUBLE_EQ(*ranked[1].similarityScore, score(1.0 / 3.0, 0.5, 0, 0.5, 0.75));
  // Without a year against a dated seed y is 0; without a vote r is 0.5.
  EXPECT_DOUBLE_EQ(*ranked[2].similarityScore, score(0, 0, 0, 0, 0.5));
  // 101 years and 12 points of vote apart: both terms are 0.
  EXPECT_DOUBLE_EQ(*ranked[3].similarityScore, 0.0);
  // What leaves the ranking carries no embedding or cast.
  EXPECT_FALSE(ranked[0].embedding);
  EXPECT_TRUE(ranked[0].cast.empty());
  EXPECT_EQ(ranked[0].genres, (std::vector<std::string>{"crime", "drama"}));
}

TEST_F(SimilarTitles, UsesEmbeddingsOnlyWhenTheSeedAndSomeCandidateHaveOne) {
  const auto seed = library_.addShow({.title = "Seed", .genres = {"Drama"}, .embedding = std::vector<double>{1, 0}});
  const auto along = library_.addShow({.title = "Along", .embedding = std::vector<double>{2, 0}});
  const auto against = library_.addShow({.title = "Against", .embedding = std::vector<double>{-1, 0}});
  const auto without = library_.addShow({.title = "Without", .genres = {"Drama"}});
  const auto ranked = similarTo(seed, RECOMMENDATION_MEDIA_TYPE_SHOWS);
  const auto score = [](double k, double e, double g, double c, double y, double r) {
    return ((((0.3 * k + 0.25 * e) + 0.2 * g) + 0.1 * c) + 0.1 * y) + 0.05 * r;
  };
  // Shows have no year: y is always 1.
  ASSERT_EQ(idsOf(ranked), (std::vector<std::int64_t>{along, without, against}));
  EXPECT_DOUBLE_EQ(*ranked[0].similarityScore, score(0, 1, 0, 0, 1, 0.5));
  EXPECT_DOUBLE_EQ(*ranked[1].similarityScore, score(0, 0, 1, 0, 1, 0.5));
  EXPECT_DOUBLE_EQ(*ranked[2].similarityScore, score(0, -1, 0, 0, 1, 0.5));

  // No candidate has an embedding: the plain weighting, although the seed has one.
  LibraryFixture plain;
  const auto plainSeed = plain.addShow({.title = "Seed", .embedding = std::vector<double>{1}});
  plain.addShow({.title = "Other"});
  const auto alone = engine_.computeSimilarTo(plainSeed, RECOMMENDATION_MEDIA_TYPE_SHOWS, plain.store());
  ASSERT_EQ(alone.size(), 1U);
  EXPECT_DOUBLE_EQ(*alone[0].similarityScore, 0.1 + 0.05 * 0.5);
}

TEST_F(SimilarTitles, ANonFiniteScoreCountsAsNoLikeness) {
  const double huge = std::numeric_limits<double>::max();
  const auto seed = library_.addMovie({.title = "Seed", .embedding = std::vector<double>{huge, huge}});
  const auto first = library_.addMovie({.title = "Overflow", .embedding = std::vector<double>{huge, huge}});
  const auto nan = library_.addMovie(
      {.title = "NaN", .embedding = std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 1}});
  const auto normal = library_.addMovie({.title = "Normal", .year = 1950, .embedding = std::vector<double>{1, 0}});
  const auto ranked = similarTo(seed);
  ASSERT_EQ(ranked.size(), 3U);
  for (const auto& c : ranked) EXPECT_TRUE(std::isfinite(*c.similarityScore)) << c.title;
  // The two cosines that overflow or meet a NaN count 0, and the other terms still count: y 1 for
  // undated titles against an undated seed. "Normal" is dated, so it scores less; its cosine is 0
  // (a finite dot product over an infinite length).
  EXPECT_EQ(idsOf(ranked), (std::vector<std::int64_t>{first, nan, normal}));
  EXPECT_DOUBLE_EQ(*ranked[0].similarityScore, 0.1 + 0.05 * 0.5);
  EXPECT_DOUBLE_EQ(*ranked[1].similarityScore, 0.1 + 0.05 * 0.5);
  EXPECT_DOUBLE_EQ(*ranked[2].similarityScore, 0.05 * 0.5);
  EXPECT_EQ(RecommendationEngine::cosineSimilarity(std::vector<double>{huge, huge}, std::vector<double>{huge, 1}), 0);
}

TEST_F(SimilarTitles, ReturnsTheTenBestAndKeepsLoadOrderOnTies) {
  const auto seed = library_.addMovie({.title = "Seed", .year = 2000, .genres = {"Drama"}});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    // Years 0..24 apart; the tie pairs (i, i+1 for even i below 6) have the same year.
    const int apart = i < 6 ? (i / 2) : i;
    ids.push_back(library_.addMovie({.title = fmt::format("T{}", i), .year = 2000 - apart, .genres = {"Drama"}}));
  }
  const auto ranked = similarTo(seed);
  ASSERT_EQ(ranked.size(), 10U);
  EXPECT_EQ(idsOf(ranked), (std::vector<std::int64_t>(ids.begin(), ids.begin() + 10)));
  EXPECT_EQ(ranked[0].similarityScore, ranked[1].similarityScore);
  for (std::size_t i = 1; i < ranked.size(); ++i) EXPECT_GE(*ranked[i - 1].similarityScore, *ranked[i].similarityScore);
}

}  // namespace
}  // namespace marquelle::testing
