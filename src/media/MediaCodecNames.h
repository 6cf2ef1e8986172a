#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// The one table of short codec and container names of the media engine. The metadata answer a
// client sees, the probe a session starts from and the pipeline planner all name a stream by it,
// so a codec has the same name everywhere.
//
// The media type of caps text: the text up to its first comma or space.
std::string mediaTypeOfCaps(std::string_view caps);

// Short codec name of a stream from its caps text: "h264", "hevc", "mpeg2", "aac", "mp2", "flv1",
// "text", ... For MPEG audio the caps fields decide: version 4 and 2 are AAC (GStreamer marks
// MPEG-2 AAC as version 2), version 1 is named by its layer ("mp1", "mp2", "mp3"; no layer field
// counts as layer 3). MPEG video is named by its version ("mpeg1", "mpeg2", "mpeg4"; "mpeg" when
// the caps carry none). DivX 4 and 5 and Xvid are "mpeg4"; DivX 3 and Microsoft's MPEG-4, which
// are not MPEG-4 Visual, are named as ffmpeg names them ("msmpeg4v3", "msmpeg4v2", "msmpeg4v1").
// Media types outside the table get a name made from the type itself.
std::string codecNameFromCaps(std::string_view caps);

// The names a session's format detection plans its pipeline from: those of codecNameFromCaps, except
// that MPEG video whose caps carry no version is decoded as MPEG-2 ("mpeg2") and MPEG audio without
// a version as AAC ("aac"). The file metadata a client sees keeps the plain names.
std::string detectedVideoCodecName(std::string_view caps);
std::string detectedAudioCodecName(std::string_view caps);
// True when MPEG video caps carry no version (detection names them "mpeg2" and says so).
bool isUnversionedMpegVideo(std::string_view caps);

// Container kind of a file from its container caps text (empty when the probe found none) and,
// failing that, its file name: "matroska", "mpeg-ps", "mpeg-ts", "mp4", "avi" or "auto".
std::string containerFormatFrom(std::string_view containerCaps, std::string_view path);
// The kind the caps alone decide; none when the file name must.
std::optional<std::string> containerFormatFromCaps(std::string_view containerCaps);
// A path's extension in lower case, without its dot ("" when it has none).
std::string fileExtension(std::string_view path);

}  // namespace marquelle
