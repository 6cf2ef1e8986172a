#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marquelle::passwordVerifier {

// A password verifier as kept in the key store: "pbkdf2-sha256$<iterations>$<salt>$<hash>", salt
// and hash in base64. Salt is 16 bytes from the CSPRNG, the hash 32 bytes of PBKDF2-HMAC-SHA256.

inline constexpr std::uint32_t kMinimumIterations = 100'000;

// Throws std::runtime_error when the key derivation or the random source fails.
std::string make(std::string_view password, std::uint32_t iterations);

// Constant-time comparison of the derived hash. A malformed verifier, or one with fewer than
// kMinimumIterations iterations, matches nothing.
bool matches(std::string_view verifier, std::string_view password);

}  // namespace marquelle::passwordVerifier
