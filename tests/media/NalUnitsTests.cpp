/*
 * Checks the nal helpers that turn Annex-B access units into length-prefixed ones, detect
 * keyframes and pull out parameter sets, for H.264 and HEVC. Input bytes are built with raw and
 * joined behind start codes, while lengthPrefixed builds the expected output apart from the code
 * under test. Keyframe detection is checked on the converted, length-prefixed form, and parameter
 * set extraction on both forms.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/NalUnits.h"

namespace marquelle {
namespace {

// Takes integers because the data is full of zero bytes: a std::string made from a C string
// literal would end at the first of them.
std::string raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Both start code lengths are legal separators, and the access units below mix them on purpose.
const std::string kStart4 = raw({0, 0, 0, 1});
const std::string kStart3 = raw({0, 0, 1});
// In H.264 the low five bits of a unit's first byte are its type: 0x67 & 0x1F = 7 for the SPS,
// 0x68 gives 8, 0x65 gives 5 (IDR) and 0x41 gives 1 (a non-IDR slice).
const std::string kAud = raw({0x09, 0xF0});
const std::string kSps = raw({0x67, 0x42, 0xC0, 0x1E, 0xDA});
const std::string kPps = raw({0x68, 0xCE, 0x3C, 0x80});
const std::string kIdr = raw({0x65, 0x88, 0x84, 0x21, 0xA0});
const std::string kSlice = raw({0x41, 0x9A, 0x02, 0x03});

// Each unit gets its size as four big-endian bytes, so the five bytes of kIdr come out behind 00
// 00 00 05.
std::string lengthPrefixed(const std::vector<std::string>& units) {
  std::string out;
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out += raw({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                static_cast<int>(n & 0xFF)});
    out += unit;
  }
  return out;
}

TEST(NalUnits, H264AccessUnitLosesParameterSetsAndIsAKeyframe) {
  const std::string au = kStart4 + kAud + kStart4 + kSps + kStart3 + kPps + kStart4 + kIdr;
  const std::string converted = nal::convertAnnexBToLengthPrefixed(nal::bytes(au), nal::CodecTag::h264(), true);
  EXPECT_EQ(converted, lengthPrefixed({kAud, kIdr}));
  // The access unit delimiter comes first in the converted data, so the check has to walk on to
  // the IDR unit behind it.
  EXPECT_TRUE(nal::isKeyframe(nal::bytes(converted), nal::CodecTag::h264()));

  const nal::ParameterSets sets = nal::extractParameterSets(nal::bytes(au), nal::CodecTag::h264());
  EXPECT_EQ(sets.sps, kSps);
  EXPECT_EQ(sets.pps, kPps);
  EXPECT_FALSE(sets.vps);

  // Without stripping (or with an unspecified codec) every unit stays.
  EXPECT_EQ(nal::convertAnnexBToLengthPrefixed(nal::bytes(au), nal::CodecTag::h264(), false),
            lengthPrefixed({kAud, kSps, kPps, kIdr}));
  EXPECT_EQ(nal::convertAnnexBToLengthPrefixed(nal::bytes(au), nal::CodecTag{0, true}, true),
            lengthPrefixed({kAud, kSps, kPps, kIdr}));
}

TEST(NalUnits, DeltaFramesAndTrailingZeroBytes) {
  // A trailing zero before a four-byte start code belongs to neither unit's payload.
  const std::string au = kStart3 + kSlice + raw({0}) + kStart4 + kSlice;
  // Four zero bytes stand before the second 01: three belong to the start code and one is padding.
  // Both units must therefore come out four bytes long, not five.
  const std::string converted = nal::convertAnnexBToLengthPrefixed(nal::bytes(au), nal::CodecTag::h264(), true);
  EXPECT_EQ(converted, lengthPrefixed({kSlice, kSlice}));
  EXPECT_FALSE(nal::isKeyframe(nal::bytes(converted), nal::CodecTag::h264()));
}

// The results in the loop are discarded, so a read past the end shows only as a crash or through a
// memory checker such as AddressSanitizer.
TEST(NalUnits, ShortAndMalformedInputNeverReadsPastTheEnd) {
  const std::vector<std::string> inputs = {
      "", raw({0}), raw({0, 0}), raw({0, 0, 1}), raw({0, 0, 0, 1}), raw({0, 0, 1, 0x65}), raw({0x65}),
      raw({0, 0, 0, 5, 0x65}),  // length-prefixed unit running past the end
      raw({0, 0, 0, 0}),        // zero length
      raw({0xFF, 0xFF, 0xFF, 0xFF, 0x67}),
  };
  for (const auto& input : inputs) {
    // PrintToString escapes the unprintable bytes, so a failure still names its input.
    SCOPED_TRACE(testing::PrintToString(input));
    const auto codec = nal::CodecTag::h264();
    const std::string converted = nal::convertAnnexBToLengthPrefixed(nal::bytes(input), codec, true);
    (void)nal::isKeyframe(nal::bytes(converted), codec);
    (void)nal::isKeyframe(nal::bytes(input), codec);
    (void)nal::extractParameterSets(nal::bytes(input), codec);
    (void)nal::extractParameterSets(nal::bytes(input), nal::CodecTag::hevc());
  }
  // A single start code followed by one byte is one unit of one byte.
  EXPECT_EQ(nal::convertAnnexBToLengthPrefixed(nal::bytes(raw({0, 0, 1, 0x65})), nal::CodecTag::h264(), true),
            lengthPrefixed({raw({0x65})}));
  // Data without start codes converts to nothing.
  EXPECT_EQ(nal::convertAnnexBToLengthPrefixed(nal::bytes(kIdr), nal::CodecTag::h264(), true), "");
}

TEST(NalUnits, LengthPrefixedUnitStillYieldsParameterSets) {
  const std::string data = lengthPrefixed({kSps, kPps, kIdr});
  const nal::ParameterSets sets = nal::extractParameterSets(nal::bytes(data), nal::CodecTag::h264());
  EXPECT_EQ(sets.sps, kSps);
  EXPECT_EQ(sets.pps, kPps);
  // Annex-B data with only some of the sets keeps them whole (its start code is no length).
  const nal::ParameterSets partial = nal::extractParameterSets(nal::bytes(kStart4 + kSps), nal::CodecTag::h264());
  // Read as a length, 00 00 00 01 would announce a one-byte unit and cut the SPS down to 0x67.
  EXPECT_EQ(partial.sps, kSps);
  EXPECT_FALSE(partial.pps);
}

TEST(NalUnits, HevcKeyframeTypesAndParameterSets) {
  // HEVC keeps the type in bits 1 to 6 of the first byte, hence the shift: type 19 becomes 0x26.
  auto hevcUnit = [](int type) { return raw({type << 1, 0x01, 0xAF}); };
  struct Case {
    int type;
    bool keyframe;
  };
  // Types 19 to 21 (IDR and CRA) count as keyframes, while 16 to 18 (BLA) do not, although the
  // standard makes them random access points too.
  for (const Case& c : std::vector<Case>{{19, true}, {20, true}, {21, true}, {16, false}, {17, false}, {18, false},
                                         {1, false}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(nal::isKeyframe(nal::bytes(lengthPrefixed({hevcUnit(c.type)})), nal::CodecTag::hevc()), c.keyframe);
  }
  // Types 32, 33 and 34 are the VPS, SPS and PPS; stripping must leave the type 19 picture alone.
  const std::string au =
      kStart4 + hevcUnit(32) + kStart4 + hevcUnit(33) + kStart4 + hevcUnit(34) + kStart4 + hevcUnit(19);
  const nal::ParameterSets sets = nal::extractParameterSets(nal::bytes(au), nal::CodecTag::hevc());
  EXPECT_EQ(sets.vps, hevcUnit(32));
  EXPECT_EQ(sets.sps, hevcUnit(33));
  EXPECT_EQ(sets.pps, hevcUnit(34));
  EXPECT_EQ(nal::convertAnnexBToLengthPrefixed(nal::bytes(au), nal::CodecTag::hevc(), true),
            lengthPrefixed({hevcUnit(19)}));
  // An access unit missing its VPS leaves it absent.
  const std::string noVps = kStart4 + hevcUnit(33) + kStart4 + hevcUnit(34);
  EXPECT_FALSE(nal::extractParameterSets(nal::bytes(noVps), nal::CodecTag::hevc()).vps);
}

}  // namespace
}  // namespace marquelle
