// Starting the playback of a Blu-ray disc title.
#include <cmath>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BlurayLabels.h"
#include "handlers/ClientPathText.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "media/BlurayDiscReader.h"
#include "media/BlurayFolders.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "platform/Random.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Handed to the disc reader as the lower limit for its title list. Titles the reader leaves out
// cannot be played even when asked for by index, because the look-up searches only that list.
constexpr std::uint32_t kMinimumTitleSeconds = 120;

// What the disc look-up found: the folder and the chosen title, or the answer's error text.
struct ChosenTitle {
  // The folder on the server. It goes into the session options and is needed again when failure
  // texts are rewritten for the client.
  std::string discPath;
  // The value matched against the title's index field, not a position in the list.
  std::uint32_t titleNumber = 0;
  BlurayTitleInfo title;
};

}  // namespace

// Picks the title and checks the tracks in a pool job, fills in the transcoding options, builds
// the session in a second job and hands it to startSession. A failed look-up is answered at once,
// before any session exists.
asio::awaitable<std::optional<MessageEnvelope>> PlaybackConcern::prepareBDMVStart(StartPlaybackRequest request,
                                                                   MessageEnvelope envelope, RequestContext context,
                                                                   BDMVPathInfo info) {
  // 2-10. Folder, disc, title and streams: file system and disc reads, on the blocking pool. The
  // reader serves only this choice and is closed when the job returns.
  auto lookUp = runBlocking(blockingExecutor_, [this, info, request]() -> std::variant<ChosenTitle, std::string> {
    // Each failure in this job returns the text meant for the client as the second alternative of
    // the variant. The log lines may name the absolute path, but the returned texts do not.
    const std::optional<std::string> absolute = resolveClientPath(*pathMapper_, info.cleanPath);
    if (!absolute) {
      logger_.warning("Invalid virtual path for BDMV playback: " + logClientText(info.cleanPath));
      return std::string("Access denied: invalid virtual path for BDMV disc");
    }
    // Tested before opening, so that a folder which is no disc gets a different answer from a disc
    // that fails to open.
    if (!isBlurayFolder(*absolute)) {
      logger_.warning("BDMV playback path is not a valid disc: " + *absolute);
      return std::string("Path is not a valid BDMV directory");
    }
    const auto reader = BlurayDiscReader::open(*absolute);
    if (!reader) {
      logger_.error("Failed to open BlurayDiscReader at: " + *absolute);
      return std::string("Failed to open Blu-ray disc");
    }
    const std::vector<BlurayTitleInfo> titles = reader->getTitles(kMinimumTitleSeconds);
    if (titles.empty()) {
      logger_.warning("No titles found for BDMV playback: " + *absolute);
      return std::string("No titles found on Blu-ray disc");
    }
    std::uint32_t number = 0;
    // An index in the path wins over the disc's main title. A negative main title means there is
    // none to use and falls back to 0; casting -1 directly would ask for title 4294967295.
    if (info.titleIndex) {
      number = *info.titleIndex;
    } else {
      const std::int32_t main = reader->mainTitle();
      number = main < 0 ? 0 : static_cast<std::uint32_t>(main);
    }
    // Searched by index because positions can differ from it: in a list holding titles 0, 3 and 7,
    // title 3 sits at position 1.
    const auto title = std::find_if(titles.begin(), titles.end(),
                                    [number](const BlurayTitleInfo& t) { return t.index == number; });
    if (title == titles.end()) {
      logger_.warning(fmt::format("Title index {} not found for BDMV playback: {}", number, *absolute));
      return fmt::format("Title index {} not found on disc", number);
    }
    // Without this test an empty stream list would still be refused below, but with the misleading
    // text of a bad track index.
    if (title->videoStreams.empty()) {
      logger_.warning(fmt::format("BDMV title {} has no video streams: {}", number, *absolute));
      return std::string("Selected title has no video streams");
    }
    if (title->audioStreams.empty()) {
      logger_.warning(fmt::format("BDMV title {} has no audio streams: {}", number, *absolute));
      return std::string("Selected title has no audio streams");
    }
    // Signed counts keep the comparisons with the request's signed indexes free of unsigned
    // conversion, where -1 would turn into a huge number.
    const auto videoCount = static_cast<std::int64_t>(title->videoStreams.size());
    const auto audioCount = static_cast<std::int64_t>(title->audioStreams.size());
    if (request.video_track_index() < 0 || request.video_track_index() >= videoCount) {
      logger_.warning(fmt::format("Invalid BDMV video track index {} for title {} (available={})",
                                  request.video_track_index(), number, videoCount));
      return std::string("Invalid video track index for selected Blu-ray title");
    }
    // With two audio streams, 0 and 1 pass while -1 and 2 are refused. The subscripts after the
    // look-up rely on this check and on the video one above.
    if (request.audio_track_index() < 0 || request.audio_track_index() >= audioCount) {
      logger_.warning(fmt::format("Invalid BDMV audio track index {} for title {} (available={})",
                                  request.audio_track_index(), number, audioCount));
      return std::string("Invalid audio track index for selected Blu-ray title");
    }
    // Copies the title, since the iterator points into a vector that ends with this job.
    return ChosenTitle{*absolute, number, *title};
  });
  std::variant<ChosenTitle, std::string> found = co_await std::move(lookUp);
  if (auto* error = std::get_if<std::string>(&found)) co_return playbackErrorResponse(envelope, *error);
  // The reference title below points into chosen, so chosen must stay in place and unmoved until
  // the end of the function.
  ChosenTitle chosen = std::move(std::get<ChosenTitle>(found));
  const std::uint32_t number = chosen.titleNumber;
  const BlurayTitleInfo& title = chosen.title;

  // 11-13. The stream map and the choice.
  std::vector<std::string> videoItems;
  for (std::size_t i = 0; i < title.videoStreams.size(); ++i) {
    // The bracketed number is the index a client sends to select the track. Stream ids are logged
    // in hexadecimal: 4113 appears as pid=0x1011.
    videoItems.push_back(
        fmt::format("v[{}] pid=0x{:X} codec={}", i, title.videoStreams[i].pid, title.videoStreams[i].codecName));
  }
  std::vector<std::string> audioItems;
  for (std::size_t i = 0; i < title.audioStreams.size(); ++i) {
    const BlurayStreamInfo& stream = title.audioStreams[i];
    audioItems.push_back(fmt::format("a[{}] pid=0x{:X} codec={} lang={}", i, stream.pid, stream.codecName,
                                     logClientText(stream.language)));
  }
  logger_.info(fmt::format("BDMV title {} stream map: {}; {}", number, fmt::join(videoItems, ", "),
                           fmt::join(audioItems, ", ")));
  // Unchecked subscripts: the look-up job has already refused indexes outside these two lists.
  const BlurayStreamInfo& video = title.videoStreams[static_cast<std::size_t>(request.video_track_index())];
  const BlurayStreamInfo& audio = title.audioStreams[static_cast<std::size_t>(request.audio_track_index())];
  logger_.info(fmt::format("BDMV selected video track index={} pid=0x{:X} codec={}", request.video_track_index(),
                           video.pid, video.codecName));
  logger_.info(fmt::format("BDMV selected audio track index={} pid=0x{:X} codec={} lang={}",
                           request.audio_track_index(), audio.pid, audio.codecName, logClientText(audio.language)));
  // A negative index means no subtitle was asked for. Any other value only causes this warning;
  // playback goes on and the index is still passed to the session.
  if (request.subtitle_track_index() >= 0) {
    logger_.warning(fmt::format("BDMV subtitle track selection requested index={}, but BDMV transcoding currently "
                                "does not guarantee subtitle-track-specific burn-in",
                                request.subtitle_track_index()));
  }

  // 14-15. The session.
  const auto [sourceWidth, sourceHeight] = parseBlurayResolution(video.resolution);
  const std::string sessionID = makeUuidString();
  BlurayTranscodingOptions options;
  options.sessionID = sessionID;
  // Copied rather than moved, because the failure rewriting below captures the same path.
  options.discPath = chosen.discPath;
  options.titleIndex = number;
  options.videoTrackIndex = request.video_track_index();
  options.audioTrackIndex = request.audio_track_index();
  options.subtitleTrackIndex = request.subtitle_track_index();
  options.codecPreference = negotiateVideoCodec(request.codec_preference());
  options.targetBitrate = request.target_bitrate();
  options.startOffset = request.offset_seconds();
  // Width and height fall back separately: a request for width 1280 and height 0 gives 1280 by
  // 1080.
  options.outputWidth = request.output_width() > 0 ? request.output_width() : 1920;
  options.outputHeight = request.output_height() > 0 ? request.output_height() : 1080;
  options.sourceWidth = sourceWidth;
  options.sourceHeight = sourceHeight;
  // Every session the same encoder and decoder threads, as pushed ones: the scheduler shares the
  // cores among them.
  options.threads = codecThreadCountsFor(std::max(1u, std::thread::hardware_concurrency()));
  // The answer gives the size the pictures are sent at.
  const ScaledDimensions sent = GStreamerBlurayTranscodingSession::sentPictureSize(options);
  // An unset, zero or negative quality becomes 0.5. This field and those below are filled in after
  // sentPictureSize has read the options; should the size come to depend on one of them, it must
  // be assigned before that call.
  options.quality = request.quality() > 0 ? request.quality() : 0.5;
  options.titleDurationSeconds = title.durationSeconds;
  options.sourceAudioChannels = parseBlurayChannelLayout(audio.channelLayout);
  options.selectedAudioCodecName = audio.codecName;
  options.videoCodecName = video.codecName;
  // Both ids come from the stream entries that the track indexes selected, so index and id name
  // the same stream.
  options.videoPID = video.pid;
  options.audioPID = audio.pid;
  // Building the description asks GStreamer's registry about elements (it may load plugins).
  auto build = runBlocking(mediaStartExecutor_, [options = std::move(options)]() mutable {
    // The options were moved into this job, so the coroutine must not read them afterwards; the
    // sent size was worked out earlier for that reason.
    return std::make_shared<GStreamerBlurayTranscodingSession>(std::move(options));
  });
  std::shared_ptr<GStreamerBlurayTranscodingSession> session = co_await std::move(build);

  // 16-23. The one start path: register, start (the wrapped session's preroll), the client's stream
  // road (a client reached only by HTTP polling has none), the push loop and the answer.
  PreparedStart start{
      .session = session,
      .detail = fmt::format(" title_index={}", number),
      .failed = "BDMV playback failed: ",
      .noStreamRoad = "Client disconnected before BDMV streaming started",
      .answeredFailure = [discPath = chosen.discPath, virtualPath = info.cleanPath](std::string description) {
        // Failure texts may name the disc folder on the server; they are passed on with the
        // client's own path to stand in for it. Both paths are captured by value, so the callback
        // does not depend on this coroutine's locals.
        return withVirtualPath(std::move(description), discPath, virtualPath);
      },
      .durationDecimals = 1,
  };
  // The answer's length and picture size must be filled in before start is moved into
  // startSession. The length is the disc title's own.
  start.answer.set_duration_seconds(title.durationSeconds);
  start.answer.set_video_width(static_cast<std::int32_t>(sent.width));
  start.answer.set_video_height(static_cast<std::int32_t>(sent.height));
  // start, envelope and context are given away here and must not be used after this line.
  auto started = startSession(std::move(start), std::move(envelope), std::move(context));
  co_return co_await std::move(started);
}

}  // namespace marquelle
