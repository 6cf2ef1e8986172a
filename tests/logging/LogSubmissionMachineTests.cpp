/*
 * Tests how LogSubmissionAPIClient describes the machine it runs on: an identifier kept in the key
 * store, the hardware model, the operating system version and the application version. The
 * identifier tests build a new client for each call and compare its answer with the key store they
 * all share. The model and version tests call static functions with small files written under a
 * temporary home, so they do not depend on the real system files.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "logging/LogSubmissionAPIClient.h"
#include "platform/KeychainStore.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

class MachineTest : public ::testing::Test {
 protected:
  // Returns a new client on each call, so an identifier that two calls agree on was kept outside
  // the client object. The lambda captures this, so a client must not outlive the fixture.
  LogSubmissionAPIClient client() const {
    LogSubmissionAPIClient::Options options;
    options.defaults = [this] { return home_.defaults(); };
    options.keychain = keychain_;
    return LogSubmissionAPIClient(options);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = home_.root() / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  testing::TempHome home_;
  // Must stay below home_: members are initialized in declaration order, and this path is taken
  // from home_.
  std::shared_ptr<KeychainStore> keychain_ = std::make_shared<KeychainStore>(home_.dataHome() / "Marquelle" / "keychain");
};

TEST_F(MachineTest, MachineIdentifierIsCreatedOnceAndKept) {
  const std::string first = client().machineUUID();
  // The pattern is an upper-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << first;
  EXPECT_EQ(keychain_->password("com.ostrel.Marquelle", "machineUUID"), first);
  EXPECT_EQ(client().machineUUID(), first);
}

TEST_F(MachineTest, AnItemThatIsNotUtf8IsReplaced) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so the stored item cannot be read as text and a
  // new identifier must overwrite it.
  keychain_->setPassword("com.ostrel.Marquelle", "machineUUID", "\xFF\xFE broken");
  EXPECT_FALSE(client().readKeychainString("com.ostrel.Marquelle", "machineUUID").has_value());
  const std::string fresh = client().machineUUID();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(keychain_->password("com.ostrel.Marquelle", "machineUUID"), fresh);
}

TEST_F(MachineTest, AnIdentifierIsReturnedEvenWhenItCannotBeStored) {
  // The key store's folder cannot be created: a file stands where it should be.
  std::filesystem::create_directories(home_.dataHome() / "Marquelle");
  std::ofstream(home_.dataHome() / "Marquelle" / "keychain") << "not a folder";
  ::testing::internal::CaptureStdout();
  const std::string first = client().machineUUID();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.size(), 36u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the reason after
  // the colon is left open.
  EXPECT_EQ(printed.rfind("Failed to save machine UUID to Keychain: ", 0), 0u) << printed;
  ::testing::internal::CaptureStdout();
  EXPECT_NE(client().machineUUID(), first) << "nothing was kept, so the next call makes another";
  ::testing::internal::GetCapturedStdout();
}

TEST_F(MachineTest, HardwareModelComesFromTheFirstReadableSource) {
  // The text has 30 characters and the count of 31 takes in the closing NUL, which a plain C
  // string would drop. The reader must strip it.
  const auto deviceTree = write("model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  const auto dmi = write("product_name", "ThinkCentre M70q\n");
  const auto empty = write("empty", "\n");
  const auto missing = home_.root() / "missing";
  EXPECT_EQ(LogSubmissionAPIClient::readHardwareModel({deviceTree, dmi}), "Raspberry Pi 5 Model B Rev 1.0");
  // A missing file and one holding only a newline are both passed over, and the newline after the
  // model is trimmed.
  EXPECT_EQ(LogSubmissionAPIClient::readHardwareModel({missing, empty, dmi}), "ThinkCentre M70q");
  EXPECT_EQ(LogSubmissionAPIClient::readHardwareModel({missing, empty}), std::nullopt);
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(LogSubmissionAPIClient::readHardwareModel({write("bad", "Model \xFF\n")}), "Model \xEF\xBF\xBD");
}

TEST_F(MachineTest, OperatingSystemVersionComesFromOsRelease) {
  EXPECT_EQ(LogSubmissionAPIClient::operatingSystemVersion(
                write("os1", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n")),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the result is NAME and VERSION joined by a blank, with the single quotes
  // removed.
  EXPECT_EQ(LogSubmissionAPIClient::operatingSystemVersion(write("os2", "NAME=Fedora\nVERSION='40 (Workstation)'\n")),
            "Fedora 40 (Workstation)");
  const std::string fallback = LogSubmissionAPIClient::operatingSystemVersion(home_.root() / "missing");
  EXPECT_EQ(fallback.rfind("Linux ", 0), 0u) << fallback;
  EXPECT_FALSE(LogSubmissionAPIClient::machineName().empty());
  EXPECT_NE(LogSubmissionAPIClient::appVersion(), "unknown") << "the build passes the project's version";
}

}  // namespace
}  // namespace marquelle
