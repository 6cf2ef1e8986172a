/*
 * Drives PollLogin directly, with no socket or listener. A test builds a request with loginRequest
 * and gives it to run, which spawns the login coroutine and turns the io_context until the answer
 * is in. The test then compares the PollReply with what the login left behind: the sessions in
 * table and the client IDs collected in ended. The fixture starts without a password, so a test
 * that expects a login to succeed sets one before its first run. Reading the Basic header is
 * tested apart from this, through the static readCredentials.
 */
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/Base64.h"
#include "platform/KeychainStore.h"
#include "server/PollLogin.h"
#include "server/PollSessionTable.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Encodes the whole "device:password" text as one Base64 value: "phone:right" becomes "Basic
// cGhvbmU6cmlnaHQ=". The header is stored under a lower-case name, as in the credentials test.
ParsedHTTPRequest loginRequest(const std::string& credentials, const std::string& body = {}) {
  ParsedHTTPRequest request;
  request.method = "POST";
  request.path = "/login";
  request.headers["authorization"] =
      "Basic " + base64Encode(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size());
  request.body = body;
  // Differs from the address run passes to handle, so the localIP check in the grant test fails if
  // the two are swapped.
  request.clientIP = "192.0.2.7";
  return request;
}

// Throws when the body is not JSON or has no errorMessage, which fails the calling test.
std::string errorMessage(const PollReply& reply) {
  return nlohmann::json::parse(reply.body).at("errorMessage").get<std::string>();
}

// A login over real settings (a stored verifier), throttler, session manager and device list,
// with a table of its own; each login runs to its end on the test's thread.
class PollLoginTest : public ::testing::Test {
 protected:
  // PollLogin comes last because it takes the settings and devices made just before it.
  void SetUp() override {
    settings = std::make_shared<SettingsManager>(home.defaults(),
                                                 std::make_shared<KeychainStore>(home.dataHome() / "keychain"));
    devices = std::make_shared<DevicesManager>(home.defaults());
    login = std::make_unique<PollLogin>(
        PollLogin::Dependencies{settings, throttler, sessions, devices, [] { return std::string("Test Server"); },
                                [this](const std::string& clientID) { ended.push_back(clientID); }},
        PollLogin::Options{pool.get_executor(), 0ms}, mutex, table);
  }
  // Waits for the pool's thread while login, table and the other members still exist, since work
  // left on it could use them.
  void TearDown() override { pool.join(); }

  // May be called several times in a test: an io_context whose run has finished stays stopped, and
  // a second run would return at once without the restart.
  PollReply run(ParsedHTTPRequest request, bool clientThere = true) {
    // The loop outlives the call: the pool's thread may still be leaving its hand-back into it.
    io.restart();
    // The password check and the device record run on the pool: the loop waits for them.
    auto busy = asio::make_work_guard(io);
    std::optional<PollReply> reply;
    // Both callbacks come from one flag and are always opposites, so the handler sees a client
    // that is either there or gone.
    PollLogin::Connection connection{[clientThere] { return clientThere; }, [clientThere] { return !clientThere; }};
    asio::co_spawn(io, login->handle(std::move(request), "192.0.2.1", connection),
                   [&reply, &busy](std::exception_ptr failure, PollReply answer) {
                     // With the guard held, io.run would go on waiting after the answer had come.
                     busy.reset();
                     // Leaves through io.run into the test body, where GoogleTest reports it as a
                     // failure.
                     if (failure) std::rethrow_exception(failure);
                     reply = std::move(answer);
                   });
    io.run();
    EXPECT_TRUE(reply.has_value());
    // The expectation above does not stop the test, so a missing answer still needs a value to
    // return.
    return reply.value_or(PollReply::silence());
  }

  testing::TempHome home;
  std::shared_ptr<SettingsManager> settings;
  std::shared_ptr<DevicesManager> devices;
  std::shared_ptr<AuthenticationThrottler> throttler = std::make_shared<AuthenticationThrottler>();
  std::shared_ptr<ClientSessionManager> sessions = std::make_shared<ClientSessionManager>();
  asio::io_context io;
  asio::thread_pool pool{1};
  std::mutex mutex;
  PollSessionTable table{{20, 5, 25s}};
  std::vector<std::string> ended;
  // Declared last and so destroyed first, before the mutex, table and ended list that it or its
  // callback refers to.
  std::unique_ptr<PollLogin> login;
};

TEST_F(PollLoginTest, CredentialsAreReadFromABasicHeaderOrRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> header;  // none: no Authorization header
    std::string refusal;                // empty: read
    std::string device = {};
    std::string password = {};
  };
  // Valid Base64 and valid UTF-8 ("ab"), so only the missing colon can cause the refusal.
  const std::string colonless = base64Encode(std::vector<std::uint8_t>{'a', 'b'});
  // Has its colon, so the refusal can only come from 0xff and 0xfe, bytes that never occur in
  // UTF-8.
  const std::string notUtf8 = base64Encode(std::vector<std::uint8_t>{'d', ':', 0xff, 0xfe});
  // Spells "dev:pa:ss". The split belongs at the first colon, giving "dev" and "pa:ss"; at the
  // last it would give "dev:pa" and "ss".
  const std::string good = base64Encode(std::vector<std::uint8_t>{'d', 'e', 'v', ':', 'p', 'a', ':', 's', 's'});
  const std::vector<Case> cases = {
      {"no header", std::nullopt, "Missing or invalid Authorization header"},
      {"another scheme", "Bearer abc", "Missing or invalid Authorization header"},
      {"not Base64", "Basic !!!", "Invalid Base64 credentials"},
      {"not UTF-8", "Basic " + notUtf8, "Invalid Base64 credentials"},
      {"no colon", "Basic " + colonless, "Invalid credential format"},
      {"password with a colon", "Basic " + good, "", "dev", "pa:ss"},
      {"scheme in any case", "bAsIc " + good, "", "dev", "pa:ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedHTTPRequest request;
    if (c.header) request.headers["authorization"] = *c.header;
    const auto read = PollLogin::readCredentials(request);
    if (c.refusal.empty()) {
      const auto* credentials = std::get_if<PollLogin::Credentials>(&read);
      // get_if gives null when the variant holds the other type; stopping here keeps the lines
      // below from dereferencing it.
      ASSERT_NE(credentials, nullptr);
      EXPECT_EQ(credentials->deviceIdentifier, c.device);
      EXPECT_EQ(credentials->password, c.password);
    } else {
      const auto* refused = std::get_if<PollReply>(&read);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->status, 401);
      EXPECT_EQ(errorMessage(*refused), c.refusal);
    }
  }
}

TEST_F(PollLoginTest, NoLoginWhileNoPasswordIsSet) {
  const PollReply reply = run(loginRequest("phone:anything"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(errorMessage(reply), "No server password is set. Set one in the server's Settings.");
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PollLoginTest, WrongPasswordIsRefusedAndMakesNoSession) {
  ASSERT_TRUE(settings->setPassword("right"));
  const PollReply reply = run(loginRequest("phone:wrong"));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(errorMessage(reply), "Invalid password");
  EXPECT_FALSE(reply.grantedToken.has_value());
  EXPECT_EQ(table.size(), 0u);
}

// UUID text: 8-4-4-4-12 hexadecimal digits. (Written out: std::regex trips g++ 12's
// maybe-uninitialized warning in the sanitizer builds.)
bool isUUIDText(std::string_view text) {
  // 32 digits and 4 dashes. The dashes fall at 8, then 8 + 5 = 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for a negative char. Digits of either case
    // pass.
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

TEST_F(PollLoginTest, LoginGrantsAFreshTokenAndReplacesTheDevicesEarlierSession) {
  ASSERT_TRUE(settings->setPassword("right"));

  const PollReply first = run(loginRequest("phone:right", R"({"deviceName":"Kitchen"})"));
  ASSERT_EQ(first.status, 200);
  const nlohmann::json answer = nlohmann::json::parse(first.body);
  EXPECT_EQ(answer.at("success"), true);
  EXPECT_EQ(answer.at("serverName"), "Test Server");
  const std::string token = answer.at("token");
  const std::string clientID = answer.at("clientID");
  EXPECT_TRUE(isUUIDText(token)) << token;
  EXPECT_TRUE(isUUIDText(clientID)) << clientID;
  EXPECT_NE(token, clientID);
  // The token in the body and the one in the reply's own field must agree, as undo is later called
  // with the latter.
  EXPECT_EQ(first.grantedToken, token);
  ASSERT_NE(table.find(token), nullptr);
  EXPECT_EQ(table.find(token)->deviceName, "Kitchen");
  EXPECT_EQ(table.find(token)->localIP, "192.0.2.1");
  EXPECT_TRUE(sessions->session(clientID).has_value());

  // Same device identifier, no body: the identifier alone is enough to replace the session.
  const PollReply second = run(loginRequest("phone:right"));
  ASSERT_EQ(second.status, 200);
  ASSERT_TRUE(second.grantedToken.has_value());
  EXPECT_NE(*second.grantedToken, token);
  EXPECT_EQ(table.find(token), nullptr);
  // Exactly one entry: the first login ended nobody, and the second ended the first one's client
  // once.
  EXPECT_EQ(ended, std::vector<std::string>{clientID});
  EXPECT_EQ(table.size(), 1u);

  // An answer that never reached its client leaves the session to nobody.
  login->undo(*second.grantedToken);
  EXPECT_EQ(table.size(), 0u);
  // The undone session is reported through the same callback as the replaced one.
  EXPECT_EQ(ended.size(), 2u);
}

TEST_F(PollLoginTest, LoginWhoseClientHasGoneIsDroppedUnchecked) {
  // The password is right, so a missing session can only be due to the absent client.
  ASSERT_TRUE(settings->setPassword("right"));
  const PollReply reply = run(loginRequest("phone:right"), /*clientThere=*/false);
  EXPECT_TRUE(reply.silent);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace marquelle
