#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquelle {

// Turns a short English text (a film's overview) into a vector that can be compared by cosine
// similarity: texts that share words and word stems come out close, unrelated texts far apart.
//
// The method is feature hashing. The text is lower-cased and cut into words (runs of letters and
// digits; apostrophes inside a word are dropped, so "hacker's" reads as "hackers"). Common English
// function words are left out. Each remaining word adds its own feature, each pair of neighbouring
// words a bigram feature, and each word's character trigrams (with the word's start and end
// marked) a sub-word feature, so that "hacker" and "hackers" still meet. Every feature is hashed
// (64-bit FNV-1a) to one of `kDimension` slots with a sign taken from the hash, and the sum is
// scaled to unit length. Nothing depends on the machine, the locale or earlier calls: the same text
// always gives the same vector, on every run.
//
// Vectors from a different method or dimension are not comparable; `modelVersion()` names both and
// is stored with every vector.
//
// Concurrency: no state; safe from any thread.
class SentenceEmbedder {
 public:
  static constexpr std::size_t kDimension = 512;
  // Texts longer than this many bytes are embedded from their first kMaxTextBytes bytes only.
  static constexpr std::size_t kMaxTextBytes = 64 * 1024;

  // "hashed-ngrams-v1-512": the method, its revision and the dimension.
  static std::string modelVersion();

  // The unit vector of `text`, kDimension elements; nothing when the text has no word to embed
  // (empty, blank, punctuation or function words only).
  std::optional<std::vector<double>> embed(std::string_view text) const;
};

}  // namespace marquelle
