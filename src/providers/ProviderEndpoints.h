#pragma once

#include <string>

namespace marquelle {

class UserDefaults;

// The addresses of the metadata services: settings, so a private mirror (or a test's local
// server) can stand in. Each is scheme, host and optional port with no trailing "/"; the clients
// append the fixed paths ("/3" for the TMDB API, "/t/p/original" and "/t/p/w342" for its images).
struct ProviderEndpoints {
  static constexpr const char* kTmdbServiceKey = "com.ostrel.Marquelle.tmdbServiceURL";
  static constexpr const char* kTmdbImageServiceKey = "com.ostrel.Marquelle.tmdbImageServiceURL";
  static constexpr const char* kOmdbServiceKey = "com.ostrel.Marquelle.omdbServiceURL";

  static constexpr const char* kDefaultTmdbService = "https://api.themoviedb.org";
  static constexpr const char* kDefaultTmdbImageService = "https://image.tmdb.org";
  static constexpr const char* kDefaultOmdbService = "https://www.omdbapi.com";

  std::string tmdbService = kDefaultTmdbService;
  std::string tmdbImageService = kDefaultTmdbImageService;
  std::string omdbService = kDefaultOmdbService;

  // The settings' values, each falling back to its default when absent or not a text; a trailing
  // "/" is dropped.
  static ProviderEndpoints fromDefaults(const UserDefaults& defaults);
};

}  // namespace marquelle
