#pragma once

#include <string>
#include <string_view>

namespace marquelle {

// The fixed extension sets that decide whether a file is video, audio or an image. Every caller
// (scanner, cleaner, validator, directory listing, playback start, thumbnails, photo channels)
// decides by these; none keeps a list of its own.

// Lower-cases the extension (full Unicode lower-casing) and puts one "." in front unless it
// already starts with one: "MP4", "mp4", ".MP4" all give ".mp4"; "" gives ".".
std::string normalizedFileExtension(std::string_view extension);

// Membership of the normalised extension (with or without the dot, any case).
bool isVideoFileExtension(std::string_view extension);
bool isAudioFileExtension(std::string_view extension);
bool isImageFileExtension(std::string_view extension);

// The extension of a path as the sets expect it: the text after the last "." of the last path
// component, without the dot; empty when that component has no dot.
std::string pathExtension(std::string_view path);

}  // namespace marquelle
