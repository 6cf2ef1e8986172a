/*
 * Exercises the list of configured metadata providers: how it is edited, stored in user defaults,
 * reloaded and announced to observers. Adding, replacing and removing change the list in memory,
 * save it and notify, while setProviders notifies without saving. Tests build a second manager on
 * the same defaults to see what was really stored. Other tests cover stored data that cannot be
 * decoded, the limit on entries, the rate limiters, the cache folder and the service addresses
 * taken from settings.
 */
#include <gtest/gtest.h>

#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "providers/ProviderManager.h"
#include "providers/TMDBProvider.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// Ids in upper case, the form in which the manager keeps them; the tests pass the lower-case form
// of the first one to check the conversion.
constexpr const char* kIdA = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr const char* kIdB = "9B2E4C1A-0000-4000-8000-00000000000B";
constexpr const char* kIdC = "C0FFEE00-1111-4222-8333-444455556666";

class ProviderManagerTest : public ::testing::Test {
 protected:
  // Every call gives a fresh manager on the same defaults, so calling it again acts like a restart
  // that loads the saved list.
  std::unique_ptr<ProviderManager> makeManager() {
    return std::make_unique<ProviderManager>(home.defaults(), home.root() / "cache");
  }

  // Puts bytes under the manager's key without going through the manager, which allows content it
  // would not write itself.
  void storeRaw(const std::string& text) {
    home.defaults()->setData(ProviderManager::kProvidersKey, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // An absent value and an empty one both come back as an empty string.
  std::string storedText() {
    const auto bytes = home.defaults()->dataValue(ProviderManager::kProvidersKey);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  testing::TempHome home;
  testing::LogCapture logs;
};

TEST_F(ProviderManagerTest, FreshStoreIsEmptyAndAddWritesOneElementArray) {
  auto manager = makeManager();
  EXPECT_TRUE(manager->providers().empty());
  EXPECT_TRUE(logs.contains("No saved providers found"));

  manager->addProvider({kIdA, ProviderType::tmdb, "secret-token"});
  // Both sides are parsed first, so the order of keys in the stored text does not matter.
  EXPECT_EQ(nlohmann::json::parse(storedText()),
            nlohmann::json::parse(std::string(R"([{"id":")") + kIdA + R"(","type":"tmdb","apiKey":"secret-token"}])"));
  EXPECT_TRUE(logs.contains(std::string("Added provider: tmdb (id: ") + kIdA + ")"));
  EXPECT_TRUE(logs.contains("Saved 1 provider(s)"));

  auto reloaded = makeManager();
  EXPECT_EQ(reloaded->providers(), manager->providers());
  EXPECT_TRUE(logs.contains("Loaded 1 provider(s)"));
  // Covers the lines logged while adding, saving and reloading: the API key must not appear in
  // them.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(ProviderManagerTest, ReadsAListWrittenByHandAndSavesItInTheDataForm) {
  // Stores the list as a plain settings value instead of encoded bytes, and the manager must read
  // this form too.
  home.defaults()->set(ProviderManager::kProvidersKey,
                       nlohmann::json::parse(std::string(R"([{"type":"tmdb","apiKey":"tok","id":")") + kIdA + R"("}])"));
  auto manager = makeManager();
  ASSERT_EQ(manager->providers().size(), 1u);
  EXPECT_EQ(manager->providers()[0].apiKey, "tok");
  manager->addProvider({kIdB, ProviderType::omdb, "key"});
  // storedText reads the value as bytes, so two parsed entries show that the next save switched to
  // the data form and kept the hand-written entry.
  EXPECT_EQ(nlohmann::json::parse(storedText()).size(), 2u);
}

TEST_F(ProviderManagerTest, ProvidersOfTypeKeepListOrderAndEditMovesEntryToTheEnd) {
  auto manager = makeManager();
  manager->addProvider({kIdA, ProviderType::tmdb, "first"});
  manager->addProvider({kIdB, ProviderType::omdb, "omdb"});
  manager->addProvider({kIdC, ProviderType::tmdb, "second"});
  auto tmdb = manager->providers(ProviderType::tmdb);
  ASSERT_EQ(tmdb.size(), 2u);
  EXPECT_EQ(tmdb[0].apiKey, "first");
  EXPECT_EQ(tmdb[1].apiKey, "second");
  EXPECT_TRUE(manager->providers(ProviderType::lrclib).empty());

  // The screen saves an edit as remove + add (ids compare as UUIDs, in either case).
  manager->removeProvider("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  // The id was passed in lower case but is logged in its normal upper-case form.
  EXPECT_TRUE(logs.contains(std::string("Removed provider with id: ") + kIdA));
  manager->addProvider({kIdA, ProviderType::tmdb, "first-edited"});
  tmdb = manager->providers(ProviderType::tmdb);
  ASSERT_EQ(tmdb.size(), 2u);
  // The entry at kIdC moves up because the edited one was appended; callers that need a stable
  // place use replaceProvider.
  EXPECT_EQ(tmdb[0].apiKey, "second");
  EXPECT_EQ(tmdb[1].apiKey, "first-edited");
}

TEST_F(ProviderManagerTest, ReplacingAnEntryKeepsItsPlace) {
  auto manager = makeManager();
  manager->addProvider({kIdA, ProviderType::tmdb, "first"});
  manager->addProvider({kIdB, ProviderType::omdb, "omdb"});
  manager->addProvider({kIdC, ProviderType::tmdb, "second"});
  std::vector<std::size_t> seen;
  // The token keeps the observer registered, so it must stay alive while notifications are
  // expected.
  auto token = manager->observeProviders([&](const auto& list) { seen.push_back(list.size()); });

  // Ids compare as UUIDs, in either case; the stored id keeps its upper-case form.
  manager->replaceProvider({"3f2504e0-4f89-41d3-9a0c-0305e82c3301", ProviderType::tmdb, "first-edited"});
  auto all = manager->providers();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, kIdA);
  EXPECT_EQ(all[0].apiKey, "first-edited");
  EXPECT_EQ(all[1].id, kIdB);
  EXPECT_EQ(all[2].id, kIdC);
  // A single notification with all three entries: replacing must not pass through a list of two,
  // as remove plus add would. Registering the observer does not call it either.
  EXPECT_EQ(seen, (std::vector<std::size_t>{3}));
  EXPECT_TRUE(logs.contains(std::string("Updated provider: tmdb (id: ") + kIdA + ")"));
  // Reads through a new manager to prove that the replacement was saved and not just held in
  // memory.
  const auto reread = makeManager()->providers();
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread[0].apiKey, "first-edited");

  // An entry removed meanwhile comes back at the end, as an added one; a bad id changes nothing.
  manager->removeProvider(kIdB);
  manager->replaceProvider({kIdB, ProviderType::omdb, "omdb-edited"});
  all = manager->providers();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].id, kIdB);
  EXPECT_EQ(all[2].apiKey, "omdb-edited");
  manager->replaceProvider({"not-a-uuid", ProviderType::omdb, "x"});
  EXPECT_EQ(manager->providers().size(), 3u);
  EXPECT_TRUE(logs.contains("Refused provider omdb: its id is not a UUID"));
}

TEST_F(ProviderManagerTest, RemovingUnknownIdStillRewritesAndLogs) {
  auto manager = makeManager();
  manager->addProvider({kIdA, ProviderType::omdb, "k"});
  // Wipes the stored value behind the manager's back. Text found there afterwards can only come
  // from a new save, even though the removal matched no entry.
  home.defaults()->remove(ProviderManager::kProvidersKey);
  logs.clear();
  manager->removeProvider(kIdB);
  EXPECT_EQ(manager->providers().size(), 1u);
  EXPECT_FALSE(storedText().empty());
  EXPECT_TRUE(logs.contains(std::string("Removed provider with id: ") + kIdB));
}

TEST_F(ProviderManagerTest, RefusesEntriesThatCouldNotBeReadBackOrPassTheLimit) {
  auto manager = makeManager();
  manager->addProvider({"not-a-uuid", ProviderType::tmdb, "x"});
  EXPECT_TRUE(manager->providers().empty());
  EXPECT_TRUE(logs.contains("Refused provider tmdb: its id is not a UUID"));

  manager->addProvider({"3f2504e0-4f89-41d3-9a0c-0305e82c3301", ProviderType::omdb, "k"});
  // The lower-case id was accepted and converted to upper case when it was added.
  EXPECT_EQ(manager->providers().at(0).id, kIdA);

  // One entry exists already, so the loop starts at 1 and makes kMaxProviders + 2 attempts, three
  // more than fit. They share one id, which shows that adding does not refuse duplicates.
  for (std::size_t i = 1; i < ProviderManager::kMaxProviders + 3; ++i) manager->addProvider({kIdB, ProviderType::lrclib, ""});
  EXPECT_EQ(manager->providers().size(), ProviderManager::kMaxProviders);
  EXPECT_TRUE(logs.contains("providers can be configured"));
  // A full list must also load again, so the limit for reading may not be lower than the one for
  // adding.
  EXPECT_EQ(makeManager()->providers().size(), ProviderManager::kMaxProviders);
}

TEST_F(ProviderManagerTest, DirectWritesNotifyButDoNotPersist) {
  auto manager = makeManager();
  std::vector<std::size_t> seen;
  auto token = manager->observeProviders([&](const auto& list) { seen.push_back(list.size()); });
  manager->setProviders({{kIdA, ProviderType::tmdb, "x"}});
  manager->addProvider({kIdB, ProviderType::omdb, "y"});
  manager->removeProvider(kIdC);  // nothing removed: observers still hear of the write
  // The sizes after setProviders, addProvider and the removal that matched nothing: 1, 2 and again
  // 2.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 2}));

  manager->setProviders({});
  // The emptied list was not saved, so the store still holds what addProvider wrote. That save
  // took the whole list, including the entry set directly before it.
  EXPECT_EQ(makeManager()->providers().size(), 2u);
  token.reset();
  manager->setProviders({});
  // The call before the token was released adds a fourth entry to seen; the one after it must add
  // none.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ProviderManagerTest, UndecodableStoredListIsKeptAsideAndSurvivesTheNextSave) {
  const std::string bad = std::string(R"([{"id":")") + kIdA + R"(","type":"tmdb","apiKey":"keep-me"},)" +
                          R"({"id":")" + kIdB + R"(","type":"plex","apiKey":"k2"}])";
  // One bad entry makes the whole list unreadable, even next to a good one. The cases are an
  // unknown type, an id that is no UUID, a missing apiKey and text that is not JSON.
  const std::string cases[] = {
      bad,
      R"([{"id":"not-a-uuid","type":"tmdb","apiKey":"a"}])",
      std::string(R"([{"id":")") + kIdA + R"(","type":"tmdb"}])",
      "not json at all",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    storeRaw(text);
    // Clears the copy kept by the previous case, which could otherwise be taken for the result of
    // this one.
    home.defaults()->remove(ProviderManager::kUnreadableProvidersKey);
    logs.clear();
    auto manager = makeManager();
    EXPECT_TRUE(manager->providers().empty());
    EXPECT_TRUE(logs.contains("Saved providers could not be read"));

    // Saving now overwrites the main key, so the old text survives only if it was copied to the
    // other key. It must be there byte for byte, so that nothing the user entered is lost.
    manager->addProvider({kIdC, ProviderType::omdb, "new"});
    EXPECT_EQ(manager->providers().size(), 1u);
    const auto kept = home.defaults()->dataValue(ProviderManager::kUnreadableProvidersKey);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(std::string(kept->begin(), kept->end()), text);
  }
}

TEST_F(ProviderManagerTest, FiveLimitersAndTheCacheFolder) {
  const fs::path given = home.root() / "does-not-exist";
  ProviderManager manager(home.defaults(), given);
  EXPECT_EQ(manager.cacheDirectory(), given);
  for (const auto type : allProviderTypes()) {
    // Limiters are looked up by type, and a null result would crash the lines below, so this check
    // is fatal.
    ASSERT_NE(manager.rateLimiter(type), nullptr);
    EXPECT_EQ(manager.rateLimiter(type)->requestsPerSecond(), 1.0);
    EXPECT_EQ(manager.rateLimiter(type)->bucketCapacity(), 2);
  }
  // Separate objects, so requests to one service do not use up the allowance of another.
  EXPECT_NE(manager.rateLimiter(ProviderType::tmdb), manager.rateLimiter(ProviderType::omdb));

  ProviderManager standard(home.defaults());
  EXPECT_EQ(standard.cacheDirectory(), AppPaths::applicationSupportDirectory() / "metadata-cache");
  // The default folder must exist once the manager is constructed.
  EXPECT_TRUE(fs::is_directory(standard.cacheDirectory()));
}

TEST_F(ProviderManagerTest, ServiceAddressesComeFromSettingsWithRealDefaults) {
  auto manager = makeManager();
  auto tmdb = manager->makeTMDBProvider("t");
  EXPECT_EQ(tmdb->baseURL(), "https://api.themoviedb.org/3");
  EXPECT_EQ(tmdb->imageBaseURL(), "https://image.tmdb.org/t/p/original");
  EXPECT_EQ(tmdb->personImageBaseURL(), "https://image.tmdb.org/t/p/w342");

  // The setting changes after the manager was built and still takes effect, so the address is read
  // when a provider is made. The trailing slash must not be doubled when the version path is
  // appended.
  home.defaults()->set(ProviderEndpoints::kTmdbServiceKey, "https://mirror.test:8443/");
  EXPECT_EQ(manager->makeTMDBProvider("t")->baseURL(), "https://mirror.test:8443/3");
}

}  // namespace
}  // namespace marquelle
