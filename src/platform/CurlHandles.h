#pragma once

#include <curl/curl.h>

#include <mutex>

namespace marquelle::curl {

// libcurl's global set-up, once per process, before the first handle.
inline void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer and the header list it sends; both released with it.
struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

// One parsed URL, released with it.
struct UrlHandle {
  CURLU* url = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(url); }
};

}  // namespace marquelle::curl
