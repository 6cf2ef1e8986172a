#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Path rules shared by the locations, the excluded folders and the virtual path mapper. Paths are
// byte strings, as the file system sees them: two names that only differ in Unicode normalisation
// are two different folders on Linux, so components are compared byte for byte.
namespace marquelle::paths {

// The path with "." and ".." segments and repeated or trailing "/" removed ("/a/./b/../c/" ->
// "/a/c"); ".." above the root stays at the root. A relative path stays relative.
std::string standardized(std::string_view path);

// The last component of the path ("/a/Movies/" -> "Movies"); "/" for the root.
std::string lastComponent(std::string_view path);

// The path's components after the root ("/a/b" -> {"a", "b"}).
std::vector<std::string> components(std::string_view path);

// Standardises the path (made absolute against the working folder first), then resolves every
// symbolic link in it, dangling links included, component by component, so the result names
// what opening the path would reach. Components that do not exist are kept as they are. Absent
// when the links loop (more than 40 in one path) or a link cannot be read.
std::optional<std::string> resolved(std::string_view path);

// True when `candidate` lies in `folder` (or is the folder), both resolved as above and compared
// component by component: "/a/Movies2/x" is not in "/a/Movies".
bool isContained(std::string_view candidate, std::string_view folder);

// The resolved `child`'s components after the resolved `base`'s, joined with "/"; empty when the
// two are the same folder; absent when the child is not in the base.
std::optional<std::string> relativePath(std::string_view base, std::string_view child);

}  // namespace marquelle::paths
