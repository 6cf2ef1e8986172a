#include "handlers/PhotosHandlers.h"
#include "handlers/ServerMessageHandlers.h"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "handlers/AbrControllers.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ChannelsConcern.h"
#include "handlers/LibraryConcern.h"
#include "handlers/LyricsConcern.h"
#include "handlers/PlayHistoryConcern.h"
#include "handlers/PlaybackConcern.h"
#include "handlers/RequestKinds.h"
#include "handlers/StatusReportConcern.h"
#include "handlers/ThumbnailsConcern.h"
#include "handlers/UnavailableConcern.h"
#include "logging/LogText.h"
#include "platform/FileUtil.h"
#include "media/GStreamerMetadataExtractor.h"
#include "providers/ProviderManager.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"
#include "server/MessageRouter.h"

namespace marquelle {

namespace asio = boost::asio;

std::shared_ptr<ServerMessageHandlers> ServerMessageHandlers::create(Dependencies dependencies) {
  return std::shared_ptr<ServerMessageHandlers>(new ServerMessageHandlers(std::move(dependencies)));
}

ServerMessageHandlers::ServerMessageHandlers(Dependencies dependencies)
    : sessionManager_(std::move(dependencies.sessionManager)),
      authThrottler_(dependencies.authThrottler ? std::move(dependencies.authThrottler)
                                                : std::make_shared<AuthenticationThrottler>()) {
  // A path mapper of its own over the shared locations, used by browsing and playback.
  auto pathMapper = std::make_shared<VirtualPathMapper>(dependencies.locationsManager);
  auto abrControllers = std::make_shared<AbrControllers>();
  const auto metadataExtractor = dependencies.metadataExtractor ? std::move(dependencies.metadataExtractor)
                                                                : std::make_shared<GStreamerMetadataExtractor>();

  std::function<std::uint16_t()> runningHLSPort;
  if (dependencies.listenerPorts) {
    runningHLSPort = [ports = dependencies.listenerPorts] { return static_cast<std::uint16_t>(ports().hls); };
  }
  login_ = std::make_shared<LoginConcern>(LoginConcern::Dependencies{
      sessionManager_, std::move(dependencies.settingsManager), std::move(dependencies.devicesManager),
      authThrottler_, dependencies.blockingExecutor, std::move(dependencies.computerName),
      std::move(dependencies.listenerPorts)});
  // Without a photo library every photo request answers that photos are not available.
  auto photos = dependencies.photosManager ? std::make_shared<PhotosHandlers>(std::move(dependencies.photosManager))
                                           : nullptr;
  browse_ = std::make_shared<BrowseConcern>(
      BrowseConcern::Dependencies{pathMapper, dependencies.dataStore, dependencies.blockingExecutor, photos});
  PlaybackConcern::Dependencies playbackDependencies{pathMapper, dependencies.blockingExecutor,
                                                     dependencies.transcodingSessionManager, metadataExtractor,
                                                     abrControllers};
  playbackDependencies.photos = photos;
  playbackDependencies.runningHLSPort = std::move(runningHLSPort);
  playback_ = std::make_shared<PlaybackConcern>(std::move(playbackDependencies));
  statusReports_ = std::make_shared<StatusReportConcern>(StatusReportConcern::Dependencies{
      dependencies.blockingExecutor, dependencies.transcodingSessionManager, abrControllers});
  library_ = std::make_shared<LibraryConcern>(LibraryConcern::Dependencies{
      dependencies.dataStore, pathMapper, dependencies.blockingExecutor, {}, metadataExtractor, browse_, photos});
  ThumbnailsConcern::Dependencies thumbnailDependencies{pathMapper, dependencies.dataStore, browse_,
                                                       dependencies.blockingExecutor, {},
                                                       std::move(dependencies.thumbnailQueue)};
  thumbnailDependencies.cacheFolder = std::move(dependencies.thumbnailCacheFolder);
  thumbnailDependencies.generator = std::move(dependencies.thumbnailGenerator);
  thumbnailDependencies.imageService = ProviderEndpoints().tmdbImageService;
  if (dependencies.providerManager) {
    thumbnailDependencies.imageService = dependencies.providerManager->endpoints().tmdbImageService;
    if (const auto client = dependencies.providerManager->httpClient()) {
      thumbnailDependencies.caCertificateFile = client->options().caCertificateFile;
    }
  }
  thumbnailDependencies.photos = photos;
  thumbnails_ = std::make_shared<ThumbnailsConcern>(std::move(thumbnailDependencies));
  ChannelsConcern::Dependencies channelDependencies{std::move(dependencies.channelsManager),
                                                   std::move(dependencies.programmingStore), dependencies.dataStore,
                                                   pathMapper, dependencies.blockingExecutor};
  channelDependencies.thumbnails = thumbnails_;
  channelDependencies.photos = photos;
  channels_ = std::make_shared<ChannelsConcern>(std::move(channelDependencies));
  lyrics_ = std::make_shared<LyricsConcern>(LyricsConcern::Dependencies{
      std::move(dependencies.providerManager), dependencies.dataStore, pathMapper, metadataExtractor,
      dependencies.blockingExecutor});
  playHistory_ = std::make_shared<PlayHistoryConcern>(
      PlayHistoryConcern::Dependencies{sessionManager_, dependencies.dataStore, dependencies.blockingExecutor});
  registerConcerns(std::move(dependencies.additionalConcerns));
}

ServerMessageHandlers::~ServerMessageHandlers() = default;

// The registration place. To add a concern (thumbnails, play history, recommendations,
// channels, photos, ...): write a class deriving from HandlerConcern (HandlerConcern.h) in files of
// its own, give it the services it needs in the constructor above, and append it here. It registers
// one handler per request kind it serves; a later registration replaces an earlier one, so a
// concern listed after UnavailableConcern takes over that kind's "not available" answer. Login
// checks and failure answers need nothing from the concern: the table in RequestKinds.cpp holds
// both for every kind.
void ServerMessageHandlers::registerConcerns(std::vector<std::shared_ptr<HandlerConcern>> additional) {
  concerns_ = {
      std::make_shared<UnavailableConcern>(),
      login_,
      browse_,
      playback_,
      statusReports_,
      channels_,
      library_,
      lyrics_,
      playHistory_,
      thumbnails_,
  };
  concerns_.insert(concerns_.end(), additional.begin(), additional.end());
  for (const std::shared_ptr<HandlerConcern>& concern : concerns_) {
    concern->registerHandlers(*this);
  }
}

void ServerMessageHandlers::add(MessageEnvelope::MessageCase kind, RequestHandler handler) {
  std::lock_guard lock(handlersMutex_);
  handlers_[static_cast<int>(kind)] = std::move(handler);
}

RequestHandler ServerMessageHandlers::handlerFor(MessageEnvelope::MessageCase kind) const {
  std::lock_guard lock(handlersMutex_);
  const auto found = handlers_.find(static_cast<int>(kind));
  return found == handlers_.end() ? RequestHandler{} : found->second;
}

bool ServerMessageHandlers::isAuthenticated(const std::string& clientID) const {
  const std::optional<ClientSession> session = sessionManager_->session(clientID);
  return session && session->isAuthenticated;
}

void ServerMessageHandlers::registerAll(MessageRouter& router) {
  // The router holds this object strongly through the handler; this object holds nothing of the
  // transport, so there is no cycle.
  MessageHandler edge = [self = shared_from_this()](MessageEnvelope envelope,
                                                    RequestContext context) -> asio::awaitable<std::optional<MessageEnvelope>> {
    return self->handleControlRequest(std::move(envelope), std::move(context));
  };
  router.registerHandler(MESSAGE_TYPE_CONTROL_REQUEST, edge);
  router.setFallbackHandler(std::move(edge));
  logger_.info("Registered all server message handlers");
}

asio::awaitable<std::optional<MessageEnvelope>> ServerMessageHandlers::handleControlRequest(MessageEnvelope envelope,
                                                                                          RequestContext context) {
  const int type = static_cast<int>(envelope.message_type());
  const RequestKind* kind = findRequestKind(envelope.message_case());
  if (type != MESSAGE_TYPE_CONTROL_REQUEST) {
    // A request is answered, so its sender learns what it did wrong (and is not left waiting).
    if (kind != nullptr) {
      if (std::optional<MessageEnvelope> refusal = kind->failureResponse(
              envelope, fmt::format("Invalid message type {}: requests must have message_type "
                                    "MESSAGE_TYPE_CONTROL_REQUEST (1)",
                                    type))) {
        logger_.warning(fmt::format("Client {} sent a {} request under message_type {}", logId(context.clientID),
                                    kind->name, type));
        co_return refusal;
      }
    }
    // Nothing else under another type asks for an answer: a keep-alive (an empty message is an
    // envelope of type 0), a report or offset update, a response. Ignored; the connection and its
    // sessions go on.
    if (type == MESSAGE_TYPE_HEARTBEAT && envelope.message_case() == MessageEnvelope::MESSAGE_NOT_SET) {
      logger_.debug(fmt::format("Ignoring a heartbeat from client {}", logId(context.clientID)));
      co_return std::nullopt;
    }
    logger_.warning(fmt::format("No handler registered for message type: {}", type));
    co_return std::nullopt;
  }
  if (envelope.message_case() == MessageEnvelope::MESSAGE_NOT_SET) {
    // A failed request: logged, never answered; the connection stays open.
    logger_.error("Envelope has no message in oneof");
    throw std::invalid_argument("No message in envelope");
  }
  if (kind == nullptr) {
    // Responses, stream messages and notifications are the server's to send, not a client's.
    logger_.warning("Client sent a response/data message type, ignoring");
    co_return std::nullopt;
  }
  if (kind->needsLogin && !isAuthenticated(context.clientID)) {
    logger_.debug(fmt::format("Refusing {} request from client {}: not logged in", kind->name,
                              logId(context.clientID)));
    co_return kind->failureResponse(envelope, std::string(kAuthenticationRequired));
  }

  std::optional<std::string> failure;
  std::optional<std::string> logged;  // when the log may say more than the client is told
  if (RequestHandler handler = handlerFor(kind->messageCase)) {
    try {
      // Kept in a named variable before it is awaited (see async/BlockingWork.h).
      auto handling = handler(envelope, context);
      co_return co_await std::move(handling);
    } catch (const std::filesystem::filesystem_error& error) {
      // Answers never name the server's own paths; the log keeps them.
      failure = describeWithoutPaths(error);
      logged = error.what();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "Unknown error";
    }
  } else {
    failure = "This request is not supported by this server";
  }
  logger_.error(fmt::format("Handling {} request failed for client {}: {}", kind->name, logId(context.clientID),
                            logClientText(logged.value_or(*failure))));
  co_return kind->failureResponse(envelope, std::move(*failure));
}

}  // namespace marquelle
