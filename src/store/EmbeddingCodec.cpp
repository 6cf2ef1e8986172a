/*
 * Turns vectors of doubles into bytes and back by shifting each element's 64-bit pattern, so the
 * stored form is the same whatever the host's byte order.
 */
#include "store/EmbeddingCodec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace marquelle {

namespace {
constexpr std::size_t kElementBytes = sizeof(double);
static_assert(kElementBytes == 8 && std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754 binary64");
}  // namespace

std::vector<std::uint8_t> encodeEmbedding(const std::vector<double>& vector) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * kElementBytes);
  for (const double element : vector) {
    const auto bits = std::bit_cast<std::uint64_t>(element);
    // Lowest byte first: 1.0 has the bits 0x3FF0000000000000 and becomes six zero bytes, then F0,
    // then 3F.
    for (std::size_t i = 0; i < kElementBytes; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

std::vector<double> decodeEmbedding(const std::vector<std::uint8_t>& bytes) {
  std::vector<double> vector;
  // Rounding down keeps every index below in range: 20 bytes give 2 elements.
  const std::size_t count = bytes.size() / kElementBytes;
  vector.reserve(count);
  for (std::size_t element = 0; element < count; ++element) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kElementBytes; ++i) {
      // Widening must precede the shift, as a promoted byte is too narrow for shifts up to 56.
      bits |= static_cast<std::uint64_t>(bytes[element * kElementBytes + i]) << (8 * i);
    }
    vector.push_back(std::bit_cast<double>(bits));
  }
  return vector;
}

}  // namespace marquelle
