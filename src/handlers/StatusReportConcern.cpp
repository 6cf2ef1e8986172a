// The clients' playback status reports: the adaptive bitrate of each video session.
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/AbrControllers.h"
#include "handlers/ServerMessageHandlers.h"
#include "handlers/StatusReportConcern.h"
#include "logging/LogText.h"
#include "media/AdaptiveBitrateController.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Client buffers beyond an hour say nothing more about the network; non-finite values say nothing.
double saneBufferSeconds(double seconds) {
  return std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3600.0) : 0.0;
}

}  // namespace

StatusReportConcern::StatusReportConcern(Dependencies dependencies) : services_(std::move(dependencies)) {}

void StatusReportConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kPlaybackStatusReport,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handlePlaybackStatusReport(envelope.playback_status_report(), envelope, context);
               });
}

asio::awaitable<std::optional<MessageEnvelope>> StatusReportConcern::handlePlaybackStatusReport(
    const PlaybackStatusReport& report, const MessageEnvelope&, const RequestContext& context) {
  const std::string& clientID = context.clientID;
  const std::string& sessionID = report.session_id();
  if (sessionID.empty()) co_return std::nullopt;
  // Reports count only for the client's own sessions.
  const std::shared_ptr<TranscodingSessionManager>& sessions = services_.transcodingSessionManager;
  if (!sessions) co_return std::nullopt;
  if (std::optional<std::string> owner = sessions->clientOf(sessionID); owner && *owner != clientID) {
    co_return std::nullopt;
  }

  const double videoBuffer = saneBufferSeconds(report.video_buffer_seconds());
  const double audioBuffer = saneBufferSeconds(report.audio_buffer_seconds());
  const std::int64_t throughput = std::max<std::int64_t>(report.estimated_throughput_bps(), 0);

  // One lock around read, decision and write-back, so two reports of one session never lose
  // each other's update. The decision is arithmetic only.
  const std::optional<std::int64_t> newBitrate =
      services_.abrControllers->update(sessionID, [&](AdaptiveBitrateController& controller) {
        logger_.debug(fmt::format("[ABR] Status report: session={}, videoBuf={:.2f}s, audioBuf={:.2f}s, "
                                  "throughput={}kbps, currentBitrate={}kbps",
                                  logId(sessionID), videoBuffer, audioBuffer, throughput / 1000,
                                  controller.currentBitrateBps / 1000));
        return controller.processReport(videoBuffer, audioBuffer, throughput);
      });
  if (!newBitrate) co_return std::nullopt;

  std::shared_ptr<GStreamerTranscodingSession> session = sessions->find<GStreamerTranscodingSession>(sessionID);
  if (!session) co_return std::nullopt;
  // The encoder setting takes the session's lock: on the blocking pool, not on an I/O thread.
  const std::uint64_t kilobits = static_cast<std::uint64_t>(*newBitrate / 1000);
  auto apply = runBlocking(services_.blockingExecutor, [session, kilobits] { session->setEncoderBitrate(kilobits); });
  co_await std::move(apply);

  BitrateChangeNotification notification;
  notification.set_session_id(sessionID);
  notification.set_new_bitrate_bps(*newBitrate);
  MessageEnvelope envelope = ServerMessageHandlers::createStreamEnvelope(sessionID, std::move(notification), "abr.bitrateChange");
  try {
    auto send = context.send(std::move(envelope));
    co_await std::move(send);
  } catch (const std::exception&) {
    // A lost notification is not retried; the client learns the bitrate from the next change.
  }
  co_return std::nullopt;
}

}  // namespace marquelle
