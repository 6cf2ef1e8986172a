/*
 * Turns a time within a disc title into a clip file and a time counted from that clip's start, and
 * picks a title by its index.
 */
#include "media/BlurayClipTime.h"

#include <algorithm>
#include <filesystem>

namespace marquelle {

bool isSafeBlurayClipID(const std::string& clipID) {
  return clipID.size() == 5 && std::all_of(clipID.begin(), clipID.end(), [](char c) { return c >= '0' && c <= '9'; });
}

BlurayClipTime mapTitleOffsetToClip(const std::string& discFolder, const BlurayTitleInfo& title, double titleSeconds) {
  if (title.clips.empty()) return {"", titleSeconds};
  const auto pathOf = [&](const BlurayClipInfo& clip) {
    return (std::filesystem::path(discFolder) / "BDMV" / "STREAM" / (clip.clipID + ".m2ts")).string();
  };
  double start = 0;
  for (const BlurayClipInfo& clip : title.clips) {
    const double length = clip.outTimeSeconds - clip.inTimeSeconds;
    // The comparison is strict, so a boundary belongs to the next clip: with clips of 10 s and 20
    // s, 10 gives the second clip at 0 and 25 gives it at 15.
    if (titleSeconds < start + length) {
      if (!isSafeBlurayClipID(clip.clipID)) return {"", titleSeconds};
      return {pathOf(clip), titleSeconds - start};
    }
    start += length;
  }
  const BlurayClipInfo& last = title.clips.back();
  if (!isSafeBlurayClipID(last.clipID)) return {"", titleSeconds};
  return {pathOf(last), std::max(last.outTimeSeconds - last.inTimeSeconds - 1.0, 0.0)};
}

const BlurayTitleInfo& chooseBlurayTitle(const std::vector<BlurayTitleInfo>& titles, std::uint32_t wanted) {
  const auto found =
      std::find_if(titles.begin(), titles.end(), [&](const BlurayTitleInfo& title) { return title.index == wanted; });
  // The reference points into the caller's vector and lasts only as long as that element does.
  return found != titles.end() ? *found : titles.front();
}

}  // namespace marquelle
