#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marquelle.pb.h"
#include "media/GStreamerTranscodingTypes.h"

namespace marquelle {

// What one probe learned about one video stream, beyond the client's track list.
struct ProbedVideoStream {
  std::string capsText;
  std::string codec;
  int width = 1920;  // display (square) pixels: storage width corrected by the pixel aspect ratio
  int height = 1080;
  double frameRate = 30;
  bool isHDR = false;
  bool hasPackedBFrames = false;
  // The stream's image-orientation tag when the pictures are not stored upright; empty otherwise.
  std::string orientation;
  // The parser's caps say the pictures are coded as fields (or may be).
  bool interlaced = false;
  // Bits of a luma sample as the parser's caps give them; 8 when they give none.
  int bitDepth = 8;
  // How the size was read, for the probe's log: whether the caps had a first structure, the size
  // as stored and the pixel aspect ratio when the caps give one.
  bool hasStructure = false;
  int storageWidth = 1920;
  int storageHeight = 1080;
  std::optional<std::pair<int, int>> pixelAspectRatio;
};

struct ProbedAudioStream {
  std::string capsText;
  std::string codec;
  int channels = 2;
};

// Everything one discovery of a file yields: the client's answer (tracks, duration, size) and the
// facts a pipeline is planned from. A playback start probes once and hands this to the session.
struct MediaProbeResult {
  FileMetadataResponse metadata;
  std::string containerCaps;
  std::string containerMediaType;  // e.g. "video/x-flv"; empty when unknown
  std::string containerFormat;     // by containerFormatFrom()
  // True when the container caps decided nothing and the file name's extension did.
  bool containerFromExtension = false;
  std::vector<ProbedVideoStream> videoStreams;
  std::vector<ProbedAudioStream> audioStreams;

  // The format a pipeline for these two tracks is planned from. A track index the file does not
  // have leaves that kind's defaults in place. Its notes tell what was found, for the session's
  // log (caps texts and the path are escaped and cut, as file-supplied text in a log line is).
  DetectedMediaFormat formatFor(int videoTrackIndex, int audioTrackIndex) const;
};

}  // namespace marquelle
