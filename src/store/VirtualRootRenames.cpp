/*
 * Rewrites the leading root of a virtual path by the first pair in the list that fits.
 */
#include "store/VirtualRootRenames.h"

namespace marquelle {

std::optional<std::string> pathUnderRenamedRoot(std::string_view path, const VirtualRootRenames& renames) {
  for (const auto& [from, to] : renames) {
    const std::string root = "/" + from;
    if (!path.starts_with(root)) continue;
    const std::string_view rest = path.substr(root.size());
    // With "Movies" renamed to "Films", "/Movies/a" becomes "/Films/a", while "/Movies2" leaves
    // "2" and falls through to the next pair.
    const bool belongs = rest.empty() || rest.front() == '/' || rest == "#bdmv" || rest.starts_with("#bdmv:");
    if (belongs) return "/" + to + std::string(rest);
  }
  return std::nullopt;
}

}  // namespace marquelle
