#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "platform/SentenceEmbedder.h"

namespace marquelle {
namespace {

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);  // both have unit length
}

std::vector<double> vectorOf(const std::string& text) {
  const auto vector = SentenceEmbedder().embed(text);
  EXPECT_TRUE(vector.has_value()) << text;
  return vector.value_or(std::vector<double>(SentenceEmbedder::kDimension, 0.0));
}

TEST(SentenceEmbedder, SameTextSameUnitVectorOfFixedDimension) {
  const std::string text = "A computer hacker learns that reality is a simulation run by machines.";
  const auto first = vectorOf(text);
  const auto second = SentenceEmbedder().embed(text);
  ASSERT_TRUE(second);
  EXPECT_EQ(first, *second);  // bit for bit
  ASSERT_EQ(first.size(), SentenceEmbedder::kDimension);
  double squares = 0;
  for (const double value : first) squares += value * value;
  EXPECT_NEAR(squares, 1.0, 1e-12);
  EXPECT_EQ(SentenceEmbedder::modelVersion(), "hashed-ngrams-v1-512");

  // Case does not matter; the words do.
  EXPECT_NEAR(cosine(first, vectorOf("A COMPUTER HACKER learns that reality is a simulation run by machines.")), 1.0,
              1e-12);
  // Fixed values pin the method down across runs and machines: a change of hashing or weights
  // must come with a new label.
  const auto pinned = vectorOf("hacker");
  std::size_t nonZero = 0;
  for (const double value : pinned) nonZero += value != 0 ? 1 : 0;
  EXPECT_EQ(nonZero, 7u);  // one word and six trigrams, each in a slot of its own
  EXPECT_DOUBLE_EQ(pinned[0], 0.26571636630039319);
}

TEST(SentenceEmbedder, SimilarOverviewsAreCloserThanUnrelatedOnes) {
  struct Case {
    const char* anchor;
    const char* similar;
    const char* unrelated;
  };
  const Case cases[] = {
      {"A hacker discovers that the world is a computer simulation controlled by machines.",
       "Computer hackers find out the machines control a simulated world.",
       "Two sisters run a bakery in a small seaside town and fall in love with the same fisherman."},
      {"A detective hunts a serial killer through the rainy streets of the city.",
       "The detectives chase a killer across a city where it never stops raining.",
       "An astronaut stranded on Mars grows potatoes to survive until rescue."},
      {"Young wizards attend a school of magic and battle a dark lord.",
       "A wizard's school for magic is threatened by the dark lord's return.",
       "A family of farmers struggles through a drought in the dust bowl."},
  };
  for (const auto& item : cases) {
    const auto anchor = vectorOf(item.anchor);
    EXPECT_GT(cosine(anchor, vectorOf(item.similar)), cosine(anchor, vectorOf(item.unrelated)) + 0.1) << item.anchor;
  }
  // Word stems meet through the character trigrams.
  EXPECT_GT(cosine(vectorOf("hackers"), vectorOf("hacker")), 0.25);
  EXPECT_LT(std::abs(cosine(vectorOf("meadow"), vectorOf("hacker"))), 0.1);
  // Function words alone say nothing about the topic.
  EXPECT_LT(std::abs(cosine(vectorOf("the dog and the cat"), vectorOf("the rocket and the moon"))), 0.2);
}

TEST(SentenceEmbedder, TextsWithoutWordsGiveNothingAndHugeTextsAreBounded) {
  for (const std::string text : {"", "   ", "\n\t", "...!?", "the and of a", "\xff\xfe"}) {
    EXPECT_FALSE(SentenceEmbedder().embed(text).has_value()) << text;
  }
  // A blank-padded text is embedded as its words.
  EXPECT_EQ(vectorOf("  Space opera  "), vectorOf("space opera"));
  // Non-Latin scripts are words too.
  EXPECT_TRUE(SentenceEmbedder().embed("東京の物語").has_value());

  // Only the first part of an oversized text is read: the tail cannot change the vector.
  std::string huge;
  while (huge.size() < SentenceEmbedder::kMaxTextBytes) huge += "galaxy pirates ";
  EXPECT_EQ(vectorOf(huge + std::string(1 << 20, 'x')), vectorOf(huge + "completely different words"));
}

}  // namespace
}  // namespace marquelle
