#pragma once

#include <string>

namespace marquelle {

// Clients know files only by their virtual paths: a text they receive (an error from the media
// layer, say) names a file by the virtual path it was resolved from, never by where it lies on
// this server. Replaces every occurrence of `absolutePath`, and of its file URI, in `text`.
std::string withVirtualPath(std::string text, const std::string& absolutePath, const std::string& virtualPath);

}  // namespace marquelle
