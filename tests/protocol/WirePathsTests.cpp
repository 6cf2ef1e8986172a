#include <gtest/gtest.h>

#include "platform/Text.h"
#include "protocol/WirePaths.h"

namespace marquelle {
namespace {

// Every path has one wire form, which is valid UTF-8 and reads back to the same bytes.
TEST(WirePathsTest, PathsAndTheirWireForms) {
  struct Case {
    std::string path;
    std::string wire;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"/Movies/film.mkv", "/Movies/film.mkv"},
      {"/Films/Caf\xC3\xA9.mp4", "/Films/Caf\xC3\xA9.mp4"},  // UTF-8 stays as it is
      {"/Films/\xEF\xBF\xBD.mp4", "/Films/\xEF\xBF\xBD.mp4"},  // so does a real U+FFFD
      {"/Films/Caf\xE9 latin1.mp4", "/Films/Caf\uEFE9 latin1.mp4"},
      {"/Br\xFC" "der/Caf\xE9.mkv", "/Br\uEFFC" "der/Caf\uEFE9.mkv"},  // a folder component
      {"\x80\xFF\xFE", "\uEF80\uEFFF\uEFFE"},
      {"a\xC3", "a\uEFC3"},                        // a sequence cut short
      {"a\xC3/b", "a\uEFC3/b"},                    // ... before a separator
      {"\xC0\xAF", "\uEFC0\uEFAF"},                // the overlong form of "/" stays two bytes
      {"\xC0\xAE\xC0\xAE", "\uEFC0\uEFAE\uEFC0\uEFAE"},  // and of ".."
      {"\xED\xA0\x80", "\uEFED\uEFA0\uEF80"},      // a UTF-16 surrogate written as UTF-8
      {"\xF4\x90\x80\x80", "\uEFF4\uEF90\uEF80\uEF80"},  // beyond U+10FFFF
      // Real names holding characters of the escape range: each of their bytes is escaped, so
      // they cannot be mistaken for the bytes those characters stand for.
      {"\uEF80", "\uEFEE\uEFBE\uEF80"},
      {"x\uEFE9y", "x\uEFEE\uEFBF\uEFA9y"},
      {"\uEFFF", "\uEFEE\uEFBF\uEFBF"},
      // Its neighbours are ordinary characters.
      {"\uEF7F\uF000\uEF2E\uEF2F", "\uEF7F\uF000\uEF2E\uEF2F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::escapeControlCharacters(c.wire));
    const std::string wire = wirePath(c.path);
    EXPECT_EQ(wire, c.wire);
    EXPECT_TRUE(text::isValidUtf8(wire));
    EXPECT_EQ(virtualPathFromWire(wire), c.path);
  }
}

// Texts that are the wire form of no path are refused rather than read as a second name; a text
// that is some path's wire form names that path.
TEST(WirePathsTest, ReadsOnlyWireForms) {
  struct Case {
    std::string wire;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases{
      {"/Films/Caf\xE9.mp4", std::nullopt},          // bytes that are not UTF-8: no client can send them
      {"/Films/Caf\uEFC3\uEFA9.mp4", std::nullopt},  // escapes spelling "é": that file is "Café.mp4"
      {"\uEFE2\uEF82\uEFAC", std::nullopt},          // "€"
      {"\uEFEE\uEFBD\uEFBF", std::nullopt},          // U+EF7F, an ordinary character, written escaped
      {"\uEFEE\uEFBE", std::string("\xEE\xBE")},      // a sequence cut short is two bytes of a name
      {"\uEF80", std::string("\x80")},                // a lone escape is its byte, not the character
      {"/M/\xC3\xA9\uEFE9", std::string("/M/\xC3\xA9\xE9")},  // plain text and escapes side by side
  };
  for (const Case& c : cases) {
    EXPECT_EQ(virtualPathFromWire(c.wire), c.path) << text::escapeControlCharacters(c.wire);
  }
}

// An escape stands for one byte from 0x80 up, so no escape can make a separator, a NUL or a dot:
// the segments a client writes are the segments the mapper checks.
TEST(WirePathsTest, AnEscapeIsAlwaysOneHighByte) {
  for (char32_t c = kFirstWireByteEscape; c <= kLastWireByteEscape; ++c) {
    const std::string escape{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (c & 0x3F))};
    const std::optional<std::string> bytes = virtualPathFromWire("/M/" + escape);
    const auto expected = static_cast<char>(0x80 + (c - kFirstWireByteEscape));
    ASSERT_TRUE(bytes.has_value()) << static_cast<unsigned>(c);
    EXPECT_EQ(*bytes, std::string("/M/") + expected);
  }
  // Characters just below the range are themselves, not ".", "/" or NUL.
  EXPECT_EQ(virtualPathFromWire("/M/\uEF2E\uEF2E/x"), std::string("/M/\uEF2E\uEF2E/x"));
  EXPECT_EQ(virtualPathFromWire("/M/\uEF2F\uEF00"), std::string("/M/\uEF2F\uEF00"));
}

// Every string of one or two bytes, and every three-byte string around the escape range's own
// encoding, reads back from its wire form.
TEST(WirePathsTest, EveryShortByteStringRoundTrips) {
  const auto check = [](const std::string& bytes) {
    const std::string wire = wirePath(bytes);
    if (!text::isValidUtf8(wire) || virtualPathFromWire(wire) != bytes) {
      ADD_FAILURE() << "bytes " << text::escapeControlCharacters(wire);
      return false;
    }
    return true;
  };
  for (int a = 0; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0; b < 256; ++b) {
      if (!check(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  for (int lead : {0xE0, 0xED, 0xEE, 0xEF}) {
    for (int second = 0x80; second < 0xC0; ++second) {
      for (int third = 0; third < 256; ++third) {
        if (!check(std::string{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)})) return;
      }
    }
  }
}

}  // namespace
}  // namespace marquelle
