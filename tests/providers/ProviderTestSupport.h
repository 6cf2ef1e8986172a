#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"
#include "providers/HttpClient.h"
#include "providers/ProviderEndpoints.h"
#include "providers/RateLimiter.h"
#include "support/FakeHttpServer.h"

namespace marquelle::testing {

// A limiter clock on virtual time. With autoAdvance a sleep moves the time forward by its length
// at once (sequential tests run instantly); without it a sleeper blocks until the test moves the
// time past its deadline with advance().
class FakeLimiterClock final : public LimiterClock {
 public:
  explicit FakeLimiterClock(bool autoAdvance = true) : autoAdvance_(autoAdvance) {}

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    if (autoAdvance_) {
      now_ += duration;
      return;
    }
    const auto deadline = now_ + duration;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
  }

  // Waits (real time, bounded) until `count` callers sleep at once.
  bool waitForSleepers(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= count; });
  }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  double secondsSinceStart() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(now_ - TimePoint{}).count();
  }

 private:
  const bool autoAdvance_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  TimePoint now_{};
  int sleepers_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A local HTTPS server standing in for TMDB, OMDB and LRCLib, and an HTTP client that trusts it.
struct FakeServices {
  FakeHttpServer server{FakeHttpServer::Scheme::https};
  std::shared_ptr<const HttpClient> http;
  ProviderEndpoints endpoints;

  FakeServices() {
    HttpClient::Options options;
    options.caCertificateFile = server.certificateFile();
    http = std::make_shared<HttpClient>(options);
    endpoints.tmdbService = server.baseUrl();
    endpoints.tmdbImageService = "https://images.test";
    endpoints.omdbService = server.baseUrl();
    endpoints.lrclibService = server.baseUrl();
  }

  // Points the settings at the fake server.
  void configure(UserDefaults& defaults) const {
    defaults.set(ProviderEndpoints::kTmdbServiceKey, endpoints.tmdbService);
    defaults.set(ProviderEndpoints::kTmdbImageServiceKey, endpoints.tmdbImageService);
    defaults.set(ProviderEndpoints::kOmdbServiceKey, endpoints.omdbService);
    defaults.set(ProviderEndpoints::kLrclibServiceKey, endpoints.lrclibService);
  }
};

}  // namespace marquelle::testing
