#pragma once

#include <filesystem>
#include <string>

namespace marquelle {

// The one private folder HLS sessions write into and the HLS file server reads from:
// $XDG_RUNTIME_DIR/marquelle-hls when that variable names an existing absolute folder, else
// <temporary folder>/marquelle-hls-<uid>. Created 0700; before every use it is checked with
// lstat to be a real folder (not a link) owned by this user with no access for others, so another
// local user cannot plant or read the segments. Throws std::runtime_error when it is not ours.
//
// Concurrency: no state; safe from any thread.
class HLSOutputRoot {
 public:
  // Where the root lies (nothing is created).
  static std::filesystem::path location();
  // Makes sure the root exists and is ours; returns it.
  static std::filesystem::path ensure();
  // Removes every session folder left in the root (start-up): sessions never outlive a process.
  static void clear();
  // The folder of one session below the root.
  static std::filesystem::path sessionFolder(const std::string& sessionID);
};

}  // namespace marquelle
