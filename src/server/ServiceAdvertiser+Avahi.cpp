/*
 * Publishes one service through an Avahi client that runs on its own poll thread. advertise()
 * builds poll, client and thread; the client callback then calls createService() once the daemon
 * is running, and the group callback reports the outcome or retries under another name. Callbacks
 * reach the object through a raw pointer and do not take mutex_, so service_ and name_ are set
 * before the client exists, and shutdownLocked() stops the thread before anything is freed.
 */
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

#include <fmt/format.h>

#include "logging/AppLogger.h"
#include "server/ServiceAdvertiser.h"

namespace marquelle {
namespace {

// DNS-SD through the Avahi daemon. With no daemon running, advertising logs the failure and the
// server serves on; clients then connect by address.
//
// Concurrency: the Avahi objects live on the threaded poll's thread; calls from other threads take
// the poll's lock (avahi_threaded_poll_lock). mutex_ serialises advertise() and withdraw().
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
 public:
  // Joins the poll thread while the members its callbacks use still exist.
  ~AvahiServiceAdvertiser() override { withdraw(); }

  void advertise(const ServiceAdvertisement& service) override {
    std::lock_guard lock(mutex_);
    // Must come first: callbacks of an earlier announcement read service_ and name_, so its thread
    // has to end before they are overwritten.
    shutdownLocked();
    service_ = service;
    name_ = service.name;
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      logger_.error("Bonjour service registration failed: cannot create the Avahi event loop");
      return;
    }
    int error = 0;
    // May call clientCallback before it returns, while client_ is still null; the callbacks
    // therefore pass the client along as an argument.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &clientCallback, this, &error);
    if (client_ == nullptr) {
      logger_.error(fmt::format("Bonjour service registration failed: {}", avahi_strerror(error)));
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      logger_.error("Bonjour service registration failed: cannot start the Avahi event loop");
      avahi_client_free(client_);
      avahi_threaded_poll_free(poll_);
      client_ = nullptr;
      poll_ = nullptr;
    }
  }

  void withdraw() override {
    std::lock_guard lock(mutex_);
    shutdownLocked();
  }

 private:
  void shutdownLocked() {
    // Stopping waits for the poll thread, so no callback can run during the frees below. The
    // client goes before the poll, because it still uses the poll's watches. With nothing started,
    // the pointers are null and this changes nothing.
    if (poll_ != nullptr) {
      avahi_threaded_poll_stop(poll_);
    }
    if (client_ != nullptr) {
      avahi_client_free(client_);  // frees the entry group, which ends the announcement
      logger_.info(fmt::format("Bonjour service unregistered: {}", name_));
    }
    if (poll_ != nullptr) {
      avahi_threaded_poll_free(poll_);
    }
    client_ = nullptr;
    group_ = nullptr;
    poll_ = nullptr;
  }

  static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiServiceAdvertiser*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING: self->createService(client); break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name is not settled, so the entries are withdrawn; the next RUNNING
        // state fills the same group again.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        self->logger_.error(
            fmt::format("Bonjour service registration failed: {}", avahi_strerror(avahi_client_errno(client))));
        break;
      case AVAHI_CLIENT_CONNECTING: break;
    }
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiServiceAdvertiser*>(context);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->logger_.info(fmt::format("Bonjour service registered: {}.{}", self->name_, self->service_.type));
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host uses the name: take the next alternative ("Name #2") and try again.
        char* alternative = avahi_alternative_service_name(self->name_.c_str());
        self->name_ = alternative;
        avahi_free(alternative);
        self->createService(avahi_entry_group_get_client(group));
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->logger_.error(fmt::format("Bonjour service registration failed: {}",
                                        avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
      default: break;
    }
  }

  void createService(AvahiClient* client) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client, &groupCallback, this);
      if (group_ == nullptr) {
        logger_.error(fmt::format("Bonjour service registration failed: {}", avahi_strerror(avahi_client_errno(client))));
        return;
      }
    } else {
      // Empties the group for reuse; after a collision it still holds the entry under the old
      // name.
      avahi_entry_group_reset(group_);
    }
    AvahiStringList* txt = nullptr;
    // Each add puts its pair at the head of the list, so walking backwards keeps the record's
    // order: for a, b it adds b, then a, giving a, b.
    for (auto it = service_.txtRecord.rbegin(); it != service_.txtRecord.rend(); ++it) {
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    }
    // Unspecified interface and protocol announce on all of them; null domain and host take the
    // daemon's defaults.
    const int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                            AvahiPublishFlags(0), name_.c_str(), service_.type.c_str(),
                                                            nullptr, nullptr, service_.port, txt);
    avahi_string_list_free(txt);
    if (result < 0 || avahi_entry_group_commit(group_) < 0) {
      logger_.error(fmt::format("Bonjour service registration failed: {}", avahi_strerror(result)));
    }
  }

  AppLogger logger_{"WebSocketServer"};
  std::mutex mutex_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  ServiceAdvertisement service_;
  std::string name_;
};

}  // namespace

std::shared_ptr<ServiceAdvertiser> makeAvahiServiceAdvertiser() { return std::make_shared<AvahiServiceAdvertiser>(); }

}  // namespace marquelle
