/*
 * Tests the two functions that make outside text fit for a log line: logId shortens identifiers,
 * and logClientText escapes control characters and cuts long input.
 */
#include <gtest/gtest.h>

#include "logging/LogText.h"

namespace marquelle {
namespace {

TEST(LogTextTest, IdentifiersAreShortenedToEightPrintableCharacters) {
  struct Case {
    std::string id;
    std::string logged;
  };
  // The last input is cut to 8 bytes, before the z. Replacement works per byte, so the two-byte
  // character becomes two question marks.
  for (const Case& c : std::vector<Case>{{"0F3A9C2E-1B7D-4E8A-9C3B-2D1E0F4A5B6C", "0F3A9C2E"},
                                         {"short", "short"},
                                         {"", ""},
                                         {std::string("ab\ncd\x01\xC3\xA9z", 8), "ab?cd???"}}) {
    EXPECT_EQ(logId(c.id), c.logged) << c.id;
  }
}

TEST(LogTextTest, ClientTextIsEscapedAndCutToItsBoundMarkedWithItsLength) {
  EXPECT_EQ(logClientText("plain /path"), "plain /path");
  EXPECT_EQ(logClientText("forged\n2026-01-01 line\r\t\x7f"), "forged\\n2026-01-01 line\\r\\t\\x7f");

  const std::string huge(16 * 1024 * 1024, 'x');
  const std::string logged = logClientText(huge);
  EXPECT_EQ(logged.substr(0, kMaxLoggedClientText), std::string(kMaxLoggedClientText, 'x'));
  EXPECT_EQ(logged.substr(kMaxLoggedClientText), "\u2026[cut, 16777216 bytes]");

  // A cut never ends inside a UTF-8 sequence.
  const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters
  // Three bytes would split the second character, so the cut moves back to 2; the mark still gives
  // the full 6 bytes.
  EXPECT_EQ(logClientText(accents, 3), "\xC3\xA9\u2026[cut, 6 bytes]");
  EXPECT_EQ(logClientText(accents, 4), "\xC3\xA9\xC3\xA9\u2026[cut, 6 bytes]");
  EXPECT_EQ(logClientText(accents, 6), accents);
}

}  // namespace
}  // namespace marquelle
