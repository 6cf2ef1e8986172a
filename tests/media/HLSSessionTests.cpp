/*
 * Checks two layers of the HLS session. The first tests call its static functions, which turn a
 * format, caps or an asked size into pipeline text or a short name, and compare the result with
 * tables, so nothing is played. The tests on the fixture run real sessions over small generated
 * files: start() hands back the output folder, the playlist and segments are examined there, and
 * stop() removes the folder, so the examining has to come before it. The last test leaves sessions
 * aside and tries the rules for the root folder that holds their output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/HLSOutputRoot.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/PlayedMedia.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;
using Format = GStreamerHLSSession::Format;

TEST(HLSPipelineTest, LayoutDemuxerDecoderAndGainFollowTheSource) {
  // The machine's elements, the channel-position step among them.
  GStreamerInitializer::shared().initialize();
  // A row holds pieces of pipeline text instead of the whole of it. A piece may span several
  // elements, and then it fixes their order too: videoflip before videoscale, for instance, so
  // that the borders are fitted to the upright picture.
  struct Case {
    std::string name;
    Format format;
    bool audioOnly;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A format opens with container, audio codec and channel count; longer rows go on with whether
  // there is video, whether there is audio, the rotation and whether the pictures are interlaced.
  // The channel count picks the gain: 4 channels give 1.8, 6 give 2.5 and 8 give 3.0, while the
  // first row (2 channels) and the mp3 row (1 channel) must have no volume element. In the long
  // queues a 0 switches off the limits on buffers and bytes, which leaves 5,000,000,000 ns, or 5
  // s, as the bound.
  const std::vector<Case> cases = {
      {"mp4 with stereo AAC", {"mp4", "aac", 2}, false,
       {"filesrc name=source ! qtdemux name=demux demux.video_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! decodebin ! videoconvert ! videoscale "
        "add-borders=true ! video/x-raw,format=I420,width=320,height=240,pixel-aspect-ratio=1/1 ! x264enc "
        "name=videoencoder bitrate=400",
        "h264parse ! clocksync ts-offset=-6000000000 ! hlssink2 name=hlssink max-files=0 playlist-length=10000 "
        "target-duration=2 demux.audio_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! aacparse ! avdec_aac ! fallbackchannelpositions ! audioconvert ! audioresample ! "
        "audiorate tolerance=40000000 skip-to-first=true ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! avenc_aac name=audioencoder aac-ms=false ! aacparse ! "
        "hlssink.audio"},
       {"volume", "videoflip", "deinterlace", "send-keyframe-requests"}},
      {"matroska with 6-channel DTS", {"matroska", "dts", 6}, false,
       {"matroskademux name=demux", "dcaparse ! avdec_dca ! fallbackchannelpositions ! audioconvert ! audioresample", "volume volume=2.5 ! avenc_aac name=audioencoder aac-ms=false"},
       {}},
      {"transport stream: decodebin whatever the codec", {"mpeg-ts", "dts", 8}, false,
       {"decodebin name=demux demux. ! video/x-raw ! queue", "demux. ! audio/x-raw ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! fallbackchannelpositions ! audioconvert ! audioresample",
        "volume volume=3.0 ! avenc_aac name=audioencoder aac-ms=false ! aacparse ! hlssink.audio"},
       {"dcaparse"}},
      {"audio-only mp3 in no known container", {"auto", "mp3", 1}, true,
       {"filesrc name=source ! decodebin name=demux demux. ! audio/x-raw ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! fallbackchannelpositions ! audioconvert ! audioresample ! "
        "audiorate tolerance=40000000 skip-to-first=true ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! avenc_aac name=audioencoder aac-ms=false ! aacparse ! "
        "hlssink2 name=hlssink max-files=0 playlist-length=10000 target-duration=2 send-keyframe-requests=false"},
       {"video", "clocksync", "volume"}},
      {"audio-only FLAC in matroska, 4 channels", {"matroska", "flac", 4}, true,
       {"matroskademux name=demux demux.audio_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! avdec_flac ! fallbackchannelpositions ! audioconvert ! audioresample",
        "volume volume=1.8 ! "},
       {"x264enc", "flacparse"}},
      // TrueHD comes in 1,200 frames a second: a queue bounded by a count of buffers would fill in
      // a fraction of a second and keep the demuxer from the pictures, so nothing would preroll.
      {"TrueHD 5.1 in matroska", {"matroska", "truehd", 6}, false,
       {"demux.video_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! decodebin",
        "demux.audio_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! avdec_truehd ! fallbackchannelpositions ! audioconvert"},
       {"demux.audio_0 ! queue ! "}},
      {"Opus of any layout: libopus's decoder", {"matroska", "opus", 6}, false, {"opusparse ! opusdec ! fallbackchannelpositions ! audioconvert"},
       {"avdec_opus"}},
      {"raw PCM and other codecs: decodebin", {"mp4", "audio/x-raw", 2}, false,
       {"demux.audio_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! decodebin ! fallbackchannelpositions ! audioconvert ! audioresample"}, {"aacparse ! avdec_aac"}},
      {"a file without video plays as audio", {"mp4", "aac", 2, false, true}, false,
       {"qtdemux name=demux demux.audio_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! aacparse ! avdec_aac", "aacparse ! hlssink2 name=hlssink max-files=0 playlist-length=10000 target-duration=2 send-keyframe-requests=false"},
       {"video", "clocksync", "hlssink.audio"}},
      {"a film without sound has no audio branch", {"mp4", "aac", 2, true, false}, false,
       {"demux.video_0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! decodebin ! videoconvert", "clocksync ts-offset=-6000000000 ! hlssink2 name=hlssink"},
       {"audio", "hlssink.audio"}},
      {"a phone's turned pictures are set upright before the borders go round them",
       {"mp4", "aac", 2, true, true, "rotate-90", false}, false,
       {"decodebin ! videoconvert n-threads=1 ! videoflip video-direction=90r ! videoconvert ! videoscale "
        "add-borders=true"},
       {"deinterlace"}},
      {"interlaced pictures are deinterlaced before they are scaled", {"mpeg-ts", "ac3", 2, true, true, "", true},
       false,
       {"demux. ! video/x-raw ! queue ! videoconvert n-threads=1 ! deinterlace mode=auto fields=top ! videoconvert ! "
        "videoscale add-borders=true"},
       {"videoflip"}},
      {"an undetected film without sound", {"auto", "aac", 2, true, false}, false,
       {"decodebin name=demux demux. ! video/x-raw ! queue"}, {"audio", "hlssink.audio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same 320x240 is asked in each row, sound-only ones included. There the size must leave
    // no trace, which the absent piece "video" checks, as it matches any element or pad with that
    // word in its name.
    const std::string description = GStreamerHLSSession::buildPipelineString(c.format, c.audioOnly, 320, 240);
    for (const std::string& piece : c.present) EXPECT_NE(description.find(piece), std::string::npos) << description;
    // An absent piece is matched as a bare substring, so a short one forbids a lot: "audio" in the
    // rows without sound rules out the converters, the encoder and the sink's audio pad at once.
    // Check a new element's name against these words before adding it to a branch.
    for (const std::string& piece : c.absent) EXPECT_EQ(description.find(piece), std::string::npos) << description;
    // No path is ever part of the text.
    EXPECT_EQ(description.find("location"), std::string::npos);
  }
}

// 4:2:0 pictures have no odd size: a client that asks for one (a film's own shape at its width)
// gets the even size below it, never an encoder that fails to start. Nor is a picture ever larger
// than the source's (shown upright): each side asked beyond it is held to it. A source of odd size
// sent one pixel short of it on a side loses its last column or row there, the rest unscaled.
TEST(HLSPipelineTest, PicturesReachTheEncoderAtAnEvenSizeNoLargerThanTheSource) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
    std::int64_t sourceWidth;  // 0: not known
    std::int64_t sourceHeight;
    // The piece ends in a comma so that the height is compared as a whole number; without it
    // "height=178" would also match a height of 1780.
    std::string caps;
    std::string crop;  // "" for none
  };
  // Each side is worked out by itself: held to the source's side if that is known, then lowered to
  // an even number, but not below 2. For 4000x4000 of 719x405 this gives 719x405, then 718x404,
  // one pixel short on both sides, hence right=1 bottom=1. For 1920x400 of 1280x720 just the width
  // is held, giving 1280x400, so the asked shape is not kept by this step. 1x1 becomes 2x2, since
  // rounding down would leave 0.
  const std::vector<Case> cases = {
      {320, 179, 0, 0, "format=I420,width=320,height=178,", ""},
      {321, 240, 0, 0, "format=I420,width=320,height=240,", ""},
      {1280, 720, 0, 0, "format=I420,width=1280,height=720,", ""},
      {1, 1, 0, 0, "format=I420,width=2,height=2,", ""},
      {100000, 100000, 1280, 720, "format=I420,width=1280,height=720,", ""},
      {20000, 20000, 1280, 720, "format=I420,width=1280,height=720,", ""},
      {1920, 400, 1280, 720, "format=I420,width=1280,height=400,", ""},
      {396, 484, 1280, 720, "format=I420,width=396,height=484,", ""},
      {4000, 4000, 719, 405, "format=I420,width=718,height=404,", "videocrop right=1 bottom=1 ! videoconvert"},
      {1280, 720, 720, 405, "format=I420,width=720,height=404,", "videocrop right=0 bottom=1 ! videoconvert"},
      {720, 405, 720, 405, "format=I420,width=720,height=404,", "videocrop right=0 bottom=1 ! videoconvert"},
      {640, 360, 720, 405, "format=I420,width=640,height=360,", ""},
      {719, 300, 719, 405, "format=I420,width=718,height=300,", "videocrop right=1 bottom=0 ! videoconvert"},
  };
  for (const Case& c : cases) {
    // The format names just container, codec and channels; the source's size is set afterwards by
    // field. Both sizes at 0 mean that there is nothing to hold the asked size to, as in the first
    // four rows.
    GStreamerHLSSession::Format format{"matroska", "opus", 2};
    format.pictureWidth = c.sourceWidth;
    format.pictureHeight = c.sourceHeight;
    const std::string description = GStreamerHLSSession::buildPipelineString(format, false, c.width, c.height);
    const std::string trace = fmt::format("{}x{} of {}x{}: {}", c.width, c.height, c.sourceWidth, c.sourceHeight,
                                          description);
    EXPECT_NE(description.find(c.caps), std::string::npos) << trace;
    // Without an expected crop the element itself must be absent. 640x360 of 720x405 is a real
    // scaling, and cutting a row off there would lose picture for nothing.
    if (c.crop.empty()) {
      EXPECT_EQ(description.find("videocrop"), std::string::npos) << trace;
    } else {
      EXPECT_NE(description.find(c.crop), std::string::npos) << trace;
    }
  }
}

// The choices are reported through the logger given as the last argument, which the other tests
// leave out. The gain is logged even when it is 1.0 and no volume element is needed.
TEST(HLSPipelineTest, DecoderChoiceAndGainAreLogged) {
  // Has to exist before the pipelines are described, or their log lines would go by uncaught.
  fixtures::LogCapture capture;
  AppLogger logger("HLSSession[test]");
  GStreamerHLSSession::buildPipelineString({"auto", "mp3", 2}, true, 1, 1, &logger);
  GStreamerHLSSession::buildPipelineString({"mp4", "mp2", 6}, false, 1, 1, &logger);
  EXPECT_TRUE(capture.contains("Using explicit MP3 audio decoder (mpegaudioparse ! avdec_mp3)"));
  EXPECT_TRUE(capture.contains("Audio downmix gain: 2ch \u2192 2ch, amplification=1.0 (+0.0 dB)"));
  EXPECT_TRUE(capture.contains("Using decodebin for unknown audio codec: mp2"));
  // The decibels are 20 * log10(gain): for 2.5 that is 7.96, printed as +8.0, and for 1.0 it is
  // 0.0. The mp2 source gets its gain from its 6 channels, although its decoder is left to
  // decodebin.
  EXPECT_TRUE(capture.contains("amplification=2.5 (+8.0 dB)"));
}

TEST(HLSPipelineTest, AudioCodecFromCaps) {
  // "audio/mpeg" covers several codecs, so further fields decide. Version 4 is AAC; version 1 goes
  // by its layer, 3 for mp3 and 2 for mp2, and counts as mp3 when no layer is given; with no
  // version at all the answer is AAC. A type outside the known ones, such as WMA, gives an empty
  // name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"audio/x-aac, mpegversion=(int)4", "aac"},
      {"audio/x-ac3, channels=(int)6", "ac3"},
      {"audio/x-eac3", "eac3"},
      {"audio/x-true-hd", "truehd"},
      {"audio/x-opus", "opus"},
      {"audio/mpeg, mpegversion=(int)4, channels=(int)2", "aac"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)3", "mp3"},
      {"audio/mpeg, mpegversion=(int)1, layer=(int)2", "mp2"},
      {"audio/mpeg, mpegversion=(int)1", "mp3"},
      {"audio/mpeg, rate=(int)48000", "aac"},
      {"audio/x-private1-dts", "dts"},
      {"audio/x-wma, wmaversion=(int)2", ""},
  };
  for (const auto& [caps, codec] : cases) EXPECT_EQ(GStreamerHLSSession::parseAudioCodecFromCaps(caps), codec) << caps;
}

// The container's caps decide first (an MP4 of any name is "mp4"); the extension only when the
// caps name none of the three.
TEST(HLSPipelineTest, ContainerFromCapsThenExtension) {
  struct Case {
    std::string caps;
    std::string path;
    std::string expected;
  };
  // "video/mpeg" must not be taken for "video/mpegts": a program stream falls through to its
  // extension, and .mpg then gives "auto". Extensions are compared without regard to case (.MKV,
  // .M2TS). "auto" is the last resort, for an unlisted extension as well as for none, and it is
  // the name for which the pipeline text uses decodebin as its demuxer.
  const std::vector<Case> cases = {
      {"video/quicktime, variant=(string)iso", "/m/song.m4a", "mp4"},
      {"video/quicktime", "/m/clip", "mp4"},
      {"video/x-matroska", "/m/film.mp4", "matroska"},
      {"video/x-webm", "/m/clip.bin", "matroska"},
      {"video/mpegts, systemstream=(boolean)true, packetsize=(int)188", "/m/rec.bin", "mpeg-ts"},
      {"video/mpeg, systemstream=(boolean)true", "/m/old.mpg", "auto"},
      {"video/mpeg, systemstream=(boolean)true", "/m/odd.MKV", "matroska"},
      {"application/x-id3", "/m/song.mp3", "auto"},
      {"application/x-id3", "/m/tagged.mp4", "mp4"},
      {"", "/m/film.M2TS", "mpeg-ts"},
      {"", "/m/film.mov", "mp4"},
      {"", "/m/film.mka", "matroska"},
      {"", "/m/film.avi", "auto"},
      {"", "/m/noextension", "auto"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GStreamerHLSSession::containerFormatFor(c.caps, c.path), c.expected) << c.caps << " " << c.path;
  }
}

// Common ground for the tests that touch real files. GoogleTest builds a new fixture object for
// each test, so each has its own TempHome, while GStreamer is initialised once, before the first
// of them.
class HLSSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }
  void SetUp() override { fs::create_directories(home.root() / "run"); }
  // Declared before the prober, so it is built first and destroyed last. A test's session is a
  // local variable and is gone before either of them.
  fixtures::TempHome home;
  std::shared_ptr<const GStreamerMetadataExtractor> prober = std::make_shared<GStreamerMetadataExtractor>();
};

// Follows one session through its whole life: a first start, a refused second start, the finished
// output, a stop that cleans up and a second stop that does nothing but log.
TEST_F(HLSSessionTest, StartsOnceWritesTwoSecondSegmentsAndStopsOnce) {
  const fs::path file = fixtures::mediaFixture(
      "hls-audio.mka", fixtures::audioTestSource(5.0) + " ! audioconvert ! flacenc ! mux.  matroskamux name=mux");
  GStreamerHLSSession session("S1-AUDIO", file.string(), 0, 0, 0, true, 400, prober);
  const GStreamerHLSSession::StartResult started = session.start();
  EXPECT_EQ(session.state().kind, GStreamerHLSState::Case::playing);
  // The second start has to throw. If it returns, ADD_FAILURE records that without throwing, so
  // the catch below does not hide it; an exception of another type leaves the test and fails it.
  try {
    session.start();
    ADD_FAILURE() << "second start succeeded";
  } catch (const GStreamerHLSError& error) {
    EXPECT_EQ(error.code(), GStreamerHLSErrorCode::alreadyStarted);
    EXPECT_STREQ(error.what(), "Session already started");
  }
  // The audio-only layout runs faster than real time: the playlist is complete shortly.
  const fs::path playlist = started.outputFolder / "playlist.m3u8";
  // Five seconds of sound in segments of two seconds make 2 + 2 + 1, so the files are numbered
  // 00000 to 00002.
  const std::string text = fixtures::finishedPlaylist(playlist);
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:2"), std::string::npos) << text;
  EXPECT_NE(text.find("S1-AUDIO_00000.ts"), std::string::npos) << text;
  EXPECT_NE(text.find("S1-AUDIO_00002.ts"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(started.outputFolder / "S1-AUDIO_00001.ts"));

  session.stop();
  EXPECT_FALSE(fs::exists(started.outputFolder));
  // Capturing begins after the first stop, so the expected line can come from the second one
  // alone.
  fixtures::LogCapture capture;
  session.stop();
  EXPECT_TRUE(capture.contains("Session already stopped, skipping cleanup"));
}

// A wild size asked of a small film: the session sends (and says it sends) the film's own size,
// and its first segment comes as promptly as for any size.
TEST_F(HLSSessionTest, AnAskedSizeBeyondTheSourceSendsTheSourcesSize) {
  const fs::path file = fixtures::mediaFixture(
      "hls-small-film.mkv", fixtures::videoTestSource(3.0, 320, 240, 15) + " ! " + fixtures::h264Encoder() +
                                " ! mux.  " + fixtures::audioTestSource(3.0) +
                                " ! audioconvert ! avenc_aac ! aacparse ! mux.  matroskamux name=mux");
  GStreamerHLSSession session("S5-LARGE", file.string(), 0, 100000, 100000, false, 400, prober);
  const GStreamerHLSSession::StartResult started = session.start();
  // The result must give the size really sent, 320x240, and not the 100000x100000 that was asked
  // for.
  EXPECT_EQ(started.pictureWidth, 320);
  EXPECT_EQ(started.pictureHeight, 240);
  // Read right after start(), with no wait for the finished playlist, so this depends on the first
  // segment being there once start() returns. It must also come before stop(), which removes the
  // folder.
  const FileMetadataResponse segment = prober->extractMetadata((started.outputFolder / "S5-LARGE_00000.ts").string());
  // An ASSERT, because the lines below read track 0, which may not be touched when the list is
  // empty.
  ASSERT_EQ(segment.video_tracks_size(), 1);
  EXPECT_EQ(segment.video_tracks(0).width(), 320);
  EXPECT_EQ(segment.video_tracks(0).height(), 240);
  session.stop();
}

// Whatever the process's umask, segments and playlists can be read by this user only.
TEST_F(HLSSessionTest, SegmentsAndPlaylistsArePrivateFilesInAPrivateFolder) {
  const fs::path file = fixtures::mediaFixture(
      "hls-audio.mka", fixtures::audioTestSource(5.0) + " ! audioconvert ! flacenc ! mux.  matroskamux name=mux");
  // Under a mask of 022 new files would normally get 0644 and new folders 0755. The exact 0600 and
  // 0700 below can therefore not come from the mask; the session has to see to them itself.
  const mode_t previous = ::umask(022);
  GStreamerHLSSession session("S3-MODES", file.string(), 0, 0, 0, true, 400, prober);
  const GStreamerHLSSession::StartResult started = session.start();
  const fs::path playlist = started.outputFolder / "playlist.m3u8";
  // The mask belongs to the whole process and the segments are written while the pipeline runs, so
  // it stays changed until the playlist is finished. It is put back before the first ASSERT, since
  // a failing one returns at once and would leave the mask changed for later tests.
  const std::string text = fixtures::finishedPlaylist(playlist);
  ::umask(previous);
  ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link would show up as a link instead of passing
  // with its target's mode. The mask 07777 drops the file type and keeps the permission and
  // special bits.
  ASSERT_EQ(::lstat(started.outputFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(started.outputFolder)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path().filename();
    EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path().filename();
    ++files;
  }
  // The exact count also catches leftovers, such as a temporary file from rewriting the playlist.
  EXPECT_EQ(files, 4);  // three segments and the playlist
  session.stop();
}

// The failure's text, which the client is given, says what failed; GStreamer's account of where
// (its source file and the element's path in the pipeline) is the day log's alone.
TEST_F(HLSSessionTest, AFileThatCannotBePlayedFailsTheStartInsteadOfWaitingForAPlaylist) {
  const fs::path broken = fixtures::byteFixture("hls-broken.mp4", "this is not a movie");
  GStreamerHLSSession session("S2-BROKEN", broken.string(), 0, 320, 240, false, 400, prober);
  fixtures::LogCapture capture;
  try {
    session.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const GStreamerHLSError& error) {
    // Two codes are accepted, as the same failure can surface as a failed wait for the paused
    // state or as an error from the pipeline. The text is compared for the second one, which
    // carries GStreamer's own message.
    EXPECT_TRUE(error.code() == GStreamerHLSErrorCode::pausedWaitFailed ||
                error.code() == GStreamerHLSErrorCode::pipelineError)
        << error.what();
    if (error.code() == GStreamerHLSErrorCode::pipelineError) {
      // Compared in full, so that debug details added to the client's text would fail here; the
      // next line looks for those details in the log.
      EXPECT_STREQ(error.what(), "Pipeline error: Could not determine type of stream.");
      EXPECT_TRUE(capture.contains("Debug info: ../plugins/elements/gsttypefindelement.c"));
    }
  }
  EXPECT_EQ(session.state().kind, GStreamerHLSState::Case::failed);
  // A failed start still needs its stop(). As start() returned no result, the folder's path is
  // worked out from the session's id.
  session.stop();
  EXPECT_FALSE(fs::exists(HLSOutputRoot::sessionFolder("S2-BROKEN")));
}

TEST_F(HLSSessionTest, TheOutputRootMustBeAPrivateFolderOfThisUser) {
  const fs::path root = HLSOutputRoot::ensure();
  // Adds read and search rights for the group. ensure() must refuse such a folder, not quietly
  // repair its mode and go on.
  fs::permissions(root, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_THROW(HLSOutputRoot::ensure(), std::runtime_error);
  fs::remove_all(root);
  // The link leads to a real folder, so a check that followed links would examine the home folder
  // in place of the root.
  fs::create_directory_symlink(home.root(), root);
  EXPECT_THROW(HLSOutputRoot::ensure(), std::runtime_error);
  // Removes the link and leaves the home folder behind it alone.
  fs::remove(root);
  fs::create_directories(root / "old-session");
  // create_directories leaves the mode to the umask, so the root is brought back to owner-only
  // rights, which ensure() insists on, before it is cleared.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  HLSOutputRoot::clear();
  // The root itself has to survive the clearing: is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace marquelle
