/*
 * Keeps the list of configured services, loads and saves it, tells observers of changes, and
 * builds the paced service clients. A change through putProvider or removeProvider runs in a fixed
 * order: edit the list and copy it under mutex_, release the lock, notify with the copy, then
 * save. Loading goes through setProviders, which notifies but does not write the store. The client
 * factories share one HTTP client and read the service addresses afresh for each client.
 */
#include "providers/ProviderManager.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "providers/JsonDecoding.h"
#include "providers/LRCLibProvider.h"
#include "providers/OMDBProvider.h"
#include "providers/TMDBProvider.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

fs::path defaultCacheDirectory() {
  const fs::path folder = AppPaths::applicationSupportDirectory() / "metadata-cache";
  try {
    AppPaths::ensureDirectory(folder);
  } catch (const std::exception&) {
    // The cache reports its own failures when it is used.
  }
  return folder;
}

}  // namespace

// Members are initialised in the order the header declares them, so cacheDirectory_ is ready when
// metadataCache_ is built from it. Moving the cache above the directory in the class would break
// this.
ProviderManager::ProviderManager(std::shared_ptr<UserDefaults> userDefaults, std::optional<fs::path> cacheDirectory,
                                 Options options)
    : userDefaults_(std::move(userDefaults)),
      cacheDirectory_(cacheDirectory ? std::move(*cacheDirectory) : defaultCacheDirectory()),
      metadataCache_(std::make_unique<MetadataCache>(cacheDirectory_)),
      httpClient_(options.httpClient ? std::move(options.httpClient) : std::make_shared<HttpClient>()),
      stop_(std::move(options.stop)) {
  const auto clock = options.clock ? options.clock : LimiterClock::system();
  // One limiter per listed type, all on the same clock. The map is not changed afterwards, which
  // is why rateLimiter reads it without a lock.
  for (const auto type : allProviderTypes()) rateLimiters_.emplace(type, std::make_unique<RateLimiter>(1.0, clock));
  // Runs last because it uses the store, the mutexes and the logger. No observer can be registered
  // yet, so this first notification reaches nobody.
  loadProviders();
}

std::vector<ProviderConfiguration> ProviderManager::providers() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

void ProviderManager::setProviders(std::vector<ProviderConfiguration> providers) {
  {
    std::lock_guard lock(mutex_);
    // Copied rather than moved, since the parameter is still needed for notify once the lock is
    // gone.
    providers_ = providers;
  }
  notify(providers);
}

std::vector<ProviderConfiguration> ProviderManager::providers(ProviderType type) const {
  std::lock_guard lock(mutex_);
  std::vector<ProviderConfiguration> result;
  std::copy_if(providers_.begin(), providers_.end(), std::back_inserter(result),
               [type](const ProviderConfiguration& configuration) { return configuration.type == type; });
  return result;
}

// List order decides which configuration is used when several share a type. A copy is returned, so
// it stays valid when the list changes later.
std::optional<ProviderConfiguration> ProviderManager::firstProvider(ProviderType type) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(providers_.begin(), providers_.end(),
                                   [type](const ProviderConfiguration& configuration) { return configuration.type == type; });
  if (found == providers_.end()) return std::nullopt;
  return *found;
}

void ProviderManager::addProvider(ProviderConfiguration configuration) {
  putProvider(std::move(configuration), false);
}

void ProviderManager::replaceProvider(ProviderConfiguration configuration) {
  putProvider(std::move(configuration), true);
}

void ProviderManager::putProvider(ProviderConfiguration configuration, bool inPlace) {
  const auto id = canonicalUuid(configuration.id);
  if (!id) {
    logger_.error(fmt::format("Refused provider {}: its id is not a UUID", rawValue(configuration.type)));
    return;
  }
  // Stored in canonical form, the same form from_json gives on loading, so an id reads the same
  // before and after a restart.
  configuration.id = *id;
  std::vector<ProviderConfiguration> snapshot;
  {
    std::lock_guard lock(mutex_);
    // Searching and writing happen under one lock, so the iterator cannot be invalidated by
    // another writer. An add skips the search and gets end(), so it appends even if the id is
    // already listed.
    const auto listed =
        inPlace ? std::find_if(providers_.begin(), providers_.end(),
                               [&id](const ProviderConfiguration& entry) {
                                 return canonicalUuid(entry.id).value_or(entry.id) == *id;
                               })
                : providers_.end();
    // Tested before the limit, so an edit still works on a full list: with 64 entries a listed id
    // is replaced, while a 65th entry is refused.
    if (listed != providers_.end()) {
      *listed = configuration;
    } else if (providers_.size() >= kMaxProviders) {
      logger_.error(fmt::format("Refused provider {}: at most {} providers can be configured",
                                rawValue(configuration.type), kMaxProviders));
      return;
    } else {
      providers_.push_back(configuration);
    }
    snapshot = providers_;
  }
  // Both calls must stay outside the block above: std::mutex is not recursive, saveProviders locks
  // mutex_ again through providers(), and an observer may do the same.
  notify(snapshot);
  saveProviders();
  logger_.info(fmt::format("{} provider: {} (id: {})", inPlace ? "Updated" : "Added", rawValue(configuration.type),
                           configuration.id));
}

void ProviderManager::removeProvider(const std::string& id) {
  // Unlike putProvider, text that is no UUID is accepted and compared as it stands, so an entry
  // set with such an id can still be removed.
  const auto wanted = canonicalUuid(id).value_or(id);
  std::vector<ProviderConfiguration> snapshot;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(providers_, [&wanted](const ProviderConfiguration& configuration) {
      return canonicalUuid(configuration.id).value_or(configuration.id) == wanted;
    });
    snapshot = providers_;
  }
  notify(snapshot);
  saveProviders();
  logger_.info(fmt::format("Removed provider with id: {}", wanted));
}

void ProviderManager::loadProviders() {
  // With nothing stored, or with a list that fails to decode, the current list is left as it is
  // and observers are not called.
  const auto stored = userDefaults_->value(kProvidersKey);
  if (!stored) {
    logger_.debug("No saved providers found");
    return;
  }
  std::vector<ProviderConfiguration> decoded;
  try {
    // The saved form is data holding the JSON text; a JSON array written into the settings file by
    // hand (before the providers screen exists) is read as it stands.
    nlohmann::json json = *stored;
    if (!stored->is_array()) {
      const auto bytes = userDefaults_->dataValue(kProvidersKey);
      if (!bytes) throw DecodingError(DecodingErrorCode::typeMismatch, "the stored value is not data");
      json = parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    decoded = json_fields::list<ProviderConfiguration>(json, "the provider list", [](const nlohmann::json& item) {
      return item.get<ProviderConfiguration>();
    });
  } catch (const std::exception& error) {
    // Keep the unreadable list aside so the next save cannot destroy the user's keys.
    try {
      // Keeps the value exactly as it was read, before any parsing. The inner try is there because
      // this write can fail too, and loading must not throw out of the constructor for that.
      userDefaults_->set(kUnreadableProvidersKey, *stored);
      logger_.error(fmt::format("Saved providers could not be read ({}); kept them under {}", error.what(),
                                kUnreadableProvidersKey));
    } catch (const std::exception& keepError) {
      logger_.error(fmt::format("Saved providers could not be read ({}) nor kept aside ({})", error.what(),
                                keepError.what()));
    }
    logger_.debug("No saved providers found");
    return;
  }
  // Taken before the move, after which decoded's size can no longer be relied on.
  const auto count = decoded.size();
  setProviders(std::move(decoded));
  logger_.info(fmt::format("Loaded {} provider(s)", count));
}

void ProviderManager::saveProviders() {
  const auto snapshot = providers();
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8. Returning here leaves the previously stored
    // list in place.
    text = nlohmann::json(snapshot).dump();
  } catch (const std::exception&) {
    logger_.error("Failed to encode providers");
    return;
  }
  try {
    userDefaults_->setData(kProvidersKey, std::vector<std::uint8_t>(text.begin(), text.end()));
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to store providers: {}", error.what()));
    return;
  }
  logger_.debug(fmt::format("Saved {} provider(s)", snapshot.size()));
}

std::shared_ptr<void> ProviderManager::observeProviders(Observer observer) {
  // The returned token is the sole lasting owner of the callback, as observers_ holds weak
  // pointers; a caller that drops it is unregistered at once. Registering does not call the
  // observer with the current list.
  auto shared = std::make_shared<Observer>(std::move(observer));
  std::lock_guard lock(observersMutex_);
  std::erase_if(observers_, [](const std::weak_ptr<Observer>& weak) { return weak.expired(); });
  observers_.push_back(shared);
  return shared;
}

void ProviderManager::notify(const std::vector<ProviderConfiguration>& snapshot) {
  // Strong references keep each callback alive while it runs, even if its token is dropped
  // meanwhile. Calling after the lock is released lets an observer register another one without
  // deadlock.
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& weak : observers_) {
      if (auto observer = weak.lock()) live.push_back(std::move(observer));
    }
  }
  for (const auto& observer : live) (*observer)(snapshot);
}

RateLimiter* ProviderManager::rateLimiter(ProviderType type) const {
  const auto found = rateLimiters_.find(type);
  // The map keeps ownership; the pointer is good for as long as the manager lives.
  return found == rateLimiters_.end() ? nullptr : found->second.get();
}

void ProviderManager::pace(ProviderType type) const {
  if (auto* limiter = rateLimiter(type)) limiter->acquire(stop_);
}

ProviderEndpoints ProviderManager::endpoints() const { return ProviderEndpoints::fromDefaults(*userDefaults_); }

std::unique_ptr<TMDBProvider> ProviderManager::makeTMDBProvider(std::string accessToken) const {
  return std::make_unique<TMDBProvider>(std::move(accessToken), httpClient_, endpoints());
}

std::unique_ptr<OMDBProvider> ProviderManager::makeOMDBProvider(std::string apiKey) const {
  return std::make_unique<OMDBProvider>(std::move(apiKey), httpClient_, endpoints());
}

std::unique_ptr<LRCLibProvider> ProviderManager::makeLRCLibProvider() const {
  auto addresses = endpoints();
  return std::make_unique<LRCLibProvider>(std::move(addresses.lrclibService), std::move(addresses.userAgent),
                                          httpClient_);
}

}  // namespace marquelle
