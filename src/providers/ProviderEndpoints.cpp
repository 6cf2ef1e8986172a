/*
 * Builds the set of service addresses from the user's settings, with a built-in default for each
 * one not set, and names the support contact in the user agent only when it can stand in a header.
 */
#include "providers/ProviderEndpoints.h"

#include <algorithm>

#include "platform/UserDefaults.h"

namespace marquelle {

namespace {

std::string setting(const UserDefaults& defaults, const char* key, const char* fallback) {
  auto value = defaults.stringValue(key);
  // An empty setting counts as absent. Otherwise all trailing slashes go, not just one, because
  // the clients append paths that start with "/".
  if (!value || value->empty()) return fallback;
  while (!value->empty() && value->back() == '/') value->pop_back();
  return *value;
}

// Printable ASCII only, so a hand-edited setting cannot break the request's header block.
bool isHeaderSafe(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  // Where char is signed, bytes of 0x80 and above are negative and fail the first comparison;
  // where it is unsigned, they fail the second.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

ProviderEndpoints ProviderEndpoints::fromDefaults(const UserDefaults& defaults) {
  ProviderEndpoints endpoints;
  endpoints.tmdbService = setting(defaults, kTmdbServiceKey, kDefaultTmdbService);
  endpoints.tmdbImageService = setting(defaults, kTmdbImageServiceKey, kDefaultTmdbImageService);
  endpoints.omdbService = setting(defaults, kOmdbServiceKey, kDefaultOmdbService);
  endpoints.lrclibService = setting(defaults, kLrclibServiceKey, kDefaultLrclibService);
  endpoints.lastfmService = setting(defaults, kLastfmServiceKey, kDefaultLastfmService);
  if (const auto contact = defaults.stringValue(kSupportEmailKey); contact && isHeaderSafe(*contact)) {
    endpoints.userAgent = std::string(kProductUserAgent) + " (" + *contact + ")";
  }
  return endpoints;
}

}  // namespace marquelle
