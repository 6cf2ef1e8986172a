#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marquelle {

// Most bytes of a client's text (a path) that an answer's error text repeats; the answer's own
// `path` field carries the path whole.
inline constexpr std::size_t kMaxAnsweredClientText = 1024;

// Client text to repeat in an answer's text: cut to `limit` bytes, never inside a UTF-8
// sequence, and then marked as cut with the length it had.
std::string answerClientText(std::string_view text, std::size_t limit = kMaxAnsweredClientText);

// Clients know files only by their virtual paths: a text they receive (an error from the media
// layer, say) names a file by the virtual path it was resolved from (cut as answerClientText
// cuts it), never by where it lies on this server. Replaces every occurrence of `absolutePath`,
// and of its file URI, in `text`.
std::string withVirtualPath(std::string text, const std::string& absolutePath, const std::string& virtualPath);

}  // namespace marquelle
