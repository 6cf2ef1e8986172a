#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a virtual path travels on the wire. A virtual path is bytes, as the file system names
// files: a name from an old archive may hold bytes that are not UTF-8 ("Caf\xE9.mp4" in Latin-1).
// The schema's strings are UTF-8, so such a byte is written as one character of the range
// U+EF80..U+EFFF, the byte's value plus U+EF00 (0xE9 becomes U+EFE9), and read back the same way.
//
// The escape is reversible and never collides with a real name: a name that holds a character of
// that range itself (valid UTF-8, from the Private Use Area) has each byte of that character
// escaped too, so every virtual path has exactly one wire form and every accepted wire form
// exactly one virtual path. Escapes stand only for bytes 0x80..0xFF, so they can never make a
// "/", a NUL or a "." (nor a ".." segment): the segments a client writes are the segments the
// mapper checks. A path that is valid UTF-8 without characters of the range (nearly every path)
// is its own wire form.
namespace marquelle {

inline constexpr char32_t kFirstWireByteEscape = 0xEF80;  // stands for the byte 0x80
inline constexpr char32_t kLastWireByteEscape = 0xEFFF;   // stands for the byte 0xFF

// The wire form of a virtual path (or of one name): always valid UTF-8.
std::string wirePath(std::string_view virtualPath);

// The virtual path a client's wire path names; none when the text is not the wire form of any
// path: not valid UTF-8, or escapes that spell valid UTF-8 (that name's wire form is its plain
// text, so "Caf\uEFC3\uEFA9" is refused rather than taken as a second name for "Café").
std::optional<std::string> virtualPathFromWire(std::string_view wire);

}  // namespace marquelle
