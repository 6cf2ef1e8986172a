#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "providers/HttpClient.h"
#include "providers/ProviderEndpoints.h"

namespace marquelle {

// What a credential check concludes: whether the service accepted it, and a text for the
// administrator.
struct CredentialCheckResult {
  bool valid = false;
  std::string message;

  bool operator==(const CredentialCheckResult&) const = default;
};

enum class TMDBCredentialKind { v3APIKey, readAccessToken, unrecognized };

// The form steps of the add-provider sheet, before anything is sent.
namespace credentialForm {

// Trims white space and line breaks, then drops a leading "Bearer " (any case) and trims again.
std::string normalizeTMDBToken(std::string_view text);
TMDBCredentialKind classifyTMDBCredential(std::string_view text);
// The "apikey" item (name in any case) of a pasted OMDB address or query: none when the text is
// no address with a query, the empty text when the item has no value, else the decoded value.
std::optional<std::string> extractAPIKey(std::string_view text);
// A key as rows and log lines show it: as many "*" as characters up to 8, otherwise the first
// four characters, four bullets and the last four.
std::string maskedKey(std::string_view key);
// At most `maxBytes` of a body for a log line, on one line, "<empty>" for nothing.
std::string responseBodyPreview(std::string_view body, std::size_t maxBytes);

extern const char* const kWrongCredentialTypeMessage;

}  // namespace credentialForm

// One test request per provider kind to that provider's own service, judged by its answer.
// Every failure, a transport failure included, is a result whose flag is false; nothing throws.
// A reply that is not the service's JSON is a failure.
//
// Concurrency: immutable after construction; each check blocks its caller for one request, so
// run checks on a worker thread, never the GUI or an I/O thread. Checks may run at once.
class CredentialValidator {
 public:
  CredentialValidator(std::shared_ptr<const HttpClient> http, ProviderEndpoints endpoints);

  CredentialCheckResult validateTMDBToken(std::string_view token) const;
  CredentialCheckResult validateOMDBKey(const std::string& key) const;
  CredentialCheckResult validateLastFmKey(const std::string& key) const;
  CredentialCheckResult checkLRCLibAvailability() const;

 private:
  std::shared_ptr<const HttpClient> http_;
  ProviderEndpoints endpoints_;
  AppLogger logger_{"AddProviderView"};
};

}  // namespace marquelle
