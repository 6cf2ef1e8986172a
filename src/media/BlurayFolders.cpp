/*
 * Recognises a copied disc by its layout and adds up the bytes below a folder. The two functions
 * are independent and share no state. Both use the error_code forms of the filesystem calls, so a
 * missing or unreadable path becomes false, 0 or a skipped entry.
 */
#include "media/BlurayFolders.h"

#include <system_error>

namespace marquelle {

namespace fs = std::filesystem;

bool isBlurayFolder(const fs::path& folder) {
  std::error_code error;
  const fs::path bdmv = folder / "BDMV";
  if (!fs::exists(bdmv / "index.bdmv", error) || error) {
    return false;
  }
  return fs::is_directory(bdmv / "STREAM", error) && !error;
}

std::int64_t calculateDirectorySize(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) {
    return 0;
  }
  std::int64_t total = 0;
  const fs::recursive_directory_iterator end;
  while (it != end) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code entryError;
    // Looks at the link itself, so a link to a file is neither regular nor a directory here and
    // adds nothing.
    const fs::file_status status = entry.symlink_status(entryError);
    if (!name.empty() && name.front() == '.') {
      // Hidden files are not counted and hidden folders are not entered.
      if (!entryError && fs::is_directory(status)) {
        // Must come before increment, which would otherwise step into the folder.
        it.disable_recursion_pending();
      }
    } else if (!entryError && fs::is_regular_file(status)) {
      const std::uintmax_t size = entry.file_size(entryError);
      if (!entryError) {
        total += static_cast<std::int64_t>(size);
      }
    }
    it.increment(error);
    if (error) {
      // A folder that vanished or cannot be read mid-walk ends only that branch.
      error.clear();
    }
  }
  return total;
}

}  // namespace marquelle
