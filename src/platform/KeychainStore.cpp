#include "platform/KeychainStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/AppPaths.h"
#include "platform/FileUtil.h"
#include "platform/Sha256.h"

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

// File names stay well below the 255-byte limit of Linux file systems: a longer encoded name
// keeps a readable start and ends with "~" and the digest of the whole name. An encoded name
// never contains "~" itself, so the two forms cannot meet.
constexpr std::size_t kLongestEncodedName = 180;

std::string shortened(std::string encoded) {
  if (encoded.size() <= kLongestEncodedName) {
    return encoded;
  }
  return encoded.substr(0, 100) + "~" + sha256Hex(encoded);
}

}  // namespace

KeychainStore::KeychainStore() : KeychainStore(AppPaths::applicationSupportDirectory() / "keychain") {}

KeychainStore::KeychainStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path KeychainStore::itemPath(std::string_view kind, std::string_view name,
                                              std::string_view suffix) const {
  return folder_ / (std::string(kind) + "-" + shortened(encodeName(name)) + std::string(suffix));
}

// Service and account are encoded apart and joined by "+", which encoding never produces, so no
// two pairs share a file ("a+b" + "c" is "a%2Bb+c", "a" + "b+c" is "a+b%2Bc").
std::filesystem::path KeychainStore::passwordPath(std::string_view service, std::string_view account) const {
  return folder_ / ("password-" + shortened(encodeName(service) + "+" + encodeName(account)));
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
  // The folder is ours alone: one made looser by hand or by an older copy is tightened, and a
  // folder someone else owns is refused rather than trusted with secrets.
  struct stat info {};
  if (::stat(folder_.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("Cannot inspect the key store folder", folder_,
                                            std::error_code(errno, std::generic_category()));
  }
  if (info.st_uid != ::geteuid()) {
    throw std::filesystem::filesystem_error("The key store folder belongs to another user", folder_,
                                            std::make_error_code(std::errc::permission_denied));
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) {
    throw std::filesystem::filesystem_error("Cannot make the key store folder private", folder_,
                                            std::error_code(errno, std::generic_category()));
  }
  writeFileAtomically(item, contents);
}

bool KeychainStore::remove(const std::filesystem::path& item) {
  std::error_code error;
  return std::filesystem::remove(item, error);
}

std::optional<std::string> KeychainStore::password(std::string_view service, std::string_view account) const {
  return read(passwordPath(service, account));
}

void KeychainStore::setPassword(std::string_view service, std::string_view account, std::string_view secret) {
  write(passwordPath(service, account), secret);
}

bool KeychainStore::removePassword(std::string_view service, std::string_view account) {
  return remove(passwordPath(service, account));
}

std::optional<std::chrono::system_clock::time_point> KeychainStore::passwordModifiedAt(std::string_view service,
                                                                                       std::string_view account) const {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(passwordPath(service, account), error);
  if (error) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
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
