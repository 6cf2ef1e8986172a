#include "composition/ServerComposition.h"

#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "channels/ChannelsManager.h"
#include "channels/ProgrammingCoordinator.h"
#include "channels/ProgrammingStore.h"
#include "config/DevicesManager.h"
#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "config/VirtualPathMapper.h"
#include "handlers/ServerMessageHandlers.h"
#include "library/LibraryLocationChanges.h"
#include "library/LibraryScanner.h"
#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "library/MediaProbe.h"
#include "library/ProviderMetadataSource.h"
#include "logging/FileLogWriter.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "photos/PhotosManager.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "providers/ProviderManager.h"
#include "recommendations/RecommendationConcern.h"
#include "recommendations/RecommendationEngine.h"
#include "sessions/ClientSessionManager.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace asio = boost::asio;

ServerComposition::ServerComposition(Options options)
    : options_(options),
      blockingPool_(std::max<std::size_t>(1, options.blockingThreads)),
      ioWork_(asio::make_work_guard(io_)) {
  // What the application object does: the process's coordinator and the log folder.
  // Videos exported from the photo library last one run.
  PhotosManager::cleanupTempFiles();
  // The server's own folders hold logs, keys and settings: private whatever made them before.
  const std::vector<std::string> folderChanges = AppPaths::secureOwnFolders();
  FileLogWriter::shared().configure(AppPaths::logsDirectory());
  for (const std::string& change : folderChanges) logger_.info(change);
  NetworkingCoordinator::Options coordinatorOptions;
  coordinatorOptions.loginDeadline = options_.loginDeadline;
  coordinator_ = NetworkingCoordinator::create(io_, std::move(coordinatorOptions));

  // What the main window's model creates, in its order; none depends on another.
  locationsManager_ = std::make_shared<LocationsManager>();
  // Until the library has opened, a new name would leave the location's items under the old one
  // (for the next clean-up to remove with their history): a rename waits for it.
  locationsManager_->setRootMover([](const LocationsManager::RootRenames&, const std::function<void()>&) {
    return std::optional<std::string>("The library is still opening. Rename the location once it has opened.");
  });
  excludedDirectoriesManager_ = std::make_shared<ExcludedDirectoriesManager>();  // loads its list
  settingsManager_ = std::make_shared<SettingsManager>();
  devicesManager_ = std::make_shared<DevicesManager>();
  sessionManager_ = std::make_shared<ClientSessionManager>();
  photosManager_ = std::make_shared<PhotosManager>(UserDefaults::standard());
  // A photo folder created or made readable while the server runs is served without a restart.
  photosManager_->startAccessWatch();
  ProviderManager::Options providerOptions;
  providerOptions.httpClient = options_.httpClient;
  providerOptions.stop = providerStop_.get_token();
  providerManager_ = std::make_shared<ProviderManager>(UserDefaults::standard(), std::nullopt, providerOptions);

  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.ioThreads); ++i) {
    ioThreads_.emplace_back([this] { io_.run(); });
  }
}

ServerComposition::~ServerComposition() {
  stop();
  // The services go after this; the blocking work that holds them must have ended first.
  if (blockingPoolJoiner_.joinable()) blockingPoolJoiner_.join();
}

void ServerComposition::startLibrary() {
  const std::filesystem::path folder = AppPaths::applicationSupportDirectory();
  try {
    AppPaths::ensureDirectory(folder);
  } catch (const std::exception&) {
    // Shows up as the store's open failure below.
  }
  try {
    auto store = std::make_shared<SQLiteDataStore>((folder / "media.db").string());
    store->initialize();
    dataStore_ = std::move(store);
  } catch (const std::exception& e) {
    // The server runs on without a library: browsing works, library answers say it is missing.
    std::printf("Failed to initialize channels infrastructure: %s\n", e.what());
    std::fflush(stdout);
    logger_.error(fmt::format("Failed to initialize channels infrastructure: {}", e.what()));
    locationsManager_->setRootMover([](const LocationsManager::RootRenames&, const std::function<void()>&) {
      return std::optional<std::string>(
          "The library could not be opened, so the location keeps its name: its items would be left under the old "
          "one. Restart the server once the library can be opened.");
    });
    return;
  }
  // Each service is in its slot before the next is made; one that cannot be made is logged and
  // leaves its slot (and those that need it) empty, and the start-up goes on.
  virtualPathMapper_ = std::make_shared<VirtualPathMapper>(locationsManager_);
  try {
    channelsManager_ = std::make_shared<ChannelsManager>(UserDefaults::standard(), dataStore_,
                                                         ProgrammingStore::makeStandard(), virtualPathMapper_,
                                                         photosManager_);
    programmingCoordinator_ =
        std::make_shared<ProgrammingCoordinator>(channelsManager_, dataStore_, channelsManager_->programmingStore());
    programmingCoordinator_->start();
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to start the channels: {}", e.what()));
  }
  libraryScanner_ = std::make_shared<LibraryScanner>(LibraryScanner::Dependencies{
      dataStore_, locationsManager_, virtualPathMapper_, excludedDirectoriesManager_,
      std::make_shared<GStreamerMediaProbe>(std::chrono::seconds(10)),
      std::make_shared<ProviderMetadataSource>(providerManager_)});
  libraryCleaner_ = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{
      dataStore_, locationsManager_, virtualPathMapper_, excludedDirectoriesManager_});
  libraryValidator_ =
      std::make_shared<LibraryValidator>(LibraryValidator::Dependencies{dataStore_, virtualPathMapper_});
  libraryScanner_->setLibraryCleaner(libraryCleaner_);
  libraryScanner_->setLibraryValidator(libraryValidator_);
  libraryCleaner_->setLibraryScanner(libraryScanner_);
  libraryCleaner_->setLibraryValidator(libraryValidator_);
  libraryValidator_->setLibraryScanner(libraryScanner_);
  libraryValidator_->setLibraryCleaner(libraryCleaner_);
  // The validation results and the channels' schedules follow the library's records when a
  // location's name changes or its files go to another location (files of their own: a failure
  // there is logged, and the next validation or schedule update names the files afresh).
  std::weak_ptr<ProgrammingStore> schedules;
  if (channelsManager_) schedules = channelsManager_->programmingStore();
  auto followLibrary = [schedules, validator = std::weak_ptr<LibraryValidator>(libraryValidator_),
                        logger = logger_](const LocationsManager::RootRenames& moves) {
    if (moves.empty()) return;
    if (const auto results = validator.lock()) {
      try {
        results->moveVirtualRoots(moves);
      } catch (const std::exception& e) {
        logger.error(fmt::format("Validation results keep the files' old paths until the next validation: {}",
                                 e.what()));
      }
    }
    if (const auto store = schedules.lock()) {
      try {
        store->moveVirtualRoots(moves);
      } catch (const std::exception& e) {
        logger.error(fmt::format("Channel schedules keep the files' old paths until their next update: {}", e.what()));
      }
    }
  };
  // A location's new name moves the library's records with it, in the change that stores the name.
  auto libraryMover =
      makeLibraryRootMover(LibraryWork{dataStore_, libraryScanner_, libraryCleaner_, libraryValidator_});
  locationsManager_->setRootMover([libraryMover = std::move(libraryMover), followLibrary](
                                      const LocationsManager::RootRenames& renames,
                                      const std::function<void()>& storeName) -> std::optional<std::string> {
    std::optional<std::string> refusal = libraryMover(renames, storeName);
    if (refusal) return refusal;
    // The library has moved: what follows must not undo the new name.
    followLibrary(renames);
    return std::nullopt;
  });
  // A location goes only while no library work holds its paths; the files another location holds
  // move to it, and the clean-up then lists what it left in the library.
  locationsManager_->setRemovalGuard(makeLibraryRemovalGuard(
      LibraryWork{dataStore_, libraryScanner_, libraryCleaner_, libraryValidator_},
      [cleaner = std::weak_ptr<LibraryCleaner>(libraryCleaner_), followLibrary, logger = logger_](
          const auto& gate, const LocationsManager::RootRenames& moves) {
        followLibrary(moves);
        const auto running = cleaner.lock();
        if (!running) return;
        try {
          (void)running->startCleanupScan(gate);
        } catch (const std::exception& e) {
          logger.warning(fmt::format("Clean-up scan after removing a location not started: {}", e.what()));
        }
      }));
  libraryCleaner_->startScheduler();
}

void ServerComposition::start() {
  // 1. Media engine.
  GStreamerInitializer::shared().initialize();

  // 2. Library infrastructure.
  startLibrary();

  // 3. Request handling: the playback-session registry, then the handlers.
  transcodingSessionManager_ =
      std::make_shared<TranscodingSessionManager>(PlaybackSessionLimits::load(*UserDefaults::standard()));
  ServerMessageHandlers::Dependencies dependencies;
  dependencies.sessionManager = sessionManager_;
  dependencies.settingsManager = settingsManager_;
  dependencies.devicesManager = devicesManager_;
  dependencies.locationsManager = locationsManager_;
  dependencies.dataStore = dataStore_;
  dependencies.blockingExecutor = blockingPool_.get_executor();
  dependencies.transcodingSessionManager = transcodingSessionManager_;
  dependencies.channelsManager = channelsManager_;
  dependencies.providerManager = providerManager_;
  dependencies.photosManager = photosManager_;
  dependencies.listenerPorts = [coordinator = std::weak_ptr<NetworkingCoordinator>(coordinator_)] {
    ListenerPorts ports;
    if (const auto running = coordinator.lock()) {
      if (const std::shared_ptr<WebSocketServer> server = running->webSocketServer()) {
        ports.webSocketTLS = server->boundPort().value_or(0);
        ports.webSocketPlain = server->boundPlainPort().value_or(0);
      }
      if (const std::shared_ptr<HLSHTTPServer> hls = running->hlsServer()) ports.hls = hls->port().value_or(0);
      if (const std::shared_ptr<HTTPPollServer> poll = running->httpPollServer()) {
        ports.httpPoll = poll->port().value_or(0);
      }
    }
    return ports;
  };
  // Recommendations: sessions idle for 300 s expire; splits within 0.08 of the best balance are
  // drawn from; a side's title is drawn from its 4 richest.
  RecommendationEngine::Options recommendationOptions;
  recommendationOptions.sessionTimeout = std::chrono::seconds(300);
  recommendationOptions.splitQualityTolerance = 0.08;
  recommendationOptions.representativeTopK = 4;
  recommendationEngine_ = std::make_shared<RecommendationEngine>(std::move(recommendationOptions));
  dependencies.additionalConcerns.push_back(std::make_shared<RecommendationConcern>(
      RecommendationConcern::Dependencies{recommendationEngine_, dataStore_, blockingPool_.get_executor()}));
  auto handlers = ServerMessageHandlers::create(std::move(dependencies));
  handlers->registerAll(coordinator_->router());
  serverMessageHandlers_ = handlers;
  // A client that disconnects loses its playback sessions.
  coordinator_->setTranscodingSessionManager(
      [registry = std::weak_ptr<TranscodingSessionManager>(transcodingSessionManager_)](const std::string& clientID) {
        if (const auto sessions = registry.lock()) sessions->stopSessionsForClient(clientID);
      });
  coordinator_->setHTTPPollDependencies(handlers->authThrottler(), sessionManager_, devicesManager_, settingsManager_);

  // 4. Listeners.
  coordinator_->startServerWithRetry(options_.port ? options_.port : ServerConfiguration::load().port);
}

std::optional<std::uint16_t> ServerComposition::webSocketPort() const {
  const std::shared_ptr<WebSocketServer> server = coordinator_->webSocketServer();
  return server ? server->boundPort() : std::nullopt;
}

void ServerComposition::stop(std::chrono::milliseconds timeout) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // One bound for the whole stop: what has not ended by then ends with the process.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  providerStop_.request_stop();
  if (programmingCoordinator_) programmingCoordinator_->stop();
  if (libraryScanner_) libraryScanner_->cancelScan();
  if (libraryCleaner_) {
    libraryCleaner_->stopScheduler();
    if (libraryCleaner_->isCleanupInProgress()) libraryCleaner_->cancelCleanupScan();
  }
  if (libraryValidator_ && libraryValidator_->isValidationRunning()) libraryValidator_->cancelValidation();
  // Every playback session, of every kind and also one still starting, stops at once and releases
  // its pipeline while the listeners close their clients; no new one starts.
  if (transcodingSessionManager_) transcodingSessionManager_->beginShutdown();
  // The listeners, and the coordinator's own thread (a key generation may still be running).
  coordinator_->stop(std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now())));
  if (transcodingSessionManager_ && !transcodingSessionManager_->waitForStops(deadline)) {
    logger_.warning("Playback sessions still stopping at quit; they end with the process");
  }
  ioWork_.reset();
  io_.stop();
  for (std::thread& thread : ioThreads_) {
    thread.join();
  }
  ioThreads_.clear();
  // Work already on the blocking pool (a store write, a long library query) finishes if it can
  // within the bound; a job that runs longer is not waited for here.
  std::promise<void> joined;
  std::future<void> poolJoined = joined.get_future();
  blockingPoolJoiner_ = std::thread([this, joined = std::move(joined)]() mutable {
    blockingPool_.join();
    joined.set_value();
  });
  if (poolJoined.wait_until(deadline) != std::future_status::ready) {
    logger_.warning("Blocking work still running at quit; it ends with the process");
  }
}

}  // namespace marquelle
