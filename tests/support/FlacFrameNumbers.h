#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/SyncFilms.h"

// FLAC streams whose frame numbers do not follow, as damaged files and odd muxers leave them: one
// frame's header carries another number (one that jumps or runs back), or its own number in the
// longest form the header's code allows (36 bits, 7 bytes), with both checksums made right again so
// that every reader takes the frame as sound.
namespace marquelle::testing {

struct FrameRenumbering {
  int frame = 0;             // counted from 0 in the file's order
  std::uint64_t number = 0;  // the number its header is to carry
  bool longForm = false;     // written in 7 bytes, whatever its size
};

// The bytes of a FLAC file ("fLaC", its metadata blocks, then its frames) with the given frames'
// numbers rewritten and their CRC-8 and CRC-16 made right. Throws std::runtime_error when the bytes
// are no FLAC file or a frame asked for is not in it.
std::string renumberedFlacFrames(std::string_view flac, const std::vector<FrameRenumbering>& changes);

// The sync song of `kind` (syncSong, a ".flac" file) so renumbered; `label` names the change.
std::filesystem::path renumberedSyncSong(const SyncFilmKind& kind, std::string_view label,
                                         const std::vector<FrameRenumbering>& changes);
// The sync film of `kind` (Matroska) with that song as its sound, copied by ffmpeg as it is.
std::filesystem::path renumberedSyncFilm(const SyncFilmKind& kind, std::string_view label,
                                         const std::vector<FrameRenumbering>& changes);

}  // namespace marquelle::testing
