#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace marquelle::testing {

// Builds small folder trees for a test below `root`.
struct FolderTree {
  std::filesystem::path root;

  std::string folder(const std::string& relative) const {
    std::filesystem::create_directories(root / relative);
    return (root / relative).string();
  }
  std::string file(const std::string& relative) const {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << "x";
    return (root / relative).string();
  }
  // A symbolic link at `relative` pointing to `target` (absolute or relative, need not exist).
  std::string link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories((root / relative).parent_path());
    std::filesystem::create_symlink(target, root / relative);
    return (root / relative).string();
  }
  std::string path(const std::string& relative) const { return (root / relative).string(); }
};

}  // namespace marquelle::testing
