#pragma once

#include <string>

namespace marquelle {

class UserDefaults;

// The addresses of the metadata services: settings, so a private mirror (or a test's local
// server) can stand in. Each is scheme, host and optional port with no trailing "/"; the clients
// append the fixed paths ("/3" for the TMDB API, "/t/p/original" and "/t/p/w342" for its images,
// "/api/get" and "/api/search" for LRCLib).
struct ProviderEndpoints {
  static constexpr const char* kTmdbServiceKey = "com.ostrel.Marquelle.tmdbServiceURL";
  static constexpr const char* kTmdbImageServiceKey = "com.ostrel.Marquelle.tmdbImageServiceURL";
  static constexpr const char* kOmdbServiceKey = "com.ostrel.Marquelle.omdbServiceURL";
  static constexpr const char* kLrclibServiceKey = "com.ostrel.Marquelle.lrclibServiceURL";
  static constexpr const char* kLastfmServiceKey = "com.ostrel.Marquelle.lastfmServiceURL";
  // The maker's support address, named in the user agent the lyrics service sees (empty: none).
  static constexpr const char* kSupportEmailKey = "com.ostrel.Marquelle.supportEmail";

  static constexpr const char* kDefaultTmdbService = "https://api.themoviedb.org";
  static constexpr const char* kDefaultTmdbImageService = "https://image.tmdb.org";
  static constexpr const char* kDefaultOmdbService = "https://www.omdbapi.com";
  static constexpr const char* kDefaultLrclibService = "https://lrclib.net";
  static constexpr const char* kDefaultLastfmService = "https://ws.audioscrobbler.com";
  static constexpr const char* kProductUserAgent = "Marquelle/1.0";

  std::string tmdbService = kDefaultTmdbService;
  std::string tmdbImageService = kDefaultTmdbImageService;
  std::string omdbService = kDefaultOmdbService;
  std::string lrclibService = kDefaultLrclibService;
  std::string lastfmService = kDefaultLastfmService;  // only the credential check of the add-provider sheet
  // The product and its version, followed by " (<support address>)" when one is set.
  std::string userAgent = kProductUserAgent;

  // The settings' values, each address falling back to its default when absent or not a text; a
  // trailing "/" is dropped.
  static ProviderEndpoints fromDefaults(const UserDefaults& defaults);
};

}  // namespace marquelle
