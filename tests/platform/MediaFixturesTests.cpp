// The generated media fixtures are what they claim to be: every later subsystem's media tests rest
// on them, so a silently wrong fixture (no subtitle stream, missing tags) would hide real faults.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

extern char** environ;

namespace marquelle {
namespace {

using namespace marquelle::testing;

struct DiscovererDeleter {
  void operator()(GstDiscoverer* discoverer) const { g_object_unref(discoverer); }
};
struct InfoDeleter {
  void operator()(GstDiscovererInfo* info) const { g_object_unref(info); }
};
using InfoPtr = std::unique_ptr<GstDiscovererInfo, InfoDeleter>;

InfoPtr discover(const std::filesystem::path& file) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  std::unique_ptr<GstDiscoverer, DiscovererDeleter> discoverer(gst_discoverer_new(10 * GST_SECOND, &error));
  if (error) g_clear_error(&error);
  gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  InfoPtr info(gst_discoverer_discover_uri(discoverer.get(), uri, &error));
  g_free(uri);
  if (error) g_clear_error(&error);
  return info;
}

struct StreamSummary {
  std::vector<std::string> videoCaps, audioCaps, subtitleCaps;
  std::vector<unsigned> audioChannels;
};

StreamSummary summarize(GstDiscovererInfo* info) {
  StreamSummary summary;
  GList* streams = gst_discoverer_info_get_stream_list(info);
  for (GList* item = streams; item != nullptr; item = item->next) {
    auto* stream = static_cast<GstDiscovererStreamInfo*>(item->data);
    GstCaps* caps = gst_discoverer_stream_info_get_caps(stream);
    gchar* text = caps ? gst_caps_to_string(caps) : g_strdup("");
    if (GST_IS_DISCOVERER_VIDEO_INFO(stream)) summary.videoCaps.emplace_back(text);
    if (GST_IS_DISCOVERER_AUDIO_INFO(stream)) {
      summary.audioCaps.emplace_back(text);
      summary.audioChannels.push_back(gst_discoverer_audio_info_get_channels(GST_DISCOVERER_AUDIO_INFO(stream)));
    }
    if (GST_IS_DISCOVERER_SUBTITLE_INFO(stream)) summary.subtitleCaps.emplace_back(text);
    g_free(text);
    if (caps) gst_caps_unref(caps);
  }
  gst_discoverer_stream_info_list_free(streams);
  return summary;
}

double durationSeconds(GstDiscovererInfo* info) {
  return static_cast<double>(gst_discoverer_info_get_duration(info)) / GST_SECOND;
}

TEST(MediaFixtures, Mp4HasH264AndAac) {
  const auto file = h264AacMp4();
  EXPECT_EQ(file.filename(), "clip.mp4");
  auto info = discover(file);
  ASSERT_TRUE(info);
  ASSERT_EQ(gst_discoverer_info_get_result(info.get()), GST_DISCOVERER_OK);
  const auto streams = summarize(info.get());
  ASSERT_EQ(streams.videoCaps.size(), 1u);
  EXPECT_NE(streams.videoCaps[0].find("video/x-h264"), std::string::npos) << streams.videoCaps[0];
  ASSERT_EQ(streams.audioCaps.size(), 1u);
  EXPECT_NE(streams.audioCaps[0].find("audio/mpeg"), std::string::npos) << streams.audioCaps[0];
  EXPECT_NEAR(durationSeconds(info.get()), 2.0, 0.2);
}

TEST(MediaFixtures, MkvHasH264SurroundAc3AndSubtitles) {
  const auto file = h264Ac3SrtMkv();
  auto info = discover(file);
  ASSERT_TRUE(info);
  ASSERT_EQ(gst_discoverer_info_get_result(info.get()), GST_DISCOVERER_OK);
  const auto streams = summarize(info.get());
  ASSERT_EQ(streams.videoCaps.size(), 1u);
  EXPECT_NE(streams.videoCaps[0].find("video/x-h264"), std::string::npos);
  ASSERT_EQ(streams.audioCaps.size(), 1u);
  EXPECT_NE(streams.audioCaps[0].find("audio/x-ac3"), std::string::npos) << streams.audioCaps[0];
  EXPECT_EQ(streams.audioChannels[0], 6u);
  ASSERT_EQ(streams.subtitleCaps.size(), 1u);
  EXPECT_NE(streams.subtitleCaps[0].find("text/x-raw"), std::string::npos) << streams.subtitleCaps[0];
  // The cue text is stored as it was given.
  EXPECT_NE(readWholeFile(file).find(kFixtureSubtitleFirstCue), std::string::npos);
}

class TaggedAudio : public ::testing::TestWithParam<std::pair<const char*, std::filesystem::path (*)()>> {};

TEST_P(TaggedAudio, CarriesTagsAndCover) {
  const auto file = GetParam().second();
  auto info = discover(file);
  ASSERT_TRUE(info);
  ASSERT_EQ(gst_discoverer_info_get_result(info.get()), GST_DISCOVERER_OK);
  EXPECT_NEAR(durationSeconds(info.get()), 2.0, 0.2);
  const GstTagList* tags = gst_discoverer_info_get_tags(info.get());
  ASSERT_NE(tags, nullptr);
  auto stringTag = [&](const char* name) {
    gchar* value = nullptr;
    std::string out;
    if (gst_tag_list_get_string(tags, name, &value)) out = value;
    g_free(value);
    return out;
  };
  EXPECT_EQ(stringTag(GST_TAG_TITLE), kFixtureTitle);
  EXPECT_EQ(stringTag(GST_TAG_ARTIST), kFixtureArtist);
  EXPECT_EQ(stringTag(GST_TAG_ALBUM), kFixtureAlbum);
  EXPECT_EQ(stringTag(GST_TAG_GENRE), kFixtureGenre);
  guint track = 0;
  EXPECT_TRUE(gst_tag_list_get_uint(tags, GST_TAG_TRACK_NUMBER, &track));
  EXPECT_EQ(track, kFixtureTrackNumber);
  GstDateTime* date = nullptr;  // readers give the year back as "datetime"
  ASSERT_TRUE(gst_tag_list_get_date_time(tags, GST_TAG_DATE_TIME, &date));
  EXPECT_EQ(gst_date_time_get_year(date), kFixtureYear);
  gst_date_time_unref(date);
  GstSample* image = nullptr;
  ASSERT_TRUE(gst_tag_list_get_sample(tags, GST_TAG_IMAGE, &image)) << "no cover art";
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(image);
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_GT(map.size, 100u);
  EXPECT_EQ(map.data[0], 0xFF);  // JPEG start-of-image marker
  EXPECT_EQ(map.data[1], 0xD8);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(image);
}

INSTANTIATE_TEST_SUITE_P(MediaFixtures, TaggedAudio,
                         ::testing::Values(std::make_pair("mp3", &taggedMp3), std::make_pair("flac", &taggedFlac)),
                         [](const auto& param) { return std::string(param.param.first); });

TEST(MediaFixtures, FilesThatAreNotMedia) {
  EXPECT_EQ(std::filesystem::file_size(emptyMp4()), 0u);
  EXPECT_EQ(emptyMp4().filename(), "empty.mp4");
  const auto text = textFileNamedMp4();
  EXPECT_EQ(text.extension(), ".mp4");
  EXPECT_EQ(readWholeFile(text).substr(0, 5), "These");
  auto info = discover(text);
  ASSERT_TRUE(info);
  EXPECT_NE(gst_discoverer_info_get_result(info.get()), GST_DISCOVERER_OK);
}

TEST(MediaFixtures, CallerChoosesDurationSizeAndName) {
  MediaFixtureSpec spec;
  spec.pipeline = videoTestSource(1.0, 96, 64, 10) + " ! " + h264Encoder(10) + " ! matroskamux";
  const auto file = mediaFixture("Film (2020).mkv", spec);
  EXPECT_EQ(file.filename(), "Film (2020).mkv");
  auto info = discover(file);
  ASSERT_TRUE(info);
  ASSERT_EQ(gst_discoverer_info_get_result(info.get()), GST_DISCOVERER_OK);
  EXPECT_NEAR(durationSeconds(info.get()), 1.0, 0.15);
  GList* videos = gst_discoverer_info_get_video_streams(info.get());
  ASSERT_NE(videos, nullptr);
  EXPECT_EQ(gst_discoverer_video_info_get_width(GST_DISCOVERER_VIDEO_INFO(videos->data)), 96u);
  EXPECT_EQ(gst_discoverer_video_info_get_height(GST_DISCOVERER_VIDEO_INFO(videos->data)), 64u);
  gst_discoverer_stream_info_list_free(videos);

  // The same name with another description is another file; the same description is reused.
  spec.pipeline = videoTestSource(1.0, 64, 48, 10) + " ! " + h264Encoder(10) + " ! matroskamux";
  const auto other = mediaFixture("Film (2020).mkv", spec);
  EXPECT_NE(other, file);
  EXPECT_EQ(mediaFixture("Film (2020).mkv", spec), other);
}

TEST(MediaFixtures, BadDescriptionsFailClearly) {
  EXPECT_THROW(mediaFixture("bad.mkv", "nosuchelement ! matroskamux"), std::runtime_error);
  // A source that never ends would hang a test: it is stopped at ten times its limit.
  MediaFixtureSpec endless;
  endless.pipeline = "audiotestsrc is-live=true ! audioconvert ! wavenc";
  endless.timeout = std::chrono::seconds(1);
  EXPECT_THROW(mediaFixture("endless.wav", endless), std::runtime_error);
  MediaFixtureSpec untaggable;
  untaggable.pipeline = audioTestSource(0.1) + " ! wavenc";
  untaggable.tags = {{"nosuchtag", "x"}};
  EXPECT_THROW(mediaFixture("tags.wav", untaggable), std::runtime_error);
  EXPECT_THROW(mediaFixture("../escape.wav", audioTestSource(0.1) + " ! wavenc"), std::invalid_argument);
  EXPECT_THROW(byteFixture("a/b", ""), std::invalid_argument);
}

// Not a test of its own: the child process of the race test below runs it.
TEST(MediaFixtures, DISABLED_RaceChild) {
  ASSERT_NE(std::getenv("MARQUELLE_FIXTURE_RACE_CHILD"), nullptr);
  MediaFixtureSpec spec;
  spec.pipeline = audioTestSource(1.0) + " ! audioconvert ! flacenc";
  spec.tags = {{"title", "race"}};
  const auto file = mediaFixture("race.flac", spec);
  ASSERT_GT(std::filesystem::file_size(file), 1000u);
}

TEST(MediaFixtures, GenerationIsSafeAcrossProcesses) {
  TempHome home;
  const auto cache = home.root() / "fixture-cache";
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    if (!entry.starts_with("MARQUELLE_FIXTURE_CACHE=")) environment.emplace_back(entry);
  }
  environment.push_back("MARQUELLE_FIXTURE_CACHE=" + cache.string());
  environment.push_back("MARQUELLE_FIXTURE_RACE_CHILD=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MediaFixtures.DISABLED_RaceChild";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), alsoDisabled.data(), nullptr};

  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed: " << status;
  }
  // One published file, no work folders left behind.
  int published = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".work-")) << entry.path();
    if (name == "race.flac") ++published;
  }
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace marquelle
