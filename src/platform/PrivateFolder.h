#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marquelle {

// Why a folder cannot serve as a private folder. what() names the folder (for the log); reason()
// does not, for texts that leave this machine.
class PrivateFolderError : public std::runtime_error {
 public:
  PrivateFolderError(const std::string& withPath, std::string reason)
      : std::runtime_error(withPath), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Makes sure `folder` is a folder only this user can enter: created 0700 when missing, then
// checked with lstat to be a real folder (not a link) owned by this user with no access for
// others, so another local user can neither plant nor read what lies in it. `name` says what the
// folder is for in the texts ("HLS folder"). Throws PrivateFolderError.
void ensurePrivateFolder(const std::filesystem::path& folder, std::string_view name);

}  // namespace marquelle
