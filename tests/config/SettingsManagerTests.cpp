/*
 * Checks the settings object that sits between the stores and its observers. Setters change values
 * in memory and notify; the save methods then apply the port rule, write to the defaults and raise
 * the restart flag when a value differs from the one loaded at start. The password takes another
 * way: it goes at once to the key store as a salted verifier, and checks run against the copy in
 * memory. Log texts are tested both for their wording and for not giving the password away.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "config/PasswordVerifier.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/FileUtil.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

// home comes first because the key store's path is built from it, and members are initialised in
// order of declaration. logs is in place before a test calls make(), so lines written during
// construction are captured too.
struct SettingsFixture : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture logs;
  std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(home.dataHome() / "Marquelle" / "keychain");

  // Managers made in one test share the defaults and the key store but hold their own values in
  // memory, which lets a second one stand for a relaunch or another process.
  std::unique_ptr<SettingsManager> make() { return std::make_unique<SettingsManager>(home.defaults(), keychain); }
};

TEST_F(SettingsFixture, EmptyStoreGivesDefaultsAndNoPassword) {
  auto settings = make();
  EXPECT_EQ(settings->values().listeners, ServerConfiguration{});
  EXPECT_FALSE(settings->isPasswordSet());
  // With no password set even the empty one is refused, so an unset password closes logins instead
  // of opening them.
  EXPECT_FALSE(settings->checkPassword(""));
  EXPECT_FALSE(settings->portDidChange());
  EXPECT_FALSE(settings->portValidationError().has_value());
  EXPECT_TRUE(logs.fromCategory("SettingsManager").empty()) << "creation logs nothing";
}

TEST_F(SettingsFixture, StoredValuesFollowThePortRule) {
  home.defaults()->set(ServerConfiguration::kPortKey, 80);
  home.defaults()->set(ServerConfiguration::kPlainPortKey, 1024);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, 65535);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, 99999);
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, false);
  auto settings = make();
  EXPECT_EQ(settings->port(), 18080);
  EXPECT_EQ(settings->plainPort(), 1024);
  EXPECT_EQ(settings->httpPollPort(), 65535);
  EXPECT_EQ(settings->hlsPort(), 18082);
  EXPECT_FALSE(settings->hlsEnabled());
  EXPECT_EQ(settings->initialValues(), settings->values().listeners);
}

TEST_F(SettingsFixture, SavedPortChangeAnnouncesRestartAndReachesTheListeners) {
  auto settings = make();
  int notifications = 0;
  auto token = settings->observe([&] { ++notifications; });
  settings->setPort(20000);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(ServerConfiguration::load().port, 18080) << "changing the property stores nothing";
  settings->savePort();
  EXPECT_TRUE(settings->portDidChange());
  // The second notification comes from the restart flag going from false to true; storing the port
  // adds none.
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(home.defaults()->integerValue(ServerConfiguration::kPortKey), 20000);
  EXPECT_EQ(ServerConfiguration::load().port, 20000);
  const auto lines = logs.fromCategory("SettingsManager");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Port changed from 18080 to 20000, restart required"), std::string::npos);
  EXPECT_NE(lines[1].find("Saved port: 20000"), std::string::npos);

  // Saving again logs the restart again but the flag, already set, notifies nobody.
  settings->savePort();
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(logs.count("restart required"), 2u);
  // Dismissing the notice clears it; saving the start value does not set it again.
  settings->setPortDidChange(false);
  // The comparison is with the port loaded at start, 18080, not with the last saved 20000; going
  // back needs no restart.
  settings->setPort(18080);
  settings->savePort();
  EXPECT_FALSE(settings->portDidChange());
}

TEST_F(SettingsFixture, UnchangedOrInvalidPortSave) {
  auto settings = make();
  settings->savePort();
  EXPECT_FALSE(settings->portDidChange());
  EXPECT_EQ(logs.count("Saved port: 18080"), 1u);
  EXPECT_FALSE(logs.contains("restart required"));

  logs.clear();
  settings->setPort(1023);
  settings->savePort();
  EXPECT_TRUE(logs.contains("Attempted to save invalid port: 1023"));
  EXPECT_FALSE(logs.contains("Saved port"));
  EXPECT_FALSE(settings->portDidChange());
  // This 18080 was written by the first savePort(), which stores the value even when it is the
  // default. The refused save leaves it alone.
  EXPECT_EQ(home.defaults()->integerValue(ServerConfiguration::kPortKey), 18080);
}

TEST_F(SettingsFixture, ListenerGroupSaves) {
  auto settings = make();
  // Switch on with a refused port: the switch is stored, the port is not, nothing else happens.
  settings->setPlainWSEnabled(true);
  settings->setPlainPort(1000);
  settings->savePlainWSSettings();
  EXPECT_EQ(home.defaults()->boolValue(ServerConfiguration::kPlainWSEnabledKey), true);
  EXPECT_FALSE(home.defaults()->contains(ServerConfiguration::kPlainPortKey));
  EXPECT_TRUE(logs.contains("Attempted to save invalid plain WS port: 1000"));
  EXPECT_FALSE(logs.contains("Saved plain WS settings"));
  EXPECT_FALSE(settings->portDidChange());

  // HLS switched off: only the switch is stored, and the change is announced.
  settings->setHLSEnabled(false);
  settings->saveHLSSettings();
  EXPECT_EQ(home.defaults()->boolValue(ServerConfiguration::kHLSEnabledKey), false);
  EXPECT_FALSE(home.defaults()->contains(ServerConfiguration::kHLSPortKey));
  EXPECT_TRUE(settings->portDidChange());
  auto lines = logs.matching("HLS settings");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("HLS settings changed, restart required"), std::string::npos);
  EXPECT_NE(lines[1].find("Saved HLS settings: enabled=false, port=18082"), std::string::npos);
  EXPECT_FALSE(ServerConfiguration::load().hlsEnabled);

  // Polling off with a changed port: the port is not stored but still counts as a change.
  settings->setPortDidChange(false);
  settings->setHTTPPollPort(19000);
  settings->saveHTTPPollSettings();
  // The log reports port 19000, but a load at this point would still give 18083. The value stays
  // in memory, so switching polling on below stores 19000 without setting it again.
  EXPECT_FALSE(home.defaults()->contains(ServerConfiguration::kHTTPPollPortKey));
  EXPECT_TRUE(settings->portDidChange());
  EXPECT_TRUE(logs.contains("HTTP poll settings changed, restart required"));
  EXPECT_TRUE(logs.contains("Saved HTTP poll settings: enabled=false, port=19000"));

  // Polling on with a good port stores both.
  settings->setHTTPPollEnabled(true);
  settings->saveHTTPPollSettings();
  EXPECT_EQ(ServerConfiguration::load().httpPollPort, 19000);
  EXPECT_TRUE(ServerConfiguration::load().httpPollEnabled);
}

TEST_F(SettingsFixture, SettersNotifyOnlyOnRealChange) {
  auto settings = make();
  int notifications = 0;
  auto token = settings->observe([&] { ++notifications; });
  settings->setHLSEnabled(true);
  settings->setPortValidationError(std::nullopt);
  EXPECT_EQ(notifications, 0);
  settings->setPortValidationError("Port must be between 1024 and 65535");
  settings->setPortValidationError("Port must be between 1024 and 65535");
  EXPECT_EQ(notifications, 1);
  settings->setPortValidationError(std::string());
  EXPECT_EQ(notifications, 2) << "an empty message differs from none";
  // Dropping the token ends the observation. Port 1 is a real change and would otherwise bring the
  // count to 3; setters do not apply the port rule, saving does.
  token.reset();
  settings->setPort(1);
  EXPECT_EQ(notifications, 2);
}

TEST_F(SettingsFixture, PasswordIsKeptAsAVerifierOnly) {
  auto settings = make();
  settings->setPassword("Caf\u00e9 s3cret");
  EXPECT_TRUE(settings->isPasswordSet());
  EXPECT_TRUE(settings->checkPassword("Caf\u00e9 s3cret"));
  EXPECT_FALSE(settings->checkPassword("Caf\u00e9 s3cre"));
  EXPECT_FALSE(settings->checkPassword(""));
  // The length is in characters: 4 for "Café", 1 for the space and 6 for the rest make 11,
  // although the UTF-8 text has 12 bytes.
  EXPECT_TRUE(logs.contains("Saved password (length: 11)"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  const auto stored = keychain->password(SettingsManager::kKeychainService, SettingsManager::kKeychainAccount);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  // rfind() from position 0 can match only at the very start, so this is a prefix test for the
  // scheme and the iteration count.
  EXPECT_EQ(stored->rfind("pbkdf2-sha256$210000$", 0), 0u) << *stored;
  EXPECT_FALSE(home.defaults()->contains(SettingsManager::kMasterPasswordKey));
  if (std::filesystem::exists(home.defaults()->file())) {
    EXPECT_EQ(readWholeFile(home.defaults()->file()).find("s3cret"), std::string::npos);
  }

  // A later instance (the next launch) reads the verifier back.
  auto relaunched = make();
  EXPECT_TRUE(relaunched->checkPassword("Caf\u00e9 s3cret"));

  // The same password set twice gets a fresh salt.
  settings->setPassword("Caf\u00e9 s3cret");
  EXPECT_NE(keychain->password(SettingsManager::kKeychainService, SettingsManager::kKeychainAccount), stored);

  // An empty password removes it: logins are refused again.
  settings->setPassword("");
  EXPECT_FALSE(settings->isPasswordSet());
  EXPECT_FALSE(settings->checkPassword(""));
  EXPECT_TRUE(logs.contains("Saved password (length: 0)"));
  EXPECT_FALSE(keychain->password(SettingsManager::kKeychainService, SettingsManager::kKeychainAccount));
}

TEST_F(SettingsFixture, APasswordSetByAnotherProcessIsTakenOnReload) {
  const auto settings = make();
  int told = 0;
  const auto token = settings->observe([&] { ++told; });
  // The command that sets the password without the window works on the same key store.
  EXPECT_TRUE(make()->setPassword("from elsewhere"));
  // The temporary manager changed only the key store. This one still answers from the verifier it
  // read when it was made, until reloadPassword() fetches the new one and notifies once.
  EXPECT_FALSE(settings->checkPassword("from elsewhere"));
  settings->reloadPassword();
  EXPECT_TRUE(settings->isPasswordSet());
  EXPECT_TRUE(settings->checkPassword("from elsewhere"));
  EXPECT_EQ(told, 1);
  settings->reloadPassword();
  EXPECT_EQ(told, 1) << "nothing new, nothing told";
}

TEST_F(SettingsFixture, APasswordThatCannotBeStoredIsReportedAndTheOldOneStays) {
  const auto settings = make();
  ASSERT_TRUE(settings->setPassword("first"));
  // The key store's folder is a file now: nothing can be written there.
  std::filesystem::remove_all(keychain->folder());
  // The unnamed stream closes at the end of the statement, so the file is in place before the next
  // password is set.
  std::ofstream(keychain->folder()) << "not a folder";
  EXPECT_FALSE(settings->setPassword("second"));
  // remove_all() has deleted the stored verifier, so this answer comes from memory. A new verifier
  // may replace the one in memory only after it has been stored.
  EXPECT_TRUE(settings->checkPassword("first"));
  EXPECT_FALSE(settings->checkPassword("second"));
}

TEST_F(SettingsFixture, PasswordLengthCountsWhatTheReaderSees) {
  auto settings = make();
  settings->setPassword("e\u0301te\u0301");  // "été" written with combining accents
  // The text has 5 code points in 7 bytes, but a letter and its accent count as one character: 3.
  EXPECT_TRUE(logs.contains("Saved password (length: 3)"));
  EXPECT_TRUE(settings->checkPassword("e\u0301te\u0301"));
  // A hash compares bytes, so both spellings have to be brought to one normal form before hashing.
  EXPECT_TRUE(settings->checkPassword("\u00e9t\u00e9")) << "canonically equivalent text is the same password";
  EXPECT_FALSE(settings->checkPassword("ete"));
}

TEST_F(SettingsFixture, ClearPasswordInTheDefaultsIsConvertedAtStartUp) {
  home.defaults()->set(SettingsManager::kMasterPasswordKey, "hand-written");
  auto settings = make();
  EXPECT_FALSE(home.defaults()->contains(SettingsManager::kMasterPasswordKey));
  // Removing the key has to reach the disk before the constructor returns, or the clear text would
  // linger in the file.
  EXPECT_EQ(readWholeFile(home.defaults()->file()).find("hand-written"), std::string::npos);
  EXPECT_TRUE(settings->checkPassword("hand-written"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("hand-written"), std::string::npos) << line;
  }

  // An empty clear value is no password: the key goes, nothing is set.
  testing::TempHome other;
  other.defaults()->set(SettingsManager::kMasterPasswordKey, "");
  SettingsManager empty(other.defaults(), std::make_shared<KeychainStore>(other.dataHome() / "keychain"));
  EXPECT_FALSE(empty.isPasswordSet());
  EXPECT_FALSE(other.defaults()->contains(SettingsManager::kMasterPasswordKey));
}

TEST(PasswordVerifier, RefusesMalformedOrWeakVerifiers) {
  const std::string good = passwordVerifier::make("pw", 100'000);
  EXPECT_TRUE(passwordVerifier::matches(good, "pw"));
  EXPECT_FALSE(passwordVerifier::matches(good, "pW"));
  EXPECT_THROW(passwordVerifier::make("pw", 1000), std::invalid_argument);
  // "pbkdf2-sha256" has 13 characters and "$100000" adds 7, so substr(13) keeps the count, salt
  // and hash, and substr(20) the salt and hash. Changing the number of digits in the count of good
  // shifts the second offset.
  const std::vector<std::string> bad{
      "",
      "pw",
      "pbkdf2-sha256$100000$",
      "pbkdf2-sha1" + good.substr(13),
      "pbkdf2-sha256$1000" + good.substr(20),   // too few iterations
      "pbkdf2-sha256$abc" + good.substr(20),
      good.substr(0, good.size() - 4),          // truncated hash
      good + "$extra",
  };
  for (const auto& verifier : bad) {
    // The password is the right one in each row, so a refusal can come only from the verifier's
    // form.
    EXPECT_FALSE(passwordVerifier::matches(verifier, "pw")) << verifier;
  }
}

}  // namespace
}  // namespace marquelle
