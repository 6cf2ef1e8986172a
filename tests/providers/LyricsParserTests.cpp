/*
 * Feeds lyric text to parseLRC and checks the timed lines it returns, then checks how a lyrics
 * result is written to and read from JSON. The parsing cases sit in one table and run through one
 * loop that compares id, time and text, so a new rule needs just a new row. A separate test
 * compares two line-end styles with each other. The JSON test covers both directions: absent
 * fields on writing, and null, unknown, missing or wrongly typed fields on reading.
 */
#include <gtest/gtest.h>

#include "providers/JsonDecoding.h"
#include "providers/LyricsModels.h"

namespace marquelle {
namespace {

// An empty expected list means the text must give no lines at all, without an exception.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<LRCLine> expected;
};

// Time is minutes times 60 plus seconds: "[1:02.345]" gives 60 + 2.345 = 62.345, and "[100:00.50]"
// gives 6000.5. Ids are positions after sorting, so a line that stood third in the text can get id
// 0.
TEST(LyricsParserTest, TimeTagsTagLinesAndOrder) {
  const ParseCase cases[] = {
      {"two-digit fraction", "[00:12.34]Hello", {{0, 12.34, "Hello"}}},
      {"three-digit fraction, spaces on both sides", "[1:02.345]  Hi  ", {{0, 62.345, "Hi"}}},
      {"empty text", "[00:10.00]", {{0, 10.0, ""}}},
      {"three digits of minutes", "[100:00.50]x", {{0, 6000.5, "x"}}},
      {"seconds past 59 count as they are", "[00:75.50]x", {{0, 75.5, "x"}}},
      {"four digits of minutes", "[1000:00.00]x", {}},
      {"no fraction", "[00:12]x", {}},
      {"four-digit fraction", "[00:12.3456]x", {}},
      {"one-digit seconds", "[00:1.00]x", {}},
      {"tag not at the start", "x [00:12.34]", {}},
      {"leading blanks are trimmed before the tag is sought", " \t[00:01.00]a", {{0, 1.0, "a"}}},
      {"only the first tag counts", "[00:12.00][00:45.00]Chorus", {{0, 12.0, "[00:45.00]Chorus"}}},
      {"metadata tags in any case, offset never applied",
       "[ti:Song]\n[TI:Song]\n[Ar:Someone]\n[al:Album]\n[au:Writer]\n[length:03:20]\n[offset:+500]\n[re:Tool]\n"
       "[ve:1.0]\n[id:abc]\n[by:me]\n[00:01.00]a",
       {{0, 1.0, "a"}}},
      {"a tag-like line that is not a metadata tag is still skipped", "[xx:yy]\n[00:02.00]b", {{0, 2.0, "b"}}},
      {"out of order lines are sorted and renumbered",
       "[00:30.00]c\n[00:10.00]a\n[00:20.00]b",
       {{0, 10.0, "a"}, {1, 20.0, "b"}, {2, 30.0, "c"}}},
      {"equal times keep their text order",
       "[00:05.00]second\n[00:01.00]first\n[00:05.00]third",
       {{0, 1.0, "first"}, {1, 5.0, "second"}, {2, 5.0, "third"}}},
      {"carriage-return line ends", "[00:01.00]a\r\n[00:02.00]b\r\n", {{0, 1.0, "a"}, {1, 2.0, "b"}}},
      {"other Unicode line breaks", "[00:01.00]a\u2028[00:02.00]b\u0085[00:03.00]c\x0b[00:04.00]d",
       {{0, 1.0, "a"}, {1, 2.0, "b"}, {2, 3.0, "c"}, {3, 4.0, "d"}}},
      {"no-break space after the tag goes with the tag", "[00:01.00]\u00a0word", {{0, 1.0, "word"}}},
      {"digits of another script in the seconds", "[00:\u0661\u0662.00]x", {}},
      {"digits of another script in the fraction count as 0", "[00:12.\u0661\u0662]x", {{0, 12.0, "x"}}},
      {"plain lyrics", "Hello\nWorld", {}},
      {"empty text", "", {}},
  };
  for (const auto& testCase : cases) {
    const auto lines = parseLRC(testCase.text);
    // A fatal check: the loop below indexes the expected list by the parsed size, so unequal sizes
    // must end the test here.
    ASSERT_EQ(lines.size(), testCase.expected.size()) << testCase.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].id, testCase.expected[i].id) << testCase.name;
      EXPECT_DOUBLE_EQ(lines[i].time, testCase.expected[i].time) << testCase.name;
      EXPECT_EQ(lines[i].text, testCase.expected[i].text) << testCase.name;
    }
  }
}

TEST(LyricsParserTest, CarriageReturnLineEndsParseLikeLineFeeds) {
  const std::string text = "[ar:A]\n[00:03.10]three\n\n[00:01.00]one\n[00:02.50] two";
  std::string crlf;
  // Rewrites the line feeds as carriage return plus line feed and copies other characters
  // unchanged.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parseLRC(crlf), parseLRC(text));
  // Without this count the comparison above would also hold if both parses came back empty. Five
  // text lines leave three: the metadata tag and the blank line give none.
  EXPECT_EQ(parseLRC(text).size(), 3u);
}

TEST(LyricsResultJsonTest, AbsentFieldsAreLeftOutAndSourceIsRequired) {
  // An absent optional must drop its key; writing it as null would fail this exact text
  // comparison.
  EXPECT_EQ(nlohmann::json(LyricsResult{std::nullopt, std::nullopt, "lrclib"}).dump(), R"({"source":"lrclib"})");
  const LyricsResult both{"[00:01.00]a", "a", "lrclib"};
  EXPECT_EQ(nlohmann::json(both).get<LyricsResult>(), both);

  const auto read = [](const char* text) { return parseJson(text).get<LyricsResult>(); };
  // Null in an optional field reads the same as a missing key, and unknown keys are passed over.
  EXPECT_EQ(read(R"({"syncedLyrics":null,"plainLyrics":"p","source":"lrclib","extra":1})"),
            (LyricsResult{std::nullopt, "p", "lrclib"}));
  EXPECT_THROW(read(R"({"syncedLyrics":"s","plainLyrics":"p"})"), DecodingError);
  // Null is no substitute for the required source, unlike in the optional fields above.
  EXPECT_THROW(read(R"({"source":null})"), DecodingError);
  EXPECT_THROW(read(R"({"plainLyrics":5,"source":"lrclib"})"), DecodingError);
}

}  // namespace
}  // namespace marquelle
