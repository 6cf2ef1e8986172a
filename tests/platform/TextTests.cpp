#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Text.h"

namespace marquelle::text {
namespace {

// "é" precomposed (U+00E9) and as "e" + combining acute (U+0301).
const std::string kPrecomposedE = "\xC3\xA9";
const std::string kDecomposedE = "e\xCC\x81";

TEST(Text, NaturalOrderSortsNumbersByValueAndIgnoresCase) {
  std::vector<std::string> names{"z", "9", "10", "A", "b"};
  std::stable_sort(names.begin(), names.end(), naturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"9", "10", "A", "b", "z"}));

  std::vector<std::string> episodes{"Episode 10.mkv", "episode 2.mkv", "Episode 1.mkv", "Episode 02b.mkv",
                                    "Episode 100.mkv"};
  std::stable_sort(episodes.begin(), episodes.end(), naturalLess);
  EXPECT_EQ(episodes, (std::vector<std::string>{"Episode 1.mkv", "episode 2.mkv", "Episode 02b.mkv",
                                                "Episode 10.mkv", "Episode 100.mkv"}));
}

TEST(Text, NaturalCompareCases) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"abc", "ABC", 0},                              // case does not count
      {"file2", "file10", -1},                        // digits by value
      {"file010", "file9", 1},                        // leading zeros do not make a number smaller
      {"99999999999999999999", "100000000000000000000", -1},  // beyond 64 bits
      {"Zoe", kPrecomposedE, 1},                      // letters keep their alphabetical place
      {"cote", "c" "\xC3\xB4" "te", -1},              // accents count after the letters
      {"caf" + kPrecomposedE, "caf" + kDecomposedE, 0},  // canonically equal
      {"", "a", -1},
      {"", "", 0},
  };
  for (const auto& [a, b, sign] : cases) {
    const int result = naturalCompare(a, b);
    EXPECT_EQ((result > 0) - (result < 0), sign) << "'" << a << "' vs '" << b << "'";
    const int reverse = naturalCompare(b, a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -sign) << "'" << b << "' vs '" << a << "'";
    const int keys = naturalSortKey(a).compare(naturalSortKey(b));
    EXPECT_EQ((keys > 0) - (keys < 0), sign) << "keys of '" << a << "' vs '" << b << "'";
  }
}

TEST(Text, SortingByNaturalKeysGivesTheNaturalOrder) {
  std::vector<std::string> names{"Episode 10.mkv",
                                 "episode 2.mkv",
                                 "Episode 1.mkv",
                                 "Episode 02b.mkv",
                                 "z",
                                 "9",
                                 "10",
                                 "A",
                                 "b",
                                 "caf" + kPrecomposedE,
                                 "Caf" + kDecomposedE,
                                 "cote",
                                 "c\xC3\xB4te",
                                 "",
                                 std::string(300, 'x') + "1",
                                 std::string(300, 'x') + "02",
                                 "\xE6\x97\xA5\xE6\x9C\xAC"};
  std::vector<std::string> byCompare = names;
  std::stable_sort(byCompare.begin(), byCompare.end(), naturalLess);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const std::string& name : names) keyed.emplace_back(naturalSortKey(name), name);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> byKey;
  for (auto& [key, name] : keyed) byKey.push_back(name);
  EXPECT_EQ(byKey, byCompare);
}

TEST(Text, NaturalCompareIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (naturalCompare("item" + std::to_string(i), "item" + std::to_string(i + 1)) >= 0) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Text, ContainsIgnoringCaseAndDiacritics) {
  struct Case {
    std::string haystack, needle;
    bool both;      // containsInsensitive
    bool caseOnly;  // containsCaseInsensitive
  };
  const Case cases[] = {
      {"\xC3\x89t\xC3\xA9 \xC3\xA0 Paris", "Ete", true, false},  // "Été à Paris"
      {"\xC3\x89t\xC3\xA9 \xC3\xA0 Paris", "\xC3\xA9t\xC3\xA9", true, true},  // "été"
      {"\xC3\x89t\xC3\xA9 \xC3\xA0 Paris", "\xC3\x89T\xC3\x89", true, true},  // "ÉTÉ"
      {"Caf" + kDecomposedE, "caf" + kPrecomposedE, true, true},  // decomposed haystack
      {"Caf" + kPrecomposedE, "CAF" + kDecomposedE, true, true},  // decomposed needle
      {"Caf" + kDecomposedE, "cafe", true, false},                 // "e" is not "é" by case alone
      {"Stra\xC3\x9F" "e", "STRASSE", true, true},                 // full case folding: ß = ss
      {"Paris", "london", false, false},
      {"Paris", "", true, true},
      {"", "a", false, false},
      {"\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x99\xCE\x91", "\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83",
       true, true},  // Greek capitals vs lower case incl. final-sigma forms
      {"bad \xFF bytes", "BYTES", true, true},  // invalid UTF-8 does not stop the search
  };
  for (const auto& [haystack, needle, both, caseOnly] : cases) {
    EXPECT_EQ(containsInsensitive(haystack, needle), both) << "'" << needle << "' in '" << haystack << "'";
    EXPECT_EQ(containsCaseInsensitive(haystack, needle), caseOnly) << "'" << needle << "' in '" << haystack << "'";
  }
}

TEST(Text, FindGivesTheRangeOfWholeCharactersInTheOriginal) {
  const std::string haystack = "Les " + std::string("\xC3\x89t\xC3\xA9") + "s";  // "Les Étés"
  EXPECT_EQ(findInsensitive(haystack, "ete"), (TextRange{4, 5}));
  // A decomposed accent after the last letter belongs to the match.
  const std::string decomposed = "Caf" + kDecomposedE + " noir";
  const auto range = findInsensitive(decomposed, "cafe");
  ASSERT_TRUE(range);
  EXPECT_EQ(decomposed.substr(range->offset, range->length), "Caf" + kDecomposedE);
  EXPECT_FALSE(findInsensitive(decomposed, "cafe", /*ignoreDiacritics=*/false));
  EXPECT_EQ(findInsensitive(decomposed, "NOIR", false), (TextRange{7, 4}));
  EXPECT_FALSE(findInsensitive("abc", ""));
}

TEST(Text, NormalisationAndCanonicalEquality) {
  EXPECT_EQ(nfc("Caf" + kDecomposedE), "Caf" + kPrecomposedE);
  EXPECT_EQ(nfc("plain"), "plain");
  EXPECT_TRUE(canonicallyEqual("Caf" + kDecomposedE, "Caf" + kPrecomposedE));
  EXPECT_FALSE(canonicallyEqual("Cafe", "Caf" + kPrecomposedE));
  EXPECT_FALSE(canonicallyEqual("cafe", "Cafe")) << "canonical equality is case-sensitive";
  // Compatibility forms stay distinct: "ﬁ" (U+FB01) is not "fi".
  EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
  EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, LowerCasing) {
  EXPECT_EQ(toLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(toLower("ISTANBUL"), "istanbul");                    // root locale, not Turkish
  EXPECT_EQ(toLower("MP4"), "mp4");
}

TEST(Text, GraphemesNeverSplitCombiningCharacters) {
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // regional indicators F R
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
  const std::string text = "Caf" + kDecomposedE + flag + family + "!";
  EXPECT_EQ(graphemeCount(text), 7u);
  EXPECT_EQ(graphemePrefix(text, 4), "Caf" + kDecomposedE);
  EXPECT_EQ(graphemePrefix(text, 3), "Caf");
  EXPECT_EQ(graphemePrefix(text, 5), "Caf" + kDecomposedE + flag);
  EXPECT_EQ(graphemePrefix(text, 100), text);
  EXPECT_EQ(graphemePrefix(text, 0), "");
  EXPECT_EQ(graphemeSuffix(text, 2), family + "!");
  EXPECT_EQ(graphemeSuffix(text, 7), text);
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("\r\n"), 1u);
  EXPECT_EQ(graphemePrefix("ab\xFF", 3), "ab\xEF\xBF\xBD") << "invalid bytes come out replaced";
}

TEST(Text, TrimmingAndLines) {
  const std::string nbsp = "\xC2\xA0", ideographicSpace = "\xE3\x80\x80", lineSeparator = "\xE2\x80\xA8";
  EXPECT_EQ(trimWhitespace(" \t\n" + nbsp + "a b" + ideographicSpace + "\r\n" + lineSeparator), "a b");
  EXPECT_EQ(trimWhitespace(" \n\t "), "");
  EXPECT_EQ(trimWhitespace(""), "");
  EXPECT_EQ(trimSpaces("\t" + nbsp + " a b " + ideographicSpace), "a b");
  EXPECT_EQ(trimSpaces("\na\n "), "\na\n");

  EXPECT_EQ(splitLines("a\nb\r\nc\rd" + lineSeparator + "e\xC2\x85" "f\vg\fh"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(splitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(splitLines("\r\r\n"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(splitLines(""), (std::vector<std::string>{""}));
}

TEST(Text, EscapingControlCharactersKeepsLogLinesWhole) {
  EXPECT_EQ(escapeControlCharacters("line1\nline2\r\tx"), "line1\\nline2\\r\\tx");
  EXPECT_EQ(escapeControlCharacters(std::string("a\0b", 3)), "a\\u{0000}b");
  EXPECT_EQ(escapeControlCharacters("\x1B[31m"), "\\u{001B}[31m");
  EXPECT_EQ(escapeControlCharacters("\x7F \xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9"),
            "\\u{007F} \\u{0085} \\u{2028} \\u{2029}");
  EXPECT_EQ(escapeControlCharacters("Caf\xC3\xA9 \xF0\x9F\x8E\xAC"), "Caf\xC3\xA9 \xF0\x9F\x8E\xAC");
  EXPECT_EQ(escapeControlCharacters("bad \xC0\x8A end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end")
      << "an overlong newline is replaced, never passed through";
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("Caf\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_EQ(sanitizeUtf8("a\xE2\x82"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace marquelle::text
