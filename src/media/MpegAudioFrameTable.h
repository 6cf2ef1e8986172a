#pragma once

#include <string>
#include <string_view>

namespace marquelle {

// Whether an MPEG audio file (MP3, MP2, ...) begins with a table of its frames: a Xing ("Xing" or
// "Info") or VBRI header in its first frame, after any ID3v2 tag. Such a table gives the exact
// length; without one a parser can only estimate it from the bitrate of the frames it has read.
//
// `start` is the file's beginning (as much as is at hand; a table lies in the first frame after the
// tag). False when no frame is found in it.
bool beginsWithMpegAudioFrameTable(std::string_view start);

// The same for a file: reads its ID3v2 tag's size, then the first frames after it. False when the
// file cannot be read.
bool fileBeginsWithMpegAudioFrameTable(const std::string& path);

}  // namespace marquelle
