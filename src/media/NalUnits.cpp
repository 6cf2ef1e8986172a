/*
 * Cuts encoded H.264 and HEVC access units into NAL units and reads each unit's type from its
 * first byte. Annex-B input becomes a list of offset-and-size ranges, on which both the conversion
 * and the parameter-set search work; keyframe detection takes length-prefixed data instead, the
 * form the conversion gives. The ranges point into the caller's buffer, while converted units and
 * parameter sets are copied out. No state is kept between calls.
 */
#include "media/NalUnits.h"

namespace marquelle::nal {
namespace {

constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH264Idr = 5;
constexpr int kHevcVps = 32;
constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcIdrWRadl = 19;
constexpr int kHevcIdrNLp = 20;
constexpr int kHevcCra = 21;

// A codec that is not H.264 is tested against the HEVC numbers, an unspecified one too; the
// conversion therefore asks isUsable() first.
bool isParameterSet(int type, CodecTag codec) {
  if (codec.isH264()) return type == kH264Sps || type == kH264Pps;
  return type == kHevcVps || type == kHevcSps || type == kHevcPps;
}

// Records a parameter-set unit into `sets`; answers true once all the codec needs are found.
bool record(std::span<const std::uint8_t> unit, CodecTag codec, ParameterSets& sets) {
  if (unit.empty()) return false;
  const int type = unitType(unit[0], codec);
  std::string text(reinterpret_cast<const char*>(unit.data()), unit.size());
  if (codec.isH264()) {
    // A later unit of a type replaces the earlier one only until the sets are complete, for the
    // caller stops there: SPS, SPS, PPS, SPS keeps the second SPS.
    if (type == kH264Sps) sets.sps = std::move(text);
    if (type == kH264Pps) sets.pps = std::move(text);
    return sets.sps && sets.pps;
  }
  if (type == kHevcVps) sets.vps = std::move(text);
  if (type == kHevcSps) sets.sps = std::move(text);
  if (type == kHevcPps) sets.pps = std::move(text);
  return sets.vps && sets.sps && sets.pps;
}

bool complete(const ParameterSets& sets, CodecTag codec) {
  return codec.isH264() ? (sets.sps && sets.pps) : (sets.vps && sets.sps && sets.pps);
}

// Checks no bounds: four bytes must remain at `offset`, which the loop in walkLengthPrefixed
// ensures.
std::uint32_t readBigEndian32(std::span<const std::uint8_t> data, std::size_t offset) {
  return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
         (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
}

// Units of a 4-byte length-prefixed buffer; stops at a zero length or a unit past the end.
template <typename Visit>
void walkLengthPrefixed(std::span<const std::uint8_t> data, Visit&& visit) {
  std::size_t offset = 0;
  while (data.size() - offset >= 4) {
    const std::uint32_t length = readBigEndian32(data, offset);
    // Subtracting from what remains cannot wrap, since the loop has just found at least 4 bytes.
    // In a 10-byte buffer a first length of 7 ends the walk, as only 6 bytes follow the prefix.
    if (length == 0 || length > data.size() - offset - 4) return;
    if (!visit(data.subspan(offset + 4, length))) return;
    offset += 4 + std::size_t{length};
  }
}

}  // namespace

// For H.264, 0x67 gives 7 (SPS); for HEVC, 0x40 gives 32 (VPS).
int unitType(std::uint8_t headerByte, CodecTag codec) {
  if (codec.isH264()) return headerByte & 0x1F;
  return (headerByte >> 1) & 0x3F;
}

std::vector<UnitRange> splitAnnexB(std::span<const std::uint8_t> data) {
  std::vector<UnitRange> units;
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t codeLength = 0;
    if (i + 3 < n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      codeLength = 4;
    } else if (i + 2 < n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      codeLength = 3;
    }
    if (codeLength == 0) {
      ++i;
      continue;
    }
    const std::size_t start = i + codeLength;
    if (start >= n) break;
    std::size_t end = n;
    // In 00 00 01 67 42 00 00 00 01 68 the first unit starts at 3 and ends at 5, where the next
    // start code begins; the second is the one byte at 9.
    for (std::size_t p = start; p + 3 < n; ++p) {
      if (data[p] == 0 && data[p + 1] == 0 && (data[p + 2] == 1 || (data[p + 2] == 0 && data[p + 3] == 1))) {
        end = p;
        break;
      }
    }
    // Set before the trim below, so the scan resumes right at the start code just found.
    i = end;
    // Zero bytes before the next start code are Annex-B padding (trailing_zero_8bits), never
    // NAL payload: a NAL unit cannot end in 0x00.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.push_back({start, end - start});
  }
  return units;
}

ParameterSets extractParameterSets(std::span<const std::uint8_t> data, CodecTag codec) {
  ParameterSets sets;
  const std::vector<UnitRange> units = splitAnnexB(data);
  for (const UnitRange& unit : units) {
    if (record(data.subspan(unit.offset, unit.size), codec, sets)) return sets;
  }
  // Only data without start codes is read as length-prefixed: a four-byte start code reads as a
  // length of 1, and would replace the sets just found with their one-byte headers.
  if (units.empty() && !complete(sets, codec)) {
    // The walk goes on while the visitor answers true, but record() answers true when it is done,
    // hence the negation.
    walkLengthPrefixed(data, [&](std::span<const std::uint8_t> unit) { return !record(unit, codec, sets); });
  }
  return sets;
}

std::string convertAnnexBToLengthPrefixed(std::span<const std::uint8_t> data, CodecTag codec,
                                          bool stripParameterSets) {
  std::string out;
  // A 3-byte start code becomes a 4-byte prefix, so the output can outgrow the input by a byte per
  // unit.
  out.reserve(data.size() + 16);
  for (const UnitRange& unit : splitAnnexB(data)) {
    if (stripParameterSets && codec.isUsable() && isParameterSet(unitType(data[unit.offset], codec), codec)) {
      continue;
    }
    const auto length = static_cast<std::uint32_t>(unit.size);
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(reinterpret_cast<const char*>(data.data() + unit.offset), unit.size);
  }
  return out;
}

bool isKeyframe(std::span<const std::uint8_t> lengthPrefixed, CodecTag codec) {
  if (!codec.isUsable()) return false;
  bool keyframe = false;
  // The first random-access picture ends the walk; a malformed length after it changes nothing.
  walkLengthPrefixed(lengthPrefixed, [&](std::span<const std::uint8_t> unit) {
    const int type = unitType(unit[0], codec);
    if (codec.isH264() ? type == kH264Idr : (type == kHevcIdrWRadl || type == kHevcIdrNLp || type == kHevcCra)) {
      keyframe = true;
      return false;
    }
    return true;
  });
  return keyframe;
}

}  // namespace marquelle::nal
