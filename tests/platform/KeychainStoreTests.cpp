#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/AppPaths.h"
#include "platform/KeychainStore.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(KeychainStore, ItemsRoundTripAsPrivateFilesInAPrivateFolder) {
  testing::TempHome home;
  KeychainStore store;
  EXPECT_EQ(store.folder(), home.dataHome() / "Marquelle" / "keychain");
  EXPECT_FALSE(store.password("com.ostrel.Marquelle", "machineUUID"));

  store.setPassword("com.ostrel.Marquelle", "machineUUID", "1234-ABCD");
  store.setPrivateKeyPem("com.ostrel.Marquelle.tlsKey", "-----BEGIN PRIVATE KEY-----\n...\n");
  const std::vector<std::uint8_t> der{0x30, 0x82, 0x00, 0x00, 0xFF};
  store.setCertificateDer("Marquelle Self-Signed", der);

  EXPECT_EQ(store.password("com.ostrel.Marquelle", "machineUUID"), "1234-ABCD");
  EXPECT_EQ(store.privateKeyPem("com.ostrel.Marquelle.tlsKey"), "-----BEGIN PRIVATE KEY-----\n...\n");
  EXPECT_EQ(store.certificateDer("Marquelle Self-Signed"), der);

  EXPECT_EQ(modeOf(store.folder()), 0700u);
  int items = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store.folder())) {
    ++items;
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(items, 3);

  // Another store on the same folder (the next launch) sees the same items.
  KeychainStore again(store.folder());
  EXPECT_EQ(again.password("com.ostrel.Marquelle", "machineUUID"), "1234-ABCD");

  EXPECT_TRUE(store.removePassword("com.ostrel.Marquelle", "machineUUID"));
  EXPECT_FALSE(store.removePassword("com.ostrel.Marquelle", "machineUUID"));
  EXPECT_FALSE(store.password("com.ostrel.Marquelle", "machineUUID"));
  EXPECT_TRUE(store.removeCertificate("Marquelle Self-Signed"));
  EXPECT_TRUE(store.removePrivateKey("com.ostrel.Marquelle.tlsKey"));
}

TEST(KeychainStore, NamesCannotEscapeTheFolderOrCollide) {
  testing::TempHome home;
  KeychainStore store(home.root() / "keys");
  const std::pair<std::string, std::string> pairs[] = {
      {"../../etc", "passwd"}, {"a/b", "c"}, {"a", "b/c"}, {"..", ".."}, {".", ""}, {"", ""},
      {"a\x1F" "b", "c"}, {"a", "b\x1F" "c"}, {"a%1Fb", "c"}, {std::string(400, 's'), "x"},
      {std::string(400, 's'), "y"}, {"s\xC3\xA9rvice", "\xF0\x9F\x94\x91"},
  };
  int index = 0;
  for (const auto& [service, account] : pairs) {
    store.setPassword(service, account, "secret-" + std::to_string(index++));
  }
  index = 0;
  for (const auto& [service, account] : pairs) {
    EXPECT_EQ(store.password(service, account), "secret-" + std::to_string(index++)) << service << " / " << account;
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().parent_path(), store.folder()) << "an item left the folder: " << entry.path();
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    ++files;
  }
  EXPECT_EQ(files, std::size(pairs));
  store.setPrivateKeyPem("../key", "pem");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "key.pem"));
  EXPECT_EQ(store.privateKeyPem("../key"), "pem");
}

TEST(KeychainStore, LooseFolderIsTightenedBeforeSecretsGoIn) {
  testing::TempHome home;
  const auto folder = home.root() / "loose-keychain";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  KeychainStore store(folder);
  store.setPassword("service", "account", "secret");
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(KeychainStore, OverwriteReplacesWholeItem) {
  testing::TempHome home;
  KeychainStore store(home.root() / "keys");
  store.setPassword("s", "a", std::string(10000, 'x'));
  store.setPassword("s", "a", "short");
  EXPECT_EQ(store.password("s", "a"), "short");
  for (const auto& entry : std::filesystem::directory_iterator(store.folder())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left";
  }
}

}  // namespace
}  // namespace marquelle
