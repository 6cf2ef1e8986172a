#pragma once

#include <string>
#include <string_view>

// Paths in the server's own JSON files (state and schedules). JSON texts are UTF-8, but a Linux
// path is bytes: a path that is not valid UTF-8 is written as "hex:" followed by its bytes in
// lower-case hex, and read back from that form. No path these files hold starts with "hex:"
// (they start with "/", "__photos__" or "unresolved:"), so every other text is a path as it stands.
namespace marquelle::path_text {

std::string toJsonText(std::string_view path);
// Only what toJsonText wrote is decoded; any other text is the path itself.
std::string fromJsonText(std::string_view text);

}  // namespace marquelle::path_text
