/*
 * Runs a coordinator on worker threads for each test, with its files in a temporary home and its
 * announcements recorded in memory. The coordinator is made on first need from the fixture's
 * members, so a test changes those members first and then calls the helpers that register handlers
 * or start the listeners. The test thread waits for coroutines through a future while the workers
 * run them. Teardown goes the other way: server, retry, coordinator, then the threads.
 */
#pragma once

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/DevicesManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "marquelle.pb.h"
#include "platform/KeychainStore.h"
#include "protocol/MessageSerializer.h"
#include "server/NetworkingCoordinator.h"
#include "server/ServiceAdvertiser.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// Records announcements instead of sending mDNS multicast.
class FakeAdvertiser : public ServiceAdvertiser {
 public:
  void advertise(const ServiceAdvertisement& service) override {
    // The calls may come from a worker thread while the test reads the lists.
    std::lock_guard lock(mutex);
    advertised.push_back(service);
  }
  void withdraw() override {
    std::lock_guard lock(mutex);
    ++withdrawn;
  }
  // Public so that a test can hold it while it reads the two members below.
  std::mutex mutex;
  std::vector<ServiceAdvertisement> advertised;
  int withdrawn = 0;
};

// Blocks the calling thread until the coroutine ends and rethrows its exception. Other threads
// must be running io, so call it from the test thread and not from a handler.
template <typename T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
}

inline std::string encodedRequest(const std::string& requestId, MessageType type = MESSAGE_TYPE_CONTROL_REQUEST) {
  MessageEnvelope envelope;
  envelope.set_request_id(requestId);
  envelope.set_message_type(type);
  // The login body is set whatever the type is, so the envelope has a message in it even when a
  // test asks for another type.
  envelope.mutable_login_request()->set_device_name("test");
  return MessageSerializer::serialize(envelope);
}

// A coordinator on 127.0.0.1 with a system-chosen port, its own key store and defaults in a
// temporary home, a fake advertiser and an io_context served by two threads.
class ServerTest : public ::testing::Test {
 protected:
  // Without the guard, run() would return at once for lack of work and the threads would be gone
  // before the first coroutine is spawned.
  ServerTest() : guard_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io.run(); });
    }
  }

  // The order matters. Stopping the server is a coroutine and needs the workers, so it comes
  // first. The retry is cancelled before the fixture lets go of the coordinator. io.stop() then
  // makes run() return even if handlers are still queued, so the joins do not wait for them.
  ~ServerTest() override {
    if (coordinator) {
      if (auto server = coordinator->webSocketServer()) {
        runOn(io, server->stop());
      }
      coordinator->cancelRetry();
    }
    coordinator.reset();
    guard_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Both delays are copied when the coordinator is made; a later change has no effect on it.
  std::chrono::milliseconds loginDeadline = std::chrono::seconds(30);
  std::chrono::milliseconds retryDelayUnit = std::chrono::seconds(1);

  std::shared_ptr<NetworkingCoordinator> makeCoordinator() {
    NetworkingCoordinator::Options options;
    options.keychain = keychain;
    // Reads the fixture's configuration at each call, so a change made by a test reaches the next
    // load. It works on a copy, so a port passed in wins for that load only. It holds a plain
    // pointer to the fixture and must not be called after the fixture is gone.
    options.loadConfiguration = [this](std::optional<std::uint16_t> port) {
      ServerConfiguration result = configuration;
      if (port) result.port = *port;
      return result;
    };
    options.advertiser = std::shared_ptr<ServiceAdvertiser>(advertiser);
    options.bindAddress = bindAddress;
    options.defaults = home.defaults();
    options.loginDeadline = loginDeadline;
    options.retryDelayUnit = retryDelayUnit;
    return NetworkingCoordinator::create(io, options);
  }

  // Starts the listeners and gives the TLS port.
  std::uint16_t start() {
    // Keeps a coordinator made earlier, so handlers registered before the start stay in place.
    if (!coordinator) coordinator = makeCoordinator();
    runOn(io, coordinator->startServer(0));
    // The port asked for is 0, so the real number is known only once the listener is bound.
    return *coordinator->webSocketServer()->boundPort();
  }

  // Answers every control request with an empty response correlated to it.
  void registerEchoHandler() {
    if (!coordinator) coordinator = makeCoordinator();
    coordinator->registerServerHandler(MESSAGE_TYPE_CONTROL_REQUEST,
                                       [](MessageEnvelope request, RequestContext) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
                                         MessageEnvelope response;
                                         response.set_request_id("response");
                                         response.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
                                         // A request encoded with the id "r1" gets an answer with
                                         // the correlation id "r1", while the answer's own id is
                                         // the same for each request.
                                         response.set_correlation_id(request.request_id());
                                         response.set_is_eof(true);
                                         co_return response;
                                       });
  }

  // Gives the coordinator's polling listener what the application gives it: a server password
  // (`password`), a login throttler, a device list and `sessions`. The settings that hold the
  // password are returned.
  std::shared_ptr<SettingsManager> givePollingDependencies(const std::shared_ptr<ClientSessionManager>& sessions,
                                                          const std::string& password = "secret") {
    auto settings = std::make_shared<SettingsManager>(home.defaults(), keychain);
    settings->setPassword(password);
    // Needs a coordinator that already exists; unlike start() and registerEchoHandler() this does
    // not make one.
    coordinator->setHTTPPollDependencies(std::make_shared<AuthenticationThrottler>(), sessions,
                                         std::make_shared<DevicesManager>(home.defaults()), settings);
    return settings;
  }

  // Waits for `predicate` to hold; false only when it has not within `limit` (a hang).
  template <typename Predicate>
  bool eventually(Predicate&& predicate, std::chrono::milliseconds limit = kHangCap) {
    // The qualified name reaches the free function; a bare call would find this member and
    // recurse.
    return testing::eventually(std::forward<Predicate>(predicate), limit);
  }

  // Declared first, so it is there when the key store's path is built from it and is destroyed
  // after the members below.
  TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
  std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(home.dataHome() / "keychain");
  ServerConfiguration configuration{0, false, 0, false, 0, false, 0};
  std::string bindAddress = "127.0.0.1";
  std::shared_ptr<NetworkingCoordinator> coordinator;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  // Joined in the destructor's body, because destroying a thread that is still joinable ends the
  // process.
  std::vector<std::thread> threads_;
};

}  // namespace marquelle::testing
