#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "config/DevicesManager.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "handlers/ServerMessageHandlers.h"
#include "marquelle.pb.h"
#include "platform/KeychainStore.h"
#include "sessions/ClientSessionManager.h"
#include "server/MessageRouter.h"
#include "server/RequestContext.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// The transport side of a request context: keeps what handlers send to the client.
class RecordingTransport : public ClientTransport {
 public:
  boost::asio::awaitable<void> sendToClient(MessageEnvelope envelope, std::string) override {
    {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(envelope));
    }
    co_return;
  }
  std::shared_ptr<ClientStreamSink> streamSink(const std::string&) const override { return nullptr; }
  bool holdsClient(const std::string&) const override { return connected.load(); }

  std::vector<MessageEnvelope> sentMessages() const {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::atomic<bool> connected{true};
  mutable std::mutex mutex;
  std::vector<MessageEnvelope> sent;  // guarded by mutex
};

// A stream road that counts the stream bytes pushed through it and keeps the messages.
class CountingStreamSink : public ClientStreamSink {
 public:
  boost::asio::awaitable<void> sendStreamData(std::string bytes) override {
    received += bytes.size();
    {
      std::lock_guard lock(mutex);
      if (kept.size() < kMaxKept) kept.push_back(std::move(bytes));
    }
    co_return;
  }
  std::vector<std::string> keptBytes() const {
    std::lock_guard lock(mutex);
    return kept;
  }

  static constexpr std::size_t kMaxKept = 4096;
  std::atomic<std::size_t> received{0};
  mutable std::mutex mutex;
  std::vector<std::string> kept;  // guarded by mutex: the first kMaxKept messages
};

// A transport that also has a stream road, so pushed playback sessions can start.
class StreamingTransport : public RecordingTransport {
 public:
  std::shared_ptr<ClientStreamSink> streamSink(const std::string&) const override { return sink; }
  std::shared_ptr<CountingStreamSink> sink = std::make_shared<CountingStreamSink>();
};

// The handler object over real managers in a private home and a real library file, with one
// thread standing in for the I/O threads and a separate blocking pool.
class HandlerHarness {
 public:
  // `customize` may add services to the handler object's dependencies before it is created.
  explicit HandlerHarness(bool withStore = true,
                          const std::function<void(ServerMessageHandlers::Dependencies&)>& customize = {}) {
    std::filesystem::create_directories(home.dataHome() / "Marquelle");
    settings = std::make_shared<SettingsManager>(home.defaults(),
                                                 std::make_shared<KeychainStore>(home.dataHome() / "keychain"));
    locations = std::make_shared<LocationsManager>(home.defaults());
    devices = std::make_shared<DevicesManager>(home.defaults());
    if (withStore) {
      store = std::make_shared<SQLiteDataStore>((home.dataHome() / "Marquelle" / "media.db").string());
      store->initialize();
    }
    ServerMessageHandlers::Dependencies dependencies;
    dependencies.sessionManager = sessions;
    dependencies.settingsManager = settings;
    dependencies.devicesManager = devices;
    dependencies.locationsManager = locations;
    dependencies.dataStore = store;
    dependencies.blockingExecutor = blocking.get_executor();
    dependencies.computerName = [] { return std::optional<std::string>("Test Machine"); };
    if (customize) customize(dependencies);
    handlers = ServerMessageHandlers::create(std::move(dependencies));
    handlers->registerAll(router);
  }

  ~HandlerHarness() {
    io.join();
    blocking.join();
  }

  // The context of a request from `clientID` over the recording transport.
  RequestContext context(const std::string& clientID = "client-1") const {
    RequestContext context;
    context.clientID = clientID;
    context.remoteAddress = "unknown";
    context.transport = transport;
    return context;
  }

  // Routes one envelope as the transport does, on the I/O thread, and waits for its answer.
  std::optional<MessageEnvelope> dispatch(MessageEnvelope envelope, const std::string& clientID = "client-1") {
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    return dispatchAsSent(std::move(envelope), clientID);
  }
  // The envelope with the message_type it carries.
  std::optional<MessageEnvelope> dispatchAsSent(MessageEnvelope envelope, const std::string& clientID = "client-1") {
    if (envelope.request_id().empty()) envelope.set_request_id("request-1");
    return boost::asio::co_spawn(io, router.routeMessage(std::move(envelope), context(clientID)),
                                 boost::asio::use_future)
        .get();
  }

  template <typename T>
  T await(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
  }

  void logIn(const std::string& clientID = "client-1") { sessions->createSession(clientID, "device-1", "Phone"); }

  // A folder inside the home with `relative` files created (folders end in "/").
  std::filesystem::path makeTree(const std::string& name, std::initializer_list<std::string> relative) {
    const std::filesystem::path root = home.root() / name;
    std::filesystem::create_directories(root);
    for (const std::string& item : relative) {
      const std::filesystem::path path = root / item;
      if (item.ends_with('/')) {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "data";
      }
    }
    return root;
  }

  static MessageEnvelope listRequest(const std::string& path, int offset = 0, int limit = 0) {
    MessageEnvelope envelope;
    envelope.mutable_list_directory_request()->set_path(path);
    envelope.mutable_list_directory_request()->set_offset(offset);
    envelope.mutable_list_directory_request()->set_limit(limit);
    return envelope;
  }

  TempHome home;
  boost::asio::thread_pool io{1};
  boost::asio::thread_pool blocking{2};
  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  std::shared_ptr<SettingsManager> settings;
  std::shared_ptr<LocationsManager> locations;
  std::shared_ptr<DevicesManager> devices;
  std::shared_ptr<SQLiteDataStore> store;
  std::shared_ptr<ServerMessageHandlers> handlers;
  MessageRouter router{"Server"};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

}  // namespace marquelle::testing
