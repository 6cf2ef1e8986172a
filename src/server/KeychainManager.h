#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/AppLogger.h"
#include "server/CertificateGenerator.h"

namespace marquelle {

class KeychainStore;

// Keeps the server's TLS certificate (label kCertificateLabel, DER) and its private key (tag
// kTLSKeyTag, PEM) in the key store. Failures are TLSError values.
//
// Concurrency: stateless besides the store, whose calls are safe from any thread; file access, so
// call it off the I/O threads.
class KeychainManager {
 public:
  explicit KeychainManager(std::shared_ptr<KeychainStore> keychain);

  const std::shared_ptr<KeychainStore>& keychain() const { return keychain_; }

  bool certificateExists() const;
  std::vector<std::uint8_t> retrieveCertificate() const;
  std::string retrievePrivateKey() const;

  void storeCertificate(const GeneratedCertificate& generated);
  void storePrivateKey(const std::string& privateKeyPem);
  void storeCertificateRef(const std::vector<std::uint8_t>& certificateData);

 private:
  std::shared_ptr<KeychainStore> keychain_;
  AppLogger logger_{"KeychainManager"};
};

}  // namespace marquelle
