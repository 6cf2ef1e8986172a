#include "platform/SentenceEmbedder.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace marquelle {
namespace {

// Words that say little about what a text is about; leaving them out keeps two unrelated
// overviews from looking alike because both are English.
constexpr std::array<std::u32string_view, 64> kFunctionWords = {
    U"a",     U"about", U"after", U"all",   U"an",    U"and",   U"are",   U"as",    U"at",    U"be",
    U"been",  U"but",   U"by",    U"can",   U"for",   U"from",  U"had",   U"has",   U"have",  U"he",
    U"her",   U"his",   U"how",   U"i",     U"if",    U"in",    U"into",  U"is",    U"it",    U"its",
    U"of",    U"on",    U"one",   U"or",    U"our",   U"out",   U"over",  U"she",   U"so",    U"that",
    U"the",   U"their", U"them",  U"then",  U"there", U"they",  U"this",  U"to",    U"up",    U"was",
    U"we",    U"were",  U"what",  U"when",  U"where", U"which", U"while", U"who",   U"will",  U"with",
    U"would", U"you",   U"your",  U"s"};

bool isFunctionWord(const std::u32string& word) {
  return std::find(kFunctionWords.begin(), kFunctionWords.end(), std::u32string_view(word)) != kFunctionWords.end();
}

// 64-bit FNV-1a over a feature kind and code points (each as 4 bytes, little-endian), so the
// result is the same on every machine.
class FeatureHash {
 public:
  explicit FeatureHash(char kind) { add(static_cast<std::uint8_t>(kind)); }
  void add(const std::u32string_view codePoints) {
    for (const char32_t point : codePoints) {
      for (int shift = 0; shift < 32; shift += 8) add(static_cast<std::uint8_t>((point >> shift) & 0xFF));
    }
    add(0xFF);  // ends the piece, so ("ab", "c") and ("a", "bc") differ
  }
  std::uint64_t value() const { return hash_; }

 private:
  void add(std::uint8_t byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001B3ULL;
  }
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

void addFeature(std::vector<double>& vector, const FeatureHash& hash, double weight) {
  const std::uint64_t value = hash.value();
  const auto slot = static_cast<std::size_t>(value % SentenceEmbedder::kDimension);
  const double sign = ((value >> 63) & 1U) != 0 ? -1.0 : 1.0;
  vector[slot] += sign * weight;
}

std::vector<std::u32string> wordsOf(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::vector<std::u32string> words;
  std::u32string current;
  for (int32_t index = 0; index < unicode.length();) {
    const UChar32 point = unicode.char32At(index);
    index += U16_LENGTH(point);
    if (u_isalnum(point)) {
      current.push_back(static_cast<char32_t>(point));
    } else if ((point == U'\'' || point == 0x2019) && !current.empty()) {
      // An apostrophe inside a word joins it ("don't" -> "dont"); one at an end vanishes.
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

std::string SentenceEmbedder::modelVersion() { return "hashed-ngrams-v1-" + std::to_string(kDimension); }

std::optional<std::vector<double>> SentenceEmbedder::embed(std::string_view text) const {
  if (text.size() > kMaxTextBytes) text = text.substr(0, kMaxTextBytes);  // a cut code point is replaced
  std::vector<std::u32string> words = wordsOf(text);
  std::erase_if(words, isFunctionWord);
  if (words.empty()) return std::nullopt;

  std::vector<double> vector(kDimension, 0.0);
  constexpr double kWordWeight = 1.0;
  constexpr double kBigramWeight = 0.5;
  constexpr double kTrigramWeight = 0.35;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::u32string& word = words[index];
    FeatureHash unigram('w');
    unigram.add(word);
    addFeature(vector, unigram, kWordWeight);
    if (index + 1 < words.size()) {
      FeatureHash bigram('b');
      bigram.add(word);
      bigram.add(words[index + 1]);
      addFeature(vector, bigram, kBigramWeight);
    }
    const std::u32string marked = U"<" + word + U">";
    for (std::size_t start = 0; start + 3 <= marked.size(); ++start) {
      FeatureHash trigram('c');
      trigram.add(std::u32string_view(marked).substr(start, 3));
      addFeature(vector, trigram, kTrigramWeight);
    }
  }

  double squares = 0;
  for (const double value : vector) squares += value * value;
  // Features can cancel out only in theory (opposite signs in one slot for every feature).
  if (!(squares > 0)) return std::nullopt;
  const double norm = std::sqrt(squares);
  for (double& value : vector) value /= norm;
  return vector;
}

}  // namespace marquelle
