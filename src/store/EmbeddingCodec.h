#pragma once

#include <cstdint>
#include <vector>

namespace marquelle {

// The stored form of an embedding vector: each element an IEEE 754 double of 8 bytes in
// little-endian order, nothing else (n elements make 8 × n bytes; none make a zero-length BLOB).
std::vector<std::uint8_t> encodeEmbedding(const std::vector<double>& vector);
// floor(size / 8) elements from the start; trailing bytes are ignored.
std::vector<double> decodeEmbedding(const std::vector<std::uint8_t>& bytes);

}  // namespace marquelle
