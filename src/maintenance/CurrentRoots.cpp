/*
 * Keeps the root names found at construction; holds looks up a path's root among them, so a path
 * with no root is never held.
 */
#include "maintenance/CurrentRoots.h"

#include "config/VirtualPathMapper.h"
#include "maintenance/LibraryCleaner.h"

namespace marquelle {

CurrentRoots::CurrentRoots(const VirtualPathMapper& mapper) {
  for (const auto& root : mapper.virtualRoots()) names_.insert(root.name);
}

bool CurrentRoots::holds(std::string_view virtualPath) const {
  const auto root = LibraryCleaner::extractVirtualRoot(virtualPath);
  return root && names_.contains(*root);
}

}  // namespace marquelle
