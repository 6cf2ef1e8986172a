#include "providers/ProviderEndpoints.h"

#include "platform/UserDefaults.h"

namespace marquelle {

namespace {

std::string setting(const UserDefaults& defaults, const char* key, const char* fallback) {
  auto value = defaults.stringValue(key);
  if (!value || value->empty()) return fallback;
  while (!value->empty() && value->back() == '/') value->pop_back();
  return *value;
}

}  // namespace

ProviderEndpoints ProviderEndpoints::fromDefaults(const UserDefaults& defaults) {
  ProviderEndpoints endpoints;
  endpoints.tmdbService = setting(defaults, kTmdbServiceKey, kDefaultTmdbService);
  endpoints.tmdbImageService = setting(defaults, kTmdbImageServiceKey, kDefaultTmdbImageService);
  endpoints.omdbService = setting(defaults, kOmdbServiceKey, kDefaultOmdbService);
  return endpoints;
}

}  // namespace marquelle
