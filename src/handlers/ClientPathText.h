#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ClientText.h"

namespace marquelle {

class VirtualPathMapper;

// The virtual path (the bytes the library stores and the mapper resolves) that a path from a
// client names, read from its wire form (protocol/WirePaths.h); none when it names no file: it is
// no path's wire form, or it holds a NUL, which no file name can. Answers and logs keep the
// client's own text; the library and the mapper get this.
std::optional<std::string> clientVirtualPath(std::string_view clientPath);
// The file or folder inside a location that a client's path names (VirtualPathMapper's
// virtualToAbsolute of its virtual path), or none. Touches the disk.
std::optional<std::string> resolveClientPath(const VirtualPathMapper& mapper, std::string_view clientPath);

// Clients know files only by their virtual paths: a text they receive (an error from the media
// layer, say) names a file by the virtual path it was resolved from (cut as answerClientText
// cuts it), never by where it lies on this server. Replaces every occurrence of `absolutePath`,
// and of its file URI, in `text`.
std::string withVirtualPath(std::string text, const std::string& absolutePath, const std::string& virtualPath);

}  // namespace marquelle
