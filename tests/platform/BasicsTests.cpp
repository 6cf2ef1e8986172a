// Identifiers, digests and base64: small, but access and caching rest on them.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/Base64.h"
#include "platform/Error.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace marquelle {
namespace {

enum class SampleErrorCode { queryFailed, notFound };

// The text for queryFailed ends in a colon and a space because the message is joined straight on
// to it; notFound ends bare, as it is shown here without a message.
std::string_view fixedText(SampleErrorCode code) {
  switch (code) {
    case SampleErrorCode::queryFailed:
      return "Query failed: ";
    case SampleErrorCode::notFound:
      return "Not found";
  }
  // Both enumerators return above, so only a value cast from outside the enum gets here.
  return "";
}

using SampleError = Error<SampleErrorCode>;

TEST(Error, WhatIsTheFixedTextFollowedByTheMessage) {
  try {
    throw SampleError(SampleErrorCode::queryFailed, "no such table: songs");
  } catch (const std::runtime_error& error) {  // handlers may catch the common base
    EXPECT_STREQ(error.what(), "Query failed: no such table: songs");
    // A cast to a reference throws std::bad_cast on a mismatch, so a wrong dynamic type fails the
    // test.
    const auto& typed = dynamic_cast<const SampleError&>(error);
    EXPECT_EQ(typed.code(), SampleErrorCode::queryFailed);
    EXPECT_EQ(typed.message(), "no such table: songs");
  }
  EXPECT_STREQ(SampleError(SampleErrorCode::notFound, "").what(), "Not found");
}

TEST(Random, UuidsAreUpperCaseVersion4AndDistinct) {
  // The 4 that opens the third group is the version; 8, 9, A or B opening the fourth carries the
  // variant bits.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = makeUuidString();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(secureRandomBytes(0).size(), 0u);
  EXPECT_EQ(secureRandomBytes(33).size(), 33u);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is passed because the literal would otherwise end at its zero byte.
  EXPECT_EQ(sha256Hex(std::string("\0\xFF", 2)).size(), 64u);
}

TEST(Base64, RoundTripsAndRejectsAnythingButTheStrictForm) {
  // Sizes 0 to 9 cover each remainder by three, so endings with no, two and one padding signs all
  // occur.
  for (std::size_t size = 0; size < 10; ++size) {
    std::vector<std::uint8_t> bytes(size);
    // Values wrap past 255: at i = 3, 240 + 21 = 261 is stored as 5.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << size;
  }
  EXPECT_EQ(base64Encode(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
  EXPECT_EQ(base64Decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  for (const char* bad : {"TWE", "====", "T===", "TW=E", "TWE=TWE=", " TWE", "TW E", "TWE\n", "TW-_", "TWE=="}) {
    EXPECT_FALSE(base64Decode(bad)) << "'" << bad << "'";
  }
}

}  // namespace
}  // namespace marquelle
