/*
 * Resolves each location's folder once, at construction, and answers later questions by comparing
 * path components. The order of the locations decides between overlapping ones, and their indexes
 * are used unchecked, so they must be below size().
 */
#include "config/LocationListing.h"

#include <algorithm>

#include "config/PathResolution.h"

namespace marquelle::paths {
namespace {

// The size test comes first so that std::equal never reads past the end of `parts`.
bool startsWith(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

}  // namespace

LocationListing::LocationListing(const std::vector<std::string>& folders) {
  folders_.reserve(folders.size());
  for (const std::string& folder : folders) {
    const std::optional<std::string> resolvedFolder = resolved(folder);
    // An unresolvable folder still takes a slot, which keeps indexes equal to those of the input.
    folders_.push_back(resolvedFolder ? std::optional(components(*resolvedFolder)) : std::nullopt);
  }
}

bool LocationListing::holds(std::size_t outer, std::size_t inner) const {
  return folders_[outer] && folders_[inner] && startsWith(*folders_[inner], *folders_[outer]);
}

std::vector<std::string> LocationListing::between(std::size_t outer, std::size_t inner) const {
  if (!holds(outer, inner)) return {};
  // With "/a" outside and "/a/b/c" inside this gives "b" and "c"; for two locations of one folder
  // it is empty.
  return {folders_[inner]->begin() + static_cast<std::ptrdiff_t>(folders_[outer]->size()), folders_[inner]->end()};
}

// With "/a" before "/a/b", the file "/a/b/c" belongs to "/a"; in the opposite order it belongs to
// "/a/b".
std::optional<std::size_t> LocationListing::firstHolder(const std::vector<std::string>& parts) const {
  for (std::size_t location = 0; location < folders_.size(); ++location) {
    if (folders_[location] && startsWith(parts, *folders_[location])) return location;
  }
  return std::nullopt;
}

std::optional<LocationListing::Place> LocationListing::place(std::string_view path) const {
  const std::optional<std::string> file = resolved(path);
  if (!file) return std::nullopt;
  std::vector<std::string> parts = components(*file);
  const std::optional<std::size_t> location = firstHolder(parts);
  if (!location) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(folders_[*location]->size()));
  return Place{*location, std::move(parts)};
}

std::size_t LocationListing::listingOf(std::size_t location) const {
  if (!folders_[location]) return location;
  // A resolved folder holds itself, so the search ends at `location` at the latest.
  return firstHolder(*folders_[location]).value_or(location);
}

}  // namespace marquelle::paths
