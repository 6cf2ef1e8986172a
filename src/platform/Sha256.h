#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marquelle {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal digest of `bytes`.
std::string sha256Hex(std::string_view bytes);
// Lower-case hexadecimal text of any bytes.
std::string hexString(const std::uint8_t* bytes, std::size_t size);

}  // namespace marquelle
