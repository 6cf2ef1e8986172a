#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Sync-test films as client authors make them with ffmpeg, and what a client decodes of them.
//
// A sync film is 320x240 (or a size of its own) at 24 fps: a bar across the foot of every picture whose luma tells the
// whole second of the file it shows (40 + 6 x second), and above it a picture that is black but
// white for 0.1 s from each whole second; its sound is silent but for a 1 kHz tone gated per sample
// for exactly 0.1 s from each whole second. So each decoded picture says which second of the file
// it is, and each flash and beep says where a whole second is, to the frame and to the sample.
// Made by ffmpeg (SourceClipUnavailable from SourceClips.h when it is not installed).
namespace marquelle::testing {

struct SyncFilmKind {
  // "mp4", "mkv", "webm", "avi", "mov" (QuickTime as ffmpeg writes it); MPEG streams as broadcast and camcorders write them: "ts" (ffmpeg's
  // transport stream with its default mux delay: the clock starts 0.7 s before the first picture,
  // which is stamped 1.4 s or more), "m2ts" (the same with Blu-ray's 4-byte packet headers);
  // program streams as DVDs hold them: "vob" (ffmpeg's VOB muxer) and "mpg" (its DVD muxer with
  // navigation packets), whose clocks start some 0.5 s before the first picture.
  std::string extension;
  // "h264" (x264 with B-frames), "hevc", "mpeg4", "mpeg2" (with B-frames), "divx3" (MS-MPEG4 v3
  // tagged DIV3), "vp8", "vp9"
  std::string videoCodec = "h264";
  std::string audioCodec = "aac";  // "aac", "flac", "mp3", "mp2", "ac3", "vorbis", "opus"
  int sampleRate = 48000;
  int seconds = 8;
  int keyFrameSeconds = 2;  // exactly: no key frames at scene changes; 0 for the encoder's own
  int width = 320;
  int height = 240;
  // The encoder's preset; empty for a quick one (x264 veryfast, x265 ultrafast).
  std::string preset;
  // When the first picture comes after the first sound (file time): the pictures before it are cut
  // away, each picture keeping its own time, as in a file cut at a key frame.
  double videoStart = 0;
  // The same for the sound: its first sample comes after the first picture.
  double soundStart = 0;
  // Made as one filter graph (ffmpeg's -filter_complex, as most films are made from filters), not
  // from two inputs: ffmpeg's FLAC encoder then writes a first frame of 1,024 samples and every frame
  // after it of 4,608, while the stream's header gives 4,608 for all.
  bool oneGraph = false;
  // Three sound frames (of 1,024 samples, from the n-th, counted from 0) missing, the others keeping
  // their times, as a recorder that lost them writes them: the container's times have a gap of 64 ms
  // (at 48 kHz) there. -1 for none.
  int missingSoundFrame = -1;
  // Every fifth sound packet stamped 9 ms late, its samples where they were (Matroska and WebM
  // only), as muxers that stamp Vorbis packets by their own reckoning leave them.
  bool jitteredSoundTimes = false;
  // Grain over the pictures (see syncFilm). Without it the pictures are so small that a program
  // stream muxer packs several in one packet, and only the first of them carries a time stamp.
  bool grain = true;
  // MPEG-2 pictures coded as interlaced fields, top field first, as broadcasts send them.
  bool interlaced = false;

  // "mkv-h264-flac-44100-8s-gop2", then size, preset, starts, "graph", the gap, "jittered" and "flat" when set
  std::string name() const;
  // Where the film's second 0 lies in the file's own time. ffmpeg moves every stream of a Matroska
  // file by the AAC encoder's priming (1024 samples), which the container cannot mark: the file's
  // pictures and the sound after the priming begin that much in (MP4 marks it in an edit list).
  double lead() const;
};

std::filesystem::path syncFilm(const SyncFilmKind& kind);
// The sound of a sync film on its own, as users take a film's sound out into a song: ffmpeg copies
// the stream (no new coding) into a file of the extension's kind ("flac"). A FLAC song of a film
// made as one graph keeps its short first frame.
std::filesystem::path syncSong(const SyncFilmKind& kind, const std::string& extension);

int syncFilmBarLevel(int second);
// The second a bar's luma tells; -1 when it tells none.
int secondOfBar(double luma);

// One decoded picture: its time and the average luma of the bar and of the picture above it (0 to
// 255 as coded).
struct SyncPicture {
  double seconds = 0;
  double bar = 0;
  double top = 0;
  bool flash() const { return top > 128; }
};

// Pictures decoded from access units (Annex-B, parameter sets in front of the first, no B-frames),
// stamped with `times` in order.
std::vector<SyncPicture> syncPictures(const std::vector<std::string>& accessUnits, bool hevc,
                                      const std::vector<double>& times);

// The first channel of what a player hears: every stretch of interleaved 32-bit float sound placed
// at its time, silence where nothing was placed.
struct SyncSound {
  int rate = 0;
  double start = 0;
  std::vector<float> samples;
  void place(double seconds, std::string_view pcm, int channels);
};

// A file decoded as a player decodes it (every picture and the sound at their stream times).
struct SyncPlayback {
  std::vector<SyncPicture> pictures;
  SyncSound sound;
  std::string error;  // why nothing was decoded
};
// By ffmpeg, the reference decoder (times from the file's start, as ffmpeg counts them; the first
// channel of the sound, every sample decoded, from its first frame's time on, at 48 kHz).
SyncPlayback decodeSyncFile(const std::filesystem::path& file);
// The sound of a file without pictures (a song) as ffmpeg decodes it: the first channel, every
// sample back to back from the first frame's time, at 48 kHz. Empty (rate 0) when it cannot.
SyncSound decodeSyncSound(const std::filesystem::path& file);

// A beep as heard: where it starts and how long it sounds.
struct Beep {
  double seconds = 0;
  double length = 0;
};
// Sound above 0.2 after at least 50 ms below it starts a beep (sound at the very start too); the
// beep lasts until its last sample above 0.2 before the next beep starts.
std::vector<Beep> beeps(const SyncSound& sound);
// Times at which the picture turns to a flash (the first picture counts when it is one).
std::vector<double> flashStarts(const std::vector<SyncPicture>& pictures);

}  // namespace marquelle::testing
