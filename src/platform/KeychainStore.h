#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquelle {

// The key store: small secret items kept as files in the folder "keychain" of the
// application-support folder (folder 0700, items 0600, each written atomically).
//
//   generic passwords  by service + account      file "password-<service>+<account>"
//   private keys       by application tag, PEM   file "key-<tag>.pem"
//   certificates       by label, DER             file "certificate-<label>.der"
//
// Item names are encoded so that no tag, label, service or account can name a path outside the
// folder; names too long for a file name end in a digest. Writing tightens a folder that is
// readable by others to 0700 and refuses a folder owned by another user. Concurrency: each call
// works on its own file and is safe from any thread; the last of two writers of one item wins.
class KeychainStore {
 public:
  // The folder defaults to AppPaths::applicationSupportDirectory() / "keychain".
  KeychainStore();
  explicit KeychainStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  std::optional<std::string> password(std::string_view service, std::string_view account) const;
  void setPassword(std::string_view service, std::string_view account, std::string_view secret);
  bool removePassword(std::string_view service, std::string_view account);
  // When the password item was last written; none without one.
  std::optional<std::chrono::system_clock::time_point> passwordModifiedAt(std::string_view service,
                                                                          std::string_view account) const;

  std::optional<std::string> privateKeyPem(std::string_view tag) const;
  void setPrivateKeyPem(std::string_view tag, std::string_view pem);
  bool removePrivateKey(std::string_view tag);

  std::optional<std::vector<std::uint8_t>> certificateDer(std::string_view label) const;
  void setCertificateDer(std::string_view label, const std::vector<std::uint8_t>& der);
  bool removeCertificate(std::string_view label);

 private:
  std::filesystem::path itemPath(std::string_view kind, std::string_view name, std::string_view suffix) const;
  std::filesystem::path passwordPath(std::string_view service, std::string_view account) const;
  std::optional<std::string> read(const std::filesystem::path& item) const;
  void write(const std::filesystem::path& item, std::string_view contents);
  bool remove(const std::filesystem::path& item);

  std::filesystem::path folder_;
};

}  // namespace marquelle
