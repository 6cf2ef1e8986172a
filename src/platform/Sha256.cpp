/*
 * Hashes bytes through OpenSSL's EVP interface and writes bytes as hex; the hex digest is the two
 * combined.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace marquelle {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Both the return code and the length must be right, so a failed digest throws instead of
  // returning the zeroed array.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

std::string hexString(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives 'a', then 'f'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hexString(digest.data(), digest.size());
}

}  // namespace marquelle
