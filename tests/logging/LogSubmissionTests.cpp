/*
 * Tests log submission end to end against a local fake HTTP server: the request that submitLogs
 * sends, the reference it returns and the LogReportError it throws when something fails. The
 * fixture stores the server's address in the defaults and writes a report file; a test then
 * scripts an answer, submits, and inspects the recorded requests, the captured log lines or the
 * error. A script must be registered before the submission it answers. Tests that need another
 * destination overwrite the base URL in the defaults before they submit.
 */
#include <curl/curl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "logging/LogReportError.h"
#include "logging/LogSubmissionAPIClient.h"
#include "platform/FileUtil.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Splits a raw query into names and percent-decoded values, keeping their order and any
// duplicates. An item without an equals sign gets nullopt, while "name=" gets an empty string, so
// the two stay distinguishable. Names are not decoded.
std::vector<std::pair<std::string, std::optional<std::string>>> queryItems(const std::string& query) {
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last item is kept: for "a=1&" the second round starts
  // at 4, the size, and adds an item with an empty name.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const auto equals = item.find('=');
    if (equals == std::string::npos) {
      items.emplace_back(item, std::nullopt);
    } else {
      int length = 0;
      // The decoded length is taken from curl rather than from a terminator, so a value may
      // contain NUL bytes. The buffer belongs to curl and must be released with curl_free once
      // copied.
      char* decoded = curl_easy_unescape(nullptr, item.c_str() + equals + 1, static_cast<int>(item.size() - equals - 1),
                                         &length);
      items.emplace_back(item.substr(0, equals), std::string(decoded, static_cast<std::size_t>(length)));
      curl_free(decoded);
    }
    start = end + 1;
  }
  return items;
}

class LogSubmissionTest : public ::testing::Test {
 protected:
  LogSubmissionTest() {
    home_.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, server_.baseUrl());
    // Bytes that are not text, as a real gzip file is.
    std::string bytes;
    // Because 37 is odd, i * 37 runs through all 256 byte values before it repeats, so the body
    // holds NUL, newline and invalid UTF-8. Any handling of it as text would show up in the body
    // comparison.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 37) % 256));
    report_ = write("report.log.gz", bytes);
  }

  // Builds a new client on each call, over the fixture's defaults and key store. Only the timeout
  // test shortens the idle limit.
  LogSubmissionAPIClient client(std::chrono::seconds idle = std::chrono::seconds(60)) const {
    LogSubmissionAPIClient::Options options;
    options.defaults = [this] { return home_.defaults(); };
    options.keychain = keychain_;
    options.idleTimeout = idle;
    return LogSubmissionAPIClient(options);
  }

  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = home_.tmpDir() / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // Runs a submission expected to fail and returns its error.
  LogReportError failure(const LogSubmissionAPIClient& submitter) const {
    // Only LogReportError is caught; another exception type leaves this helper and fails the test
    // by itself.
    try {
      submitter.submitLogs(report_, "", "", "");
    } catch (const LogReportError& error) {
      return error;
    }
    // ADD_FAILURE records the failure and carries on, whereas FAIL returns without a value and
    // would not compile in this function. The dummy error below then fails the caller's
    // comparisons too.
    ADD_FAILURE() << "expected an error";
    return LogReportError("", 0, "");
  }

  testing::TempHome home_;
  testing::CapturedSystemLog logs_;
  // Must stay below home_, whose path it uses during initialization.
  std::shared_ptr<KeychainStore> keychain_ = std::make_shared<KeychainStore>(home_.dataHome() / "Marquelle" / "keychain");
  FakeHttpServer server_;
  std::filesystem::path report_;
};

TEST_F(LogSubmissionTest, PostsTheReportWithTheQueryInOrderAndReturnsTheReference) {
  // The extra field shows that unknown members of the answer are ignored.
  server_.on("POST", "/submit-logs", ScriptedResponse::json(R"({"referenceId":"MQ-2025-0042","extra":true})"));
  EXPECT_EQ(client().submitLogs(report_, "Ann Lee", "ann+logs@example.com", "Stalls at 10:00 & stops\nagain"),
            "MQ-2025-0042");
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/submit-logs");
  EXPECT_EQ(request.header("Content-Type"), "application/gzip");
  // libcurl can add "Expect: 100-continue" to a post by itself and then wait for the server's
  // go-ahead, so the client has to suppress the header.
  EXPECT_FALSE(request.header("Expect").has_value());
  EXPECT_EQ(request.body, readWholeFile(report_));

  const auto items = queryItems(request.query());
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.first);
  // The order is part of the check, and the indexes used below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"machineId", "machineName", "machineModel", "appVersion",
                                             "macOSVersion", "userName", "userEmail", "userContext"}));
  // The key store starts without an identifier, so this value was created and stored by the
  // submission itself.
  EXPECT_EQ(items[0].second, keychain_->password("com.ostrel.Marquelle", "machineUUID"));
  EXPECT_EQ(items[1].second, LogSubmissionAPIClient::machineName());
  EXPECT_EQ(items[2].second, LogSubmissionAPIClient::hardwareModel());
  EXPECT_EQ(items[3].second, LogSubmissionAPIClient::appVersion());
  EXPECT_EQ(items[4].second, LogSubmissionAPIClient::operatingSystemVersion());
  EXPECT_EQ(items[5].second, "Ann Lee");
  EXPECT_EQ(items[6].second, "ann+logs@example.com") << "a plus sign is escaped, not read as a blank";
  EXPECT_EQ(items[7].second, "Stalls at 10:00 & stops\nagain");

  EXPECT_EQ(logs_.messages("LogSubmissionAPIClient"),
            (std::vector<std::string>{R"(submit-logs: HTTP 200, body = {"referenceId":"MQ-2025-0042","extra":true})",
                                      "submit-logs: success, referenceId=MQ-2025-0042"}));

  // A later submission sends the same machine identifier.
  client().submitLogs(report_, "", "", "");
  ASSERT_EQ(server_.requests().size(), 2u);
  // The second submission came from a new client, so the identifier was read back from the key
  // store.
  EXPECT_EQ(queryItems(server_.requests()[1].query())[0].second, items[0].second);
}

TEST_F(LogSubmissionTest, EmptyUserFieldsAreSentWithEmptyValues) {
  server_.on("POST", "/submit-logs", ScriptedResponse::json(R"({"referenceId":"R1"})"));
  client().submitLogs(report_, "", "", "");
  // at() throws when no request arrived, which fails the test instead of reading past the end.
  const std::string query = server_.requests().at(0).query();
  EXPECT_NE(query.find("&userName=&userEmail=&userContext="), std::string::npos) << query;
  // "userContext=" has 12 characters, so nothing may follow the last, empty value.
  EXPECT_EQ(query.substr(query.size() - 12), "userContext=");
}

TEST_F(LogSubmissionTest, ServerAnswersBecomeErrors) {
  struct Case {
    ScriptedResponse response;
    std::string domain;
    int code;
    std::string description;
  };
  // A 413 answer gets a fixed message in place of the server's text, and other error statuses use
  // the body, or a placeholder if it is not UTF-8. With a success status the body must decode: an
  // absent referenceId gives 4865, while malformed JSON or a number in its place gives 4864.
  const Case cases[] = {
      {ScriptedResponse::text("Request Entity Too Large, go away", 413), "LogSubmissionAPI", 413,
       "This log file is too large. Please select a shorter timeframe."},
      {ScriptedResponse::text("Database unavailable", 500), "LogSubmissionAPI", 500, "Database unavailable"},
      {ScriptedResponse::bytes("\xFF\xFE\x00oops", "application/octet-stream", 502), "LogSubmissionAPI", 502,
       "<non-UTF8>"},
      {ScriptedResponse::json(R"({"reference":"x"})"), "JSONDecoder", 4865,
       "The data couldn't be read because it is missing."},
      {ScriptedResponse::text("thanks!"), "JSONDecoder", 4864,
       "The data couldn't be read because it isn't in the correct format."},
      {ScriptedResponse::json(R"({"referenceId":42})"), "JSONDecoder", 4864,
       "The data couldn't be read because it isn't in the correct format."},
  };
  for (const Case& c : cases) {
    // Each round scripts the same route again, and the newest answer is the one that must be
    // served.
    server_.on("POST", "/submit-logs", c.response);
    const LogReportError error = failure(client());
    EXPECT_EQ(error.domain(), c.domain) << c.description;
    EXPECT_EQ(error.code(), c.code) << c.description;
    EXPECT_EQ(error.description(), c.description);
  }
  const auto messages = logs_.messages("LogSubmissionAPIClient");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "submit-logs: server error HTTP 500: Database unavailable"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "submit-logs: HTTP 502, body = <non-UTF8>"), messages.end());
}

TEST_F(LogSubmissionTest, WithoutAServiceNothingIsSent) {
  // A blank base counts as not configured, just like an empty one or, further down, a removed key.
  for (const char* base : {"", "   "}) {
    home_.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, base);
    const LogReportError error = failure(client());
    EXPECT_EQ(error.domain(), "LogSubmissionAPI");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), "No log submission service is configured, so the logs were not sent.");
  }
  home_.defaults()->remove(LogSubmissionAPIClient::kBaseUrlKey);
  EXPECT_EQ(failure(client()).code(), -1);
  // These bases are set but are not usable HTTP addresses, so they give a different error from a
  // missing setting.
  for (const char* base : {"file:///etc/passwd", "not a url at all", "ftp://127.0.0.1/"}) {
    home_.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, base);
    EXPECT_EQ(failure(client()).description(), "Failed to build request URL") << base;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LogSubmissionTest, ABaseWithAPathKeepsIt) {
  server_.on("POST", "/api/v2/submit-logs", ScriptedResponse::json(R"({"referenceId":"P"})"));
  // The base ends in a slash and the scripted route has a single one before submit-logs, so
  // joining must not double it.
  home_.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, server_.baseUrl() + "/api/v2/");
  EXPECT_EQ(client().submitLogs(report_, "", "", ""), "P");
}

TEST_F(LogSubmissionTest, LargeReportsAreStreamedWhole) {
  // The odd 17 bytes past 3 MiB make the last block a partial one, where a streaming upload could
  // lose or pad data.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  const auto file = write("big.log.gz", big);
  server_.on("POST", "/submit-logs", ScriptedResponse::json(R"({"referenceId":"BIG"})"));
  EXPECT_EQ(client().submitLogs(file, "", "", ""), "BIG");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(server_.requests()[0].body == big);
}

TEST_F(LogSubmissionTest, AStalledServerTimesOutWhenIdle) {
  ScriptedResponse slow = ScriptedResponse::json(R"({"referenceId":"late"})");
  // The delay of 4 s is well beyond the client's idle limit of 1 s, which leaves room for curl's
  // coarse timing.
  slow.delay = std::chrono::milliseconds(4000);
  server_.on("POST", "/submit-logs", slow);
  // curl measures speed over its last few seconds, so the stall is shown with an empty report
  // (a burst of body bytes would count as recent progress for a while).
  report_ = write("empty.log.gz", "");
  // An answer would make the submission succeed; the error shows the client gave up first.
  const LogReportError error = failure(client(std::chrono::seconds(1)));
  EXPECT_EQ(error.domain(), "HTTPTransport");
  EXPECT_EQ(error.code(), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(LogSubmissionTest, AMissingFileIsAFileError) {
  // The file error reaches the caller as it is, not wrapped in a LogReportError, and no request is
  // made.
  EXPECT_THROW(client().submitLogs(home_.tmpDir() / "gone.log.gz", "", "", ""), std::filesystem::filesystem_error);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LogSubmissionTest, ARefusedConnectionIsATransportError) {
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once, and
  // curl's own code becomes the error's code.
  home_.defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, "http://127.0.0.1:1");
  const LogReportError error = failure(client());
  EXPECT_EQ(error.domain(), "HTTPTransport");
  EXPECT_EQ(error.code(), CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace marquelle
