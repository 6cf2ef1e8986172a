#include "platform/KeychainStore.h"

#include <system_error>

#include "platform/AppPaths.h"
#include "platform/FileUtil.h"

namespace marquelle {
namespace {

// Keeps letters, digits, '.', '_' and '-' as they are and writes every other byte as %XX, so a
// name can never contain '/' or be "." or "..".
std::string encodeName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !out.empty());
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

KeychainStore::KeychainStore() : KeychainStore(AppPaths::applicationSupportDirectory() / "keychain") {}

KeychainStore::KeychainStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path KeychainStore::itemPath(std::string_view kind, std::string_view name,
                                              std::string_view suffix) const {
  return folder_ / (std::string(kind) + "-" + encodeName(name) + std::string(suffix));
}

std::optional<std::string> KeychainStore::read(const std::filesystem::path& item) const {
  std::error_code error;
  if (!std::filesystem::is_regular_file(item, error)) {
    return std::nullopt;
  }
  return readWholeFile(item);
}

void KeychainStore::write(const std::filesystem::path& item, std::string_view contents) {
  AppPaths::ensureDirectory(folder_);
  writeFileAtomically(item, contents);
}

bool KeychainStore::remove(const std::filesystem::path& item) {
  std::error_code error;
  return std::filesystem::remove(item, error);
}

std::optional<std::string> KeychainStore::password(std::string_view service, std::string_view account) const {
  return read(itemPath("password", std::string(service) + "\x1F" + std::string(account), ""));
}

void KeychainStore::setPassword(std::string_view service, std::string_view account, std::string_view secret) {
  write(itemPath("password", std::string(service) + "\x1F" + std::string(account), ""), secret);
}

bool KeychainStore::removePassword(std::string_view service, std::string_view account) {
  return remove(itemPath("password", std::string(service) + "\x1F" + std::string(account), ""));
}

std::optional<std::string> KeychainStore::privateKeyPem(std::string_view tag) const {
  return read(itemPath("key", tag, ".pem"));
}

void KeychainStore::setPrivateKeyPem(std::string_view tag, std::string_view pem) {
  write(itemPath("key", tag, ".pem"), pem);
}

bool KeychainStore::removePrivateKey(std::string_view tag) { return remove(itemPath("key", tag, ".pem")); }

std::optional<std::vector<std::uint8_t>> KeychainStore::certificateDer(std::string_view label) const {
  auto bytes = read(itemPath("certificate", label, ".der"));
  if (!bytes) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void KeychainStore::setCertificateDer(std::string_view label, const std::vector<std::uint8_t>& der) {
  write(itemPath("certificate", label, ".der"), std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

bool KeychainStore::removeCertificate(std::string_view label) {
  return remove(itemPath("certificate", label, ".der"));
}

}  // namespace marquelle
