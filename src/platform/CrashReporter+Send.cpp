/*
 * Posts one report as plain text over HTTP or HTTPS and tells the caller whether the endpoint
 * accepted it.
 */
#include "platform/CrashReporter.h"

#include "platform/CurlHandles.h"

namespace marquelle {

bool CrashReporter::postWithCurl(const std::string& endpoint, const std::string& report) {
  curl::EasyHandle handle;
  CURL* curl = handle.curl;
  if (curl == nullptr) return false;
  handle.headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the report must outlive the transfer; the
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, report.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(report.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The answer's body is not needed.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 301 counts as unsent and start() keeps the report.
  return code == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace marquelle
