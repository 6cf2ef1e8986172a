#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marquelle {

// Virtual roots whose names change: (old root name, new root name).
using VirtualRootRenames = std::vector<std::pair<std::string, std::string>>;

// `path` with its root renamed, when it belongs to one of the renamed roots: "/<old>" itself, a
// path below "/<old>/", or the root's own disc ("/<old>#bdmv", "/<old>#bdmv:title<n>"); absent
// for every other path (a root whose name merely starts with the old one's included).
std::optional<std::string> pathUnderRenamedRoot(std::string_view path, const VirtualRootRenames& renames);

}  // namespace marquelle
