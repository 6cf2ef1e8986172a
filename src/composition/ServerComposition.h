#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "logging/AppLogger.h"

namespace marquelle {

class ChannelsManager;
class ClientSessionManager;
class DevicesManager;
class ExcludedDirectoriesManager;
class HttpClient;
class LibraryScanner;
class LibraryCleaner;
class LibraryValidator;
class LocationsManager;
class NetworkingCoordinator;
class ProgrammingCoordinator;
class ProviderManager;
class RecommendationEngine;
class SQLiteDataStore;
class ServerMessageHandlers;
class PhotosManager;
class SettingsManager;
class TranscodingSessionManager;
class VirtualPathMapper;

// The composition root (no Qt here): creates every service in the start-up order, wires them together and
// starts the listeners. The Qt application owns one; end-to-end tests run one without Qt.
//
// Construction makes what the window's model makes (locations, exclusions, settings, devices,
// client sessions, metadata providers) plus the event loops: one io_context served by `ioThreads`
// threads for every listener, connection and timer, and a blocking pool for SQLite, file walks and
// key derivation. start() runs the start-up task: GStreamer; the library: the store in the
// application-support folder "Marquelle" (opened and migrated; when that fails the server runs on
// without a library and the library slots stay empty), the path mapper, the channels manager, the
// programming coordinator (started: hourly schedule updates), the library scanner (idle until a
// scan is asked for), the library cleaner (its daily 03:00 scan scheduled) and the library
// validator (its results loaded), the three linked so none starts while another runs; then the request handlers
// registered with the coordinator, and the listeners with retry.
//
// Concurrency: construct, start() and stop() one after another, never at the same time (the
// window's model runs start() on a thread of its own, so the window stays responsive, and joins it
// before it reads the slots or stops the server). The services themselves are safe from any
// thread; the slots are set during start() and read afterwards.
class ServerComposition {
 public:
  struct Options {
    // The TLS WebSocket port of this run (0: the system picks one); the stored setting when absent.
    std::optional<std::uint16_t> port;
    std::size_t ioThreads = 2;
    std::size_t blockingThreads = 4;
    // How long a WebSocket connection may stay without logging in before it is closed.
    std::chrono::milliseconds loginDeadline = std::chrono::seconds(30);
    // The outgoing HTTPS client of the metadata services (tests pass one that trusts their local
    // server); one over the system's certificate store when null.
    std::shared_ptr<const HttpClient> httpClient;
  };

  explicit ServerComposition(Options options);
  ServerComposition() : ServerComposition(Options{}) {}
  // Stops (as stop() with the default bound) if still running.
  ~ServerComposition();
  ServerComposition(const ServerComposition&) = delete;
  ServerComposition& operator=(const ServerComposition&) = delete;

  // The start-up task; returns once the listeners' start has been requested (they start, and are
  // retried, in the background).
  void start();
  // Stops within `timeout` as a whole: the WebSocket server closes its clients, every playback
  // session stops and releases its pipeline, the event loops end and the blocking pool finishes
  // its work; what is still running at the bound is not waited for (it ends with the process).
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(1));

  const std::shared_ptr<LocationsManager>& locationsManager() const { return locationsManager_; }
  const std::shared_ptr<ExcludedDirectoriesManager>& excludedDirectoriesManager() const {
    return excludedDirectoriesManager_;
  }
  const std::shared_ptr<SettingsManager>& settingsManager() const { return settingsManager_; }
  const std::shared_ptr<PhotosManager>& photosManager() const { return photosManager_; }
  const std::shared_ptr<DevicesManager>& devicesManager() const { return devicesManager_; }
  const std::shared_ptr<ClientSessionManager>& sessionManager() const { return sessionManager_; }
  const std::shared_ptr<NetworkingCoordinator>& coordinator() const { return coordinator_; }
  const std::shared_ptr<ProviderManager>& providerManager() const { return providerManager_; }
  // Empty until start() has run that step (and for good when the library could not be opened).
  const std::shared_ptr<SQLiteDataStore>& dataStore() const { return dataStore_; }
  const std::shared_ptr<VirtualPathMapper>& virtualPathMapper() const { return virtualPathMapper_; }
  const std::shared_ptr<ChannelsManager>& channelsManager() const { return channelsManager_; }
  const std::shared_ptr<ProgrammingCoordinator>& programmingCoordinator() const { return programmingCoordinator_; }
  const std::shared_ptr<LibraryScanner>& libraryScanner() const { return libraryScanner_; }
  const std::shared_ptr<LibraryCleaner>& libraryCleaner() const { return libraryCleaner_; }
  const std::shared_ptr<LibraryValidator>& libraryValidator() const { return libraryValidator_; }
  const std::shared_ptr<ServerMessageHandlers>& serverMessageHandlers() const { return serverMessageHandlers_; }
  const std::shared_ptr<TranscodingSessionManager>& transcodingSessionManager() const {
    return transcodingSessionManager_;
  }
  // The recommendation sessions of every client; made by start().
  const std::shared_ptr<RecommendationEngine>& recommendationEngine() const { return recommendationEngine_; }

  // The port the TLS WebSocket listener is bound to, once it runs.
  std::optional<std::uint16_t> webSocketPort() const;
  // The executor of the event loop that carries listeners, connections and timers.
  boost::asio::any_io_executor ioExecutor() { return io_.get_executor(); }
  // The executor of the blocking pool (SQLite, file walks, key derivation).
  boost::asio::any_io_executor blockingExecutor() { return blockingPool_.get_executor(); }

 private:
  void startLibrary();

  Options options_;
  AppLogger logger_{"ServerComposition"};

  // The blocking pool outlives the event loop: work left queued on the stopped loop goes with it,
  // and can hold strands of the pool (the handlers'). The pool's own queue is empty by then: the
  // destructor waits for its join.
  boost::asio::thread_pool blockingPool_;
  std::thread blockingPoolJoiner_;  // joins the pool at stop(); itself joined by the destructor
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ioWork_;
  std::vector<std::thread> ioThreads_;
  bool stopped_ = false;

  std::shared_ptr<NetworkingCoordinator> coordinator_;
  std::shared_ptr<LocationsManager> locationsManager_;
  std::shared_ptr<ExcludedDirectoriesManager> excludedDirectoriesManager_;
  std::shared_ptr<SettingsManager> settingsManager_;
  std::shared_ptr<DevicesManager> devicesManager_;
  std::shared_ptr<ClientSessionManager> sessionManager_;
  std::shared_ptr<PhotosManager> photosManager_;
  // Ends the metadata services' limiter waits at stop().
  std::stop_source providerStop_;
  std::shared_ptr<ProviderManager> providerManager_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<VirtualPathMapper> virtualPathMapper_;
  std::shared_ptr<ChannelsManager> channelsManager_;
  std::shared_ptr<ProgrammingCoordinator> programmingCoordinator_;
  std::shared_ptr<LibraryScanner> libraryScanner_;
  std::shared_ptr<LibraryCleaner> libraryCleaner_;
  std::shared_ptr<LibraryValidator> libraryValidator_;
  std::shared_ptr<TranscodingSessionManager> transcodingSessionManager_;
  std::shared_ptr<RecommendationEngine> recommendationEngine_;
  std::shared_ptr<ServerMessageHandlers> serverMessageHandlers_;
};

}  // namespace marquelle
