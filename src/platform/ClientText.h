#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marquelle {

// Most bytes of a client's text (a path, a session id) that an answer's error text repeats.
inline constexpr std::size_t kMaxAnsweredClientText = 1024;

// Client text to repeat in an answer's text: cut to `limit` bytes, never inside a UTF-8
// sequence, and then marked as cut with the length it had.
std::string answerClientText(std::string_view text, std::size_t limit = kMaxAnsweredClientText);

}  // namespace marquelle
