#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquelle {

// Bytes from OpenSSL's CSPRNG. Throws std::runtime_error if the generator fails (it never returns
// predictable bytes).
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

// A random (version 4) UUID as upper-case text, e.g. "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
// Identifiers that grant access are made with this.
std::string makeUuidString();

// The upper-case form of a UUID text in 8-4-4-4-12 hexadecimal form (either case accepted);
// absent for any other text.
std::optional<std::string> canonicalUuid(std::string_view text);

}  // namespace marquelle
