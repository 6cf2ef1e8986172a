#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "support/FullDisk.h"
#include "support/LogCapture.h"
#include "platform/HostName.h"
#include "sessions/AuthenticationThrottler.h"

namespace marquelle {
namespace {

using testing::HandlerHarness;

MessageEnvelope login(const std::string& password, const std::string& deviceName = "Phone",
                      const std::string& deviceID = "DEVICE-1") {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password(password);
  envelope.mutable_login_request()->set_device_name(deviceName);
  envelope.mutable_login_request()->set_device_identifier(deviceID);
  return envelope;
}

TEST(LoginTest, NobodyLogsInWhileNoPasswordIsSet) {
  HandlerHarness harness(false);
  for (const std::string password : {"", "anything"}) {
    const MessageEnvelope answer = *harness.dispatch(login(password));
    EXPECT_FALSE(answer.login_response().success());
    EXPECT_EQ(answer.login_response().error_message(),
              "No server password is set. Set one in the server's Settings.");
    EXPECT_EQ(answer.login_response().wss_port(), 0u);
  }
  EXPECT_FALSE(harness.sessions->session("client-1").has_value());
}

TEST(LoginTest, WrongPasswordIsRefusedAndThrottledRightOneCreatesTheSession) {
  HandlerHarness harness(false);
  harness.settings->setPassword("correct horse");
  testing::LogCapture log;

  // Differs only in case, and by a trailing blank: both wrong.
  for (const std::string wrong : {"Correct horse", "correct horse "}) {
    const MessageEnvelope answer = *harness.dispatch(login(wrong, "Bad\nDevice"));
    EXPECT_FALSE(answer.login_response().success());
    EXPECT_EQ(answer.login_response().error_message(), "Invalid password");
    EXPECT_TRUE(answer.login_response().server_name().empty());
  }
  EXPECT_FALSE(harness.sessions->session("client-1").has_value());
  // Clients without a known connection share the address "unknown".
  ASSERT_TRUE(harness.handlers->authThrottler()->record("unknown").has_value());
  EXPECT_EQ(harness.handlers->authThrottler()->record("unknown")->failureCount, 2);
  // The device name is client text: its line break is escaped in the log line.
  EXPECT_TRUE(log.contains("Login failed for device: Bad\\nDevice from unknown - invalid password"));

  // Two failures earn a 2 s wait before the next answer, right password or not.
  const auto started = std::chrono::steady_clock::now();
  const MessageEnvelope answer = *harness.dispatch(login("correct horse"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  EXPECT_TRUE(answer.login_response().success());
  EXPECT_TRUE(answer.login_response().error_message().empty());
  EXPECT_EQ(answer.login_response().server_name(), "Test Machine");
  EXPECT_FALSE(harness.handlers->authThrottler()->record("unknown").has_value());

  const std::optional<ClientSession> session = harness.sessions->session("client-1");
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->isAuthenticated);
  EXPECT_EQ(session->deviceIdentifier, "DEVICE-1");
  EXPECT_EQ(session->deviceName, "Phone");
  EXPECT_TRUE(log.contains("Login successful for device: Phone"));

  // A later wrong password does not undo the session.
  harness.dispatch(login("nope"));
  EXPECT_TRUE(harness.sessions->session("client-1").has_value());
}

TEST(LoginTest, KnownDeviceIsRecordedOnceWithTheLatestName) {
  HandlerHarness harness(false);
  harness.settings->setPassword("pw");
  harness.dispatch(login("pw", "Old Name", "DEVICE-9"), "client-a");
  harness.dispatch(login("pw", "New Name", "DEVICE-9"), "client-b");
  const auto devices = harness.devices->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "New Name");
  EXPECT_EQ(devices[0].identifier, "DEVICE-9");
}

TEST(LoginTest, WithoutAGivenNameTheAnswerNamesTheServerAsItsAdvertisementDoes) {
  HandlerHarness harness(false, [](ServerMessageHandlers::Dependencies& dependencies) {
    dependencies.computerName = nullptr;
  });
  harness.settings->setPassword("pw");
  const MessageEnvelope answer = *harness.dispatch(login("pw"));
  ASSERT_TRUE(answer.login_response().success());
  // The service advertisement and the HTTP polling login name the server by computerName().
  EXPECT_EQ(answer.login_response().server_name(), computerName());
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// The device record is only a record: a login with the right password succeeds whether or not it
// can be written (a full disk must not lock every user out), the failed write is logged, and the
// answer names no path of the server.
TEST(LoginEdgeTest, ALoginWhoseDeviceRecordCannotBeWrittenStillSucceeds) {
  struct Case {
    const char* name;
    // Breaks writes below the defaults folder; false when this machine cannot do it.
    std::function<bool(const std::filesystem::path& folder, std::unique_ptr<testing::FullDisk>& disk)> breakWrites;
  };
  const std::vector<Case> cases = {
      {"the defaults folder is a file",
       [](const std::filesystem::path& folder, std::unique_ptr<testing::FullDisk>&) {
         std::filesystem::remove_all(folder);
         std::ofstream(folder) << "in the way";
         return true;
       }},
      {"the disk is full",
       [](const std::filesystem::path& folder, std::unique_ptr<testing::FullDisk>& disk) {
         disk = std::make_unique<testing::FullDisk>(folder);
         return disk->mounted();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerHarness harness(false);
    harness.settings->setPassword("secret");
    std::unique_ptr<testing::FullDisk> disk;
    if (!c.breakWrites(harness.home.configHome() / "Marquelle", disk)) {
      GTEST_SKIP() << disk->refusal();
    }
    testing::LogCapture log;

    MessageEnvelope request = login("secret", "Phone", "DEVICE-1");
    const MessageEnvelope answer = *harness.dispatch(request);
    EXPECT_TRUE(answer.login_response().success()) << answer.login_response().error_message();
    EXPECT_TRUE(answer.login_response().error_message().empty());
    EXPECT_EQ(answer.login_response().server_name(), "Test Machine");
    EXPECT_EQ(answer.SerializeAsString().find(harness.home.root().string()), std::string::npos);
    const std::optional<ClientSession> session = harness.sessions->session("client-1");
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->isAuthenticated);
    EXPECT_TRUE(log.contains("Could not save the device record of Phone: "));
    EXPECT_TRUE(log.contains("Login successful for device: Phone"));

    // A known device logs in again the same way.
    EXPECT_TRUE(harness.dispatch(login("secret", "Phone", "DEVICE-1"), "client-2")->login_response().success());
  }
}

TEST(LoginEdgeTest, AQueuedLoginOfAClosedConnectionIsDroppedWithoutCountingAsAFailure) {
  testing::HandlerHarness harness(false);
  harness.settings->setPassword("secret");
  harness.handlers->authThrottler()->recordFailure("unknown");
  harness.transport->connected = false;  // the client hung up while its login waited

  MessageEnvelope request;
  request.mutable_login_request()->set_password("wrong");
  EXPECT_FALSE(harness.dispatch(request).has_value());
  EXPECT_EQ(harness.handlers->authThrottler()->record("unknown")->failureCount, 1);
  EXPECT_FALSE(harness.sessions->session("client-1").has_value());
}

TEST(LoginEdgeTest, ClientTextBeforeLoginReachesTheLogOnlyAsAShortCutSummary) {
  testing::HandlerHarness harness(false);
  harness.settings->setPassword("secret");
  testing::LogCapture log;
  MessageEnvelope request;
  request.mutable_login_request()->set_password("wrong");
  request.mutable_login_request()->set_device_name(std::string(16 * 1024 * 1024, 'n'));
  harness.dispatch(request);
  for (const std::string& line : log.lines()) {
    EXPECT_LT(line.size(), 512u) << line.substr(0, 200);
  }
  EXPECT_TRUE(log.contains("[cut, 16777216 bytes]"));
}

}  // namespace
}  // namespace marquelle
