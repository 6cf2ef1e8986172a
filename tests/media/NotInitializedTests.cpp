// The thumbnail generator's header names a member like a GStreamer macro: it comes before gst.h.
#include "media/GStreamerThumbnailGenerator.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/GStreamerAudioSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "media/GStreamerTranscodingSession.h"
#include "support/MediaFixtures.h"

// POSIX leaves the declaration of environ to the program that uses it. The parent test copies
// these entries for its child.
extern char** environ;

namespace marquelle {
namespace {

// Carries the clip's path from the parent test to the child. When it is unset, the child fails at
// its first assertion.
constexpr const char* kChildVariable = "MARQUELLE_NOT_INITIALIZED_CHILD";

// The text an entry point failed with; empty when it did not fail.
std::string failureOf(const std::function<void()>& call) {
  // Catches what derives from std::exception; anything else goes on to the test framework. An
  // exception with an empty text would look the same as no failure.
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// Not a test of its own: the child process of the test below runs it, in a process where the media
// engine was never started. Every entry point refuses with its own text before touching GStreamer.
TEST(MediaEngineNotInitialized, DISABLED_Child) {
  const char* file = std::getenv(kChildVariable);
  ASSERT_NE(file, nullptr);
  // A precondition of everything below. Another test that started the engine in this process would
  // break it, which is why the parent spawns a fresh process with a filter.
  ASSERT_FALSE(GStreamerInitializer::shared().isInitialized());
  const std::string path = file;
  const GStreamerMetadataExtractor extractor;
  const GStreamerThumbnailGenerator thumbnails;
  // Constructing the sessions must work without the engine; the refusal is expected from start().
  auto audio = std::make_shared<GStreamerAudioSession>("A0000000-0000-4000-8000-000000000001", path, 0);
  auto hls = std::make_shared<GStreamerHLSSession>("B0000000-0000-4000-8000-000000000001", path, 0, 396, 484, false,
                                                   400, nullptr);
  TranscodingSessionOptions options;
  options.sessionID = "C0000000-0000-4000-8000-000000000001";
  options.filePath = path;
  options.codecPreference = CODEC_PREFERENCE_H264;
  auto video = std::make_shared<GStreamerTranscodingSession>(options);

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"file metadata", [&] { (void)extractor.extractMetadata(path); }, "GStreamer is not initialized"},
      {"playback probe", [&] { (void)extractor.probe(path); }, "GStreamer is not initialized"},
      {"music tags", [&] { (void)extractor.extractMusicTags(path); }, "GStreamer is not initialized"},
      {"thumbnail", [&] { (void)thumbnails.generateThumbnail(path, 1, 160, 120, 80); }, "GStreamer is not initialized"},
      {"batch thumbnails",
       [&] {
         const std::vector<double> offsets{0.5, 1.0};
         thumbnails.generateBatchThumbnails(path, offsets, 160, 120, 80, [](double, std::string) { return true; });
       },
       "GStreamer is not initialized"},
      {"audio session", [&] { (void)audio->start(); }, "GStreamer not initialized"},
      {"HLS session", [&] { (void)hls->start(); }, "GStreamer not initialized"},
      {"video session", [&] { (void)video->start(); }, "GStreamer not initialized"},
  };
  // An entry point that did not throw gives an empty text, which differs from the expected one and
  // fails here too.
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.call), c.text) << c.name;
  // Nothing was started, so nothing is held and every session may still be stopped.
  EXPECT_EQ(audio->state().value, GStreamerAudioState::Case::starting);
  EXPECT_EQ(hls->state().kind, GStreamerHLSState::Case::starting);
  EXPECT_EQ(video->state().value, GStreamerTranscodingState::Case::starting);
  // A refused start must leave no folder on disk.
  EXPECT_FALSE(std::filesystem::exists(hls->outputFolder()));
  // These calls must return although nothing was started: a hang here would also hold the parent,
  // which waits without a time limit.
  audio->stopAndWait();
  hls->stopAndWait();
  video->stopAndWait();
}

TEST(MediaEngineNotInitialized, EveryEntryPointRefusesBeforeTheEngineStarts) {
  const std::filesystem::path clip = testing::h264AacMp4();
  std::vector<std::string> environment;
  // The child gets a full copy of the environment, so its own variable can be added without
  // changing this process.
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  std::string childEntry = kChildVariable;
  childEntry.append("=").append(clip.string());
  environment.push_back(std::move(childEntry));
  std::vector<char*> envp;
  // The pointers are taken only once the vector is complete. Adding an entry later could move the
  // strings and leave envp dangling.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child is this same test binary, found through Linux's /proc.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter must spell the child test's full name, and the second flag is needed because the
  // DISABLED_ prefix keeps it out of normal runs.
  std::string filter = "--gtest_filter=MediaEngineNotInitialized.DISABLED_Child";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), alsoDisabled.data(), nullptr};
  pid_t child = 0;
  // posix_spawn returns an error number, with 0 for success, and does not report through errno.
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has not exited normally and fails the first half. The printed value
  // is the raw wait status, so an exit code of 1 shows as 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed: " << status;
}

}  // namespace
}  // namespace marquelle
