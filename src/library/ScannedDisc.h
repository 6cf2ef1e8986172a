#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/BlurayDiscReader.h"

namespace marquelle {

// What the scanner reads of one open Blu-ray disc folder: its titles and the disc library's main
// title. The disc is closed when the object goes away.
class ScannedDisc {
 public:
  virtual ~ScannedDisc() = default;
  // Titles of at least `minTitleLengthSeconds`, duplicates left out, in the disc library's order.
  virtual std::vector<BlurayTitleInfo> titles(std::uint32_t minTitleLengthSeconds) = 0;
  // The main title's index in the list of the last titles() call; negative when unknown.
  virtual std::int32_t mainTitle() = 0;
};

// Opens disc folders for a scan; nullptr when the folder cannot be opened.
class DiscOpener {
 public:
  virtual ~DiscOpener() = default;
  virtual std::unique_ptr<ScannedDisc> open(const std::string& folder) = 0;
};

// The disc library itself (BlurayDiscReader over libbluray).
class BlurayDiscOpener final : public DiscOpener {
 public:
  std::unique_ptr<ScannedDisc> open(const std::string& folder) override;
};

}  // namespace marquelle
