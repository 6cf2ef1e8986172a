#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marquelle {

// Virtual paths whose start changes, in order: (old prefix, new prefix) without the leading "/", each
// a root's name ("Movies") or a root with folders below it ("Home/Bulk").
using VirtualRootRenames = std::vector<std::pair<std::string, std::string>>;

// `path` with its start renamed by the first pair it belongs to: "/<old>" itself, a path below
// "/<old>/", or that folder's own disc ("/<old>#bdmv", "/<old>#bdmv:title<n>"); absent for every
// other path (a root or folder whose name merely starts with the old one's included).
std::optional<std::string> pathUnderRenamedRoot(std::string_view path, const VirtualRootRenames& renames);

}  // namespace marquelle
