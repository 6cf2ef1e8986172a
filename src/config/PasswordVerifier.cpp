/*
 * Turns a password into a salted text that can be stored, and later checks a password against such
 * a text. make() and matches() share derive(), so both normalise and hash in the same way, and the
 * scheme, iteration count and salt needed to repeat the derivation travel inside the text itself.
 */
#include "config/PasswordVerifier.h"

#include "platform/Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/Base64.h"
#include "platform/Random.h"

namespace marquelle::passwordVerifier {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
// Both the length derived and the length matches() demands, so changing it makes every stored
// verifier stop matching.
constexpr std::size_t kHashSize = 32;
// A verifier someone wrote by hand with an absurd count must not stall a login for minutes.
constexpr std::uint32_t kMaximumIterations = 10'000'000;

std::optional<std::vector<std::uint8_t>> derive(std::string_view clearPassword, const std::vector<std::uint8_t>& salt,
                                                std::uint32_t iterations) {
  // Canonically equivalent passwords are the same password: "é" typed as one code point on one
  // device and as "e" plus a combining accent on another must both log in.
  const std::string password = text::nfc(clearPassword);
  std::vector<std::uint8_t> hash(kHashSize);
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                   static_cast<int>(hash.size()), hash.data());
  if (ok != 1) {
    return std::nullopt;
  }
  return hash;
}

// Empty fields are kept: "a$$b" gives "a", "" and "b". The views point into the given text, which
// must outlive them.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('$', start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return fields;
    }
    start = end + 1;
  }
}

}  // namespace

std::string make(std::string_view password, std::uint32_t iterations) {
  // matches() rejects counts below the minimum, so a verifier made with one could not be used to
  // log in.
  if (iterations < kMinimumIterations) {
    throw std::invalid_argument("too few key-derivation iterations");
  }
  // A fresh salt on each call gives the same password a different verifier every time.
  const auto salt = secureRandomBytes(kSaltSize);
  const auto hash = derive(password, salt, iterations);
  if (!hash) {
    throw std::runtime_error("PBKDF2 key derivation failed");
  }
  return fmt::format("{}${}${}${}", kScheme, iterations, base64Encode(salt), base64Encode(*hash));
}

bool matches(std::string_view verifier, std::string_view password) {
  const auto fields = splitFields(verifier);
  if (fields.size() != 4 || fields[0] != kScheme) {
    return false;
  }
  std::uint32_t iterations = 0;
  const auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), iterations);
  // from_chars stops at the first character that is not a digit, so "100000x" parses without an
  // error; only the end check rejects it.
  if (error != std::errc() || end != fields[1].data() + fields[1].size() || iterations < kMinimumIterations ||
      iterations > kMaximumIterations) {
    return false;
  }
  const auto salt = base64Decode(fields[2]);
  const auto expected = base64Decode(fields[3]);
  // The comparison below reads kHashSize bytes from both buffers, so a shorter stored hash must be
  // turned away here.
  if (!salt || salt->empty() || !expected || expected->size() != kHashSize) {
    return false;
  }
  // Uses the count stored in the verifier, so verifiers made with different counts keep working
  // side by side.
  const auto actual = derive(password, *salt, iterations);
  return actual && CRYPTO_memcmp(actual->data(), expected->data(), kHashSize) == 0;
}

}  // namespace marquelle::passwordVerifier
