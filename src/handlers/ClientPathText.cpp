#include "handlers/ClientPathText.h"

#include <glib.h>

#include "config/VirtualPathMapper.h"
#include "protocol/WirePaths.h"

namespace marquelle {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<std::string> clientVirtualPath(std::string_view clientPath) {
  // Escapes never make a NUL, so one here was sent as it is: it would cut the path short at the
  // file system and name another file.
  if (clientPath.find('\0') != std::string_view::npos) return std::nullopt;
  return virtualPathFromWire(clientPath);
}

std::optional<std::string> resolveClientPath(const VirtualPathMapper& mapper, std::string_view clientPath) {
  const std::optional<std::string> virtualPath = clientVirtualPath(clientPath);
  if (!virtualPath) return std::nullopt;
  return mapper.virtualToAbsolute(*virtualPath);
}

std::string withVirtualPath(std::string text, const std::string& absolutePath, const std::string& virtualPath) {
  if (absolutePath.empty()) return text;
  const std::string named = answerClientText(virtualPath);
  // The media layer may name the file by its URI as well as by its path.
  if (gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr)) {
    text = replaceAll(std::move(text), uri, named);
    g_free(uri);
  }
  return replaceAll(std::move(text), absolutePath, named);
}

}  // namespace marquelle
