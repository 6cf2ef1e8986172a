#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace marquelle {
class UserDefaults;
}

namespace marquelle::testing {

// A private home for one test: a fresh folder with its own XDG data, cache and config folders and
// TMPDIR, set in the environment for the test's lifetime, and a fresh process-wide UserDefaults
// that lives inside it. The previous environment and defaults come back when it is destroyed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path cacheHome() const { return root_ / "cache"; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path tmpDir() const { return root_ / "tmp"; }
  std::shared_ptr<UserDefaults> defaults() const { return defaults_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace marquelle::testing
