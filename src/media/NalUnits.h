#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Byte-level handling of encoded H.264 and HEVC access units: finding NAL units behind Annex-B
// start codes, taking out the parameter sets, rewriting a unit list with 4-byte big-endian
// length prefixes and telling key frames from delta frames. Every function is total: short,
// empty or malformed input gives an empty or partial answer, never a read out of bounds.
namespace marquelle::nal {

// The output codec as carried on the wire (VideoCodec numbers), with `known` false for a number
// the enumeration does not name.
struct CodecTag {
  int value = 0;  // 0 unspecified, 1 H.264, 2 HEVC
  bool known = true;

  static CodecTag h264() { return {1, true}; }
  static CodecTag hevc() { return {2, true}; }
  bool isH264() const { return known && value == 1; }
  bool isUsable() const { return known && value != 0; }
};

struct ParameterSets {
  std::optional<std::string> vps;
  std::optional<std::string> sps;
  std::optional<std::string> pps;
};

// A NAL unit's position inside a buffer (without start code or length prefix).
struct UnitRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The NAL units behind Annex-B start codes (00 00 01 or 00 00 00 01), in order.
std::vector<UnitRange> splitAnnexB(std::span<const std::uint8_t> data);

// The unit type of a NAL unit's first byte for that codec (H.264: low 5 bits; others: bits 1-6).
int unitType(std::uint8_t headerByte, CodecTag codec);

// Parameter sets of the access unit: Annex-B units first, then, for what is still missing, the
// data read as 4-byte length-prefixed units. H.264 needs SPS and PPS; any other codec VPS, SPS
// and PPS. A repeated type keeps the later unit.
ParameterSets extractParameterSets(std::span<const std::uint8_t> data, CodecTag codec);

// Annex-B access unit -> units each behind a 4-byte big-endian length. With `stripParameterSets`
// and a usable codec, parameter-set units are left out. Data without start codes gives nothing.
std::string convertAnnexBToLengthPrefixed(std::span<const std::uint8_t> data, CodecTag codec,
                                          bool stripParameterSets);

// true when any unit of the length-prefixed access unit is a random-access picture (H.264 IDR;
// otherwise IDR_W_RADL, IDR_N_LP or CRA) and the codec is usable.
bool isKeyframe(std::span<const std::uint8_t> lengthPrefixed, CodecTag codec);

inline std::span<const std::uint8_t> bytes(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace marquelle::nal
