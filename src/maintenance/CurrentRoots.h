#pragma once

#include <set>
#include <string>
#include <string_view>

namespace marquelle {

class VirtualPathMapper;

// The root names of the locations as they are now, read once for a clean-up scan or a validation
// run: a record whose root is none of them was left by a location that has been removed, and only
// the clean-up deals with it (it offers to remove it); nothing plays or validates it meanwhile.
class CurrentRoots {
 public:
  explicit CurrentRoots(const VirtualPathMapper& mapper);

  // Whether the record at `virtualPath` (a disc's by its folder) lies under a current location.
  bool holds(std::string_view virtualPath) const;
  const std::set<std::string>& names() const { return names_; }

 private:
  std::set<std::string> names_;
};

}  // namespace marquelle
