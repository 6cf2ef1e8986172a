// The clients' playback status reports: the adaptive bitrate of each video session.
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "handlers/BlockingWork.h"
#include "handlers/ServerMessageHandlers.h"
#include "media/AdaptiveBitrateController.h"
#include "media/GStreamerTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "server/NetworkingCoordinator.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// Client buffers beyond an hour say nothing more about the network; non-finite values say nothing.
double saneBufferSeconds(double seconds) {
  return std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3600.0) : 0.0;
}

}  // namespace

std::int64_t ServerMessageHandlers::addAbrController(const std::string& sessionID, std::int64_t outputWidth,
                                                    std::int64_t outputHeight) {
  AdaptiveBitrateController controller(AdaptiveBitrateController::Config::forOutputSize(outputWidth, outputHeight));
  const std::int64_t maxBitrate = controller.config.maxBitrateBps;
  std::lock_guard lock(abrMutex_);
  abrControllers_.insert_or_assign(sessionID, std::move(controller));
  return maxBitrate;
}

std::optional<std::int64_t> ServerMessageHandlers::removeAbrController(const std::string& sessionID) {
  std::lock_guard lock(abrMutex_);
  auto it = abrControllers_.find(sessionID);
  if (it == abrControllers_.end()) return std::nullopt;
  const std::int64_t bitrate = it->second.currentBitrateBps;
  abrControllers_.erase(it);
  return bitrate;
}

bool ServerMessageHandlers::hasAbrController(const std::string& sessionID) const {
  std::lock_guard lock(abrMutex_);
  return abrControllers_.contains(sessionID);
}

asio::awaitable<std::optional<MessageEnvelope>> ServerMessageHandlers::handlePlaybackStatusReport(
    const PlaybackStatusReport& report, const MessageEnvelope&, const std::string& clientID) {
  const std::string& sessionID = report.session_id();
  if (sessionID.empty()) co_return std::nullopt;
  // Reports count only from a logged-in client and only for its own sessions.
  if (!isAuthenticated(clientID)) co_return std::nullopt;
  if (!transcodingSessionManager_) co_return std::nullopt;
  if (std::optional<std::string> owner = transcodingSessionManager_->clientOf(sessionID); owner && *owner != clientID) {
    co_return std::nullopt;
  }

  const double videoBuffer = saneBufferSeconds(report.video_buffer_seconds());
  const double audioBuffer = saneBufferSeconds(report.audio_buffer_seconds());
  const std::int64_t throughput = std::max<std::int64_t>(report.estimated_throughput_bps(), 0);

  // One lock around read, decision and write-back, so two reports of one session never lose
  // each other's update. The decision is arithmetic only.
  std::optional<std::int64_t> newBitrate;
  {
    std::lock_guard lock(abrMutex_);
    auto it = abrControllers_.find(sessionID);
    if (it == abrControllers_.end()) co_return std::nullopt;
    logger_.debug(fmt::format("[ABR] Status report: session={}, videoBuf={:.2f}s, audioBuf={:.2f}s, "
                              "throughput={}kbps, currentBitrate={}kbps",
                              sessionID, videoBuffer, audioBuffer, throughput / 1000,
                              it->second.currentBitrateBps / 1000));
    newBitrate = it->second.processReport(videoBuffer, audioBuffer, throughput);
  }
  if (!newBitrate) co_return std::nullopt;

  std::shared_ptr<GStreamerTranscodingSession> session = transcodingSessionManager_->session(sessionID);
  if (!session) co_return std::nullopt;
  // The encoder setting takes the session's lock: on the blocking pool, not on an I/O thread.
  const std::uint64_t kilobits = static_cast<std::uint64_t>(*newBitrate / 1000);
  auto apply = runBlocking(blockingExecutor_, [session, kilobits] { session->setEncoderBitrate(kilobits); });
  co_await std::move(apply);

  BitrateChangeNotification notification;
  notification.set_session_id(sessionID);
  notification.set_new_bitrate_bps(*newBitrate);
  MessageEnvelope envelope = createStreamEnvelope(sessionID, std::move(notification), "abr.bitrateChange");
  if (std::shared_ptr<NetworkingCoordinator> coordinator = this->coordinator()) {
    try {
      auto send = coordinator->sendMessage(std::move(envelope), clientID);
      co_await std::move(send);
    } catch (const std::exception&) {
      // A lost notification is not retried; the client learns the bitrate from the next change.
    }
  }
  co_return std::nullopt;
}

}  // namespace marquelle
