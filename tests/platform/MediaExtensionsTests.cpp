#include <gtest/gtest.h>

#include "platform/MediaExtensions.h"

namespace marquelle {
namespace {

enum class Kind { none, video, audio, image };

Kind kindOf(std::string_view extension) {
  if (isVideoFileExtension(extension)) return Kind::video;
  if (isAudioFileExtension(extension)) return Kind::audio;
  if (isImageFileExtension(extension)) return Kind::image;
  return Kind::none;
}

TEST(MediaExtensions, MembershipIgnoresCaseAndLeadingDot) {
  const std::pair<std::string_view, Kind> cases[] = {
      {"M2TS", Kind::video}, {".m2ts", Kind::video}, {"m2ts", Kind::video}, {"ts", Kind::video},
      {"mts", Kind::video},  {"mpeg", Kind::video},  {"mpg", Kind::video},  {"webm", Kind::video},
      {".MP4", Kind::video}, {"ogg", Kind::audio},   {"aiff", Kind::audio}, {"aif", Kind::none},
      {"tif", Kind::image},  {"tiff", Kind::image},  {"jpe", Kind::none},   {"", Kind::none},
      {"..mp4", Kind::none}, {"part", Kind::none},   {"FLAC", Kind::audio}, {"HEIC", Kind::image},
  };
  for (const auto& [extension, expected] : cases) {
    EXPECT_EQ(kindOf(extension), expected) << "extension '" << extension << "'";
  }
}

TEST(MediaExtensions, NormalisedForm) {
  EXPECT_EQ(normalizedFileExtension("MP4"), ".mp4");
  EXPECT_EQ(normalizedFileExtension(".Mp4"), ".mp4");
  EXPECT_EQ(normalizedFileExtension(""), ".");
  EXPECT_EQ(normalizedFileExtension("..mp4"), "..mp4");
}

TEST(MediaExtensions, PathExtensionTakesLastComponent) {
  EXPECT_EQ(pathExtension("/Movies/clip.MP4.part"), "part");
  EXPECT_EQ(pathExtension("/Movies/Film"), "");
  EXPECT_EQ(pathExtension("/Movies.d/Film"), "");
  EXPECT_EQ(pathExtension("/Movies/.hidden"), "");
  EXPECT_EQ(pathExtension("song.flac"), "flac");
}

}  // namespace
}  // namespace marquelle
