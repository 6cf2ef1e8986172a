/*
 * Points the process's environment variables at a throwaway folder and installs a UserDefaults
 * stored inside it. The constructor notes each earlier value in saved_ before overwriting it, and
 * the destructor replays that map and then deletes the folder. Both change the environment under
 * the environmentUse() lock.
 */
#include "support/TempHome.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/EnvironmentUse.h"
#include "platform/UserDefaults.h"

namespace marquelle::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marquelle-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real folder's path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = pattern;
  // Not while work of an earlier test reads the environment on a thread of its own.
  const std::unique_lock environment(environmentUse());
  const std::map<std::string, std::filesystem::path> variables{
      {"HOME", root_},
      {"XDG_DATA_HOME", dataHome()},
      {"XDG_CACHE_HOME", cacheHome()},
      {"XDG_CONFIG_HOME", configHome()},
      {"TMPDIR", tmpDir()},
      {"XDG_RUNTIME_DIR", root_ / "run"},
  };
  for (const auto& [name, value] : variables) {
    const char* previous = std::getenv(name.c_str());
    // Copied, because setenv may invalidate getenv's pointer; nullopt marks a variable that was
    // unset, which the destructor must unset again.
    saved_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
    std::filesystem::create_directories(value);
    std::filesystem::permissions(value, std::filesystem::perms::owner_all);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  defaults_ = std::make_shared<UserDefaults>(configHome() / "Marquelle" / "defaults.json");
  UserDefaults::setStandard(defaults_);
}

TempHome::~TempHome() {
  UserDefaults::setStandard(nullptr);
  std::unique_lock environment(environmentUse());
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  environment.unlock();
  // The error code keeps a failed deletion from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace marquelle::testing
