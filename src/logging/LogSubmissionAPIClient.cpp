/*
 * Sends a compressed log report to the configured web service and returns the reference id from
 * its answer. requestUrl builds the address, with the machine and user details in the query, and
 * submitLogs streams the file as the POST body through readBody while collectResponse gathers the
 * reply. The reply is then judged in order: transfer result, HTTP status, JSON content. Each
 * failure ends in an exception, so a returned id means the service answered with a 2xx status.
 */
#include "logging/LogSubmissionAPIClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/LogReportError.h"
#include "logging/LogReportFiles.h"
#include "platform/CurlHandles.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

namespace marquelle {
namespace {

constexpr const char* kDomain = "LogSubmissionAPI";
constexpr const char* kNoServiceText =
    "No log submission service is configured, so the logs were not sent.";

// Foundation's codes for a decoding failure, kept so the screen can tell them apart.
constexpr int kDataCorrupted = 4864;
constexpr int kValueNotFound = 4865;

// Shared exit for the URL steps. The curl handles in requestUrl are local objects, so they are
// cleaned up as the exception passes.
[[noreturn]] void failToBuildUrl() { throw LogReportError(kDomain, -1, "Failed to build request URL"); }

std::string escapeQueryValue(CURL* curl, std::string_view value) {
  // A length of 0 makes curl measure the text with strlen, so even an empty `value` must point at
  // NUL-terminated text, as one taken from a std::string does.
  char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) failToBuildUrl();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Closes the report file on each way out of submitLogs, including the many throws.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Called by curl whenever it wants more of the body. Returning 0 means the end of the file; the
// abort code makes the transfer fail rather than send a report cut short by a read error.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  while (true) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

std::size_t collectResponse(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Curl treats a count other than the one it passed in as a write error and stops the transfer.
  return size * count;
}

}  // namespace

LogSubmissionAPIClient::LogSubmissionAPIClient() = default;

LogSubmissionAPIClient::LogSubmissionAPIClient(Options options) : options_(std::move(options)) {}

std::shared_ptr<UserDefaults> LogSubmissionAPIClient::defaults() const {
  return options_.defaults ? options_.defaults() : UserDefaults::standard();
}

// Tells whether a non-blank address is set, not whether it is valid: requestUrl() can still refuse
// it.
bool LogSubmissionAPIClient::isConfigured() const {
  const auto store = defaults();
  return store && !text::trimWhitespace(store->stringValue(kBaseUrlKey).value_or("")).empty();
}

// Gives nullopt when no address is set, and throws when one is set but cannot be used. Building
// the URL can also store a new machine id, through machineUUID().
std::optional<std::string> LogSubmissionAPIClient::requestUrl(std::string_view userName, std::string_view userEmail,
                                                              std::string_view userContext) const {
  const auto store = defaults();
  const std::string base = store ? text::trimWhitespace(store->stringValue(kBaseUrlKey).value_or("")) : "";
  if (base.empty()) {
    return std::nullopt;
  }
  // Curl's global setup must come before the handles below are created.
  curl::initializeOnce();
  curl::UrlHandle url;
  curl::EasyHandle escaper;
  if (url.url == nullptr || escaper.curl == nullptr) failToBuildUrl();
  // Only a web address may be the service: a file: or other scheme in the setting is refused.
  if (curl_url_set(url.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) failToBuildUrl();
  char* scheme = nullptr;
  if (curl_url_get(url.url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) failToBuildUrl();
  // Copied so that curl's string can be freed before the test that may throw.
  const std::string schemeText = scheme;
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") failToBuildUrl();

  char* basePath = nullptr;
  std::string path;
  if (curl_url_get(url.url, CURLUPART_PATH, &basePath, 0) == CURLUE_OK) {
    path = basePath;
    curl_free(basePath);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/api/" and "/api" both give "/api/submit-logs", and a
  // bare host with path "/" gives "/submit-logs".
  path += "/submit-logs";
  if (curl_url_set(url.url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) failToBuildUrl();

  const auto model = hardwareModel();
  const std::pair<const char*, std::optional<std::string>> items[] = {
      {"machineId", machineUUID()},
      {"machineName", machineName()},
      {"machineModel", model},
      {"appVersion", appVersion()},
      {"macOSVersion", operatingSystemVersion()},
      {"userName", std::string(userName)},
      {"userEmail", std::string(userEmail)},
      {"userContext", std::string(userContext)},
  };
  // Values are escaped one by one before joining, so an '&' typed into the context becomes %26 and
  // cannot start another item.
  std::string query;
  for (const auto& [name, value] : items) {
    if (!query.empty()) query.push_back('&');
    query += name;
    // An item without a value (the model could not be read) is sent as its bare name.
    if (value) {
      query.push_back('=');
      query += escapeQueryValue(escaper.curl, *value);
    }
  }
  // Set without curl's encoding flag, because the values are already escaped and a second pass
  // would turn %26 into %2526. A query in the configured address is replaced.
  if (curl_url_set(url.url, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) failToBuildUrl();
  char* full = nullptr;
  if (curl_url_get(url.url, CURLUPART_URL, &full, 0) != CURLUE_OK) failToBuildUrl();
  std::string result = full;
  curl_free(full);
  return result;
}

std::string LogSubmissionAPIClient::submitLogs(const std::filesystem::path& compressedFileAt,
                                               std::string_view userName, std::string_view userEmail,
                                               std::string_view userContext) const {
  // Resolved before the file is opened, so an unconfigured service is reported even if the report
  // is missing.
  const auto url = requestUrl(userName, userEmail, userContext);
  if (!url) {
    logger_.error("submit-logs: no log submission service is configured");
    throw LogReportError(kDomain, -1, kNoServiceText);
  }

  FileHandle body;
  body.fd = ::open(compressedFileAt.c_str(), O_RDONLY | O_CLOEXEC);
  if (body.fd < 0) {
    logreport::throwFileError("Cannot open log report", compressedFileAt, errno);
  }
  struct stat info {};
  // The size is taken from the open descriptor, so it belongs to the very file that readBody will
  // read.
  if (::fstat(body.fd, &info) != 0) {
    logreport::throwFileError("Cannot read log report", compressedFileAt, errno);
  }

  curl::EasyHandle request;
  if (request.curl == nullptr) {
    throw LogReportError("HTTPTransport", CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  }
  CURL* curl = request.curl;
  // Zeroed so that an empty text afterwards shows curl wrote no detail. Curl keeps the pointer, so
  // the array must outlive the transfer.
  char errorText[CURL_ERROR_SIZE] = {};
  std::string response;
  request.headers = curl_slist_append(request.headers, "Content-Type: application/gzip");
  // No "Expect: 100-continue" round trip before the body.
  request.headers = curl_slist_append(request.headers, "Expect:");
  const long idleSeconds = static_cast<long>(options_.idleTimeout.count());
  curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
  // Repeats the scheme rule at the transfer itself.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
  // Curl stores this address rather than the descriptor's value, so `body` must stay in place
  // until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_READDATA, &body.fd);
  // Announces the body length up front; readBody has to deliver that many bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectResponse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // An idle time-out, not a total one: a large report on a slow link keeps going while it moves.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
  // Together with the next option: staying below 1 byte per second for idleSeconds ends the
  // transfer with a time-out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);

  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    // Curl's detailed text is preferred; the general text for the code stands in when there is
    // none.
    const std::string message = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
    logger_.error(fmt::format("submit-logs: transfer failed: {}", message));
    throw LogReportError("HTTPTransport", static_cast<int>(result), message);
  }

  // For the log and error texts. The JSON parser below gets the raw response instead.
  const std::string bodyText = text::isValidUtf8(response) ? response : "<non-UTF8>";
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Curl reports 0 when it received no response code.
  if (status <= 0) {
    logger_.error("submit-logs: non-HTTP response");
    throw LogReportError(kDomain, -1, "Non-HTTP response");
  }
  logger_.debug(fmt::format("submit-logs: HTTP {}, body = {}", status, bodyText));
  // Tested before the general range below, which would otherwise show the server's body instead of
  // the text about size.
  if (status == 413) {
    throw LogReportError(kDomain, 413, kTooLargeText);
  }
  // A redirect such as 302 falls outside the range and counts as a server error too. The server's
  // own text becomes the description.
  if (status < 200 || status > 299) {
    logger_.error(fmt::format("submit-logs: server error HTTP {}: {}", status, bodyText));
    throw LogReportError(kDomain, static_cast<int>(status), bodyText);
  }

  // With exceptions off, malformed input gives a discarded value, so it takes the same path as
  // valid JSON that is not an object.
  const nlohmann::json answer = nlohmann::json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw LogReportError("JSONDecoder", kDataCorrupted,
                         "The data couldn't be read because it isn't in the correct format.");
  }
  const auto found = answer.find("referenceId");
  // A missing key gives 4865. A key with another type, such as the number 42 or null, gives 4864.
  if (found == answer.end() || !found->is_string()) {
    throw LogReportError("JSONDecoder", found == answer.end() ? kValueNotFound : kDataCorrupted,
                         found == answer.end() ? "The data couldn't be read because it is missing."
                                               : "The data couldn't be read because it isn't in the correct format.");
  }
  const std::string referenceId = found->get<std::string>();
  logger_.info(fmt::format("submit-logs: success, referenceId={}", referenceId));
  return referenceId;
}

}  // namespace marquelle
