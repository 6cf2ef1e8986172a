#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/BlurayDiscReader.h"

namespace marquelle {

// Where a moment of a disc title lies on disk: the clip file that plays it and the time within
// that file.
struct BlurayClipTime {
  std::string clipPath;  // empty when the title has no usable clip
  double clipOffsetSeconds = 0;
  bool operator==(const BlurayClipTime&) const = default;
};

// True for a clip name the disc layout allows: exactly five ASCII digits ("00001").
bool isSafeBlurayClipID(const std::string& clipID);

// Maps `titleSeconds` of `title` to its clip: the clips are laid end to end by their in and out
// times; a time at or past the end gives the last clip one second before its end (never below 0).
// The clip path is "<discFolder>/BDMV/STREAM/<clipID>.m2ts". A clip name that is not five ASCII
// digits never becomes a path: the answer then has no clip path (and the time unchanged), so a
// disc's navigation files cannot point a reader outside the disc's STREAM folder.
BlurayClipTime mapTitleOffsetToClip(const std::string& discFolder, const BlurayTitleInfo& title, double titleSeconds);

// The title a disc path means: the first whose index is `wanted`, else the first of the list.
// `titles` must not be empty.
const BlurayTitleInfo& chooseBlurayTitle(const std::vector<BlurayTitleInfo>& titles, std::uint32_t wanted);

}  // namespace marquelle
