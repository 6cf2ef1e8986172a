#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/AppLogger.h"
#include "server/CertificateGenerator.h"

namespace boost::asio::ssl {
class context;
}

namespace marquelle {

class KeychainManager;

// The one TLS identity of all TLS listeners: found in the key store or generated and stored on
// first use, then cached for the life of the process. A stored pair is used only while it is
// usable: a key that does not belong to the certificate, unparsable bytes or a certificate past its
// end of validity are replaced by a new pair.
//
// Concurrency: every member runs under mutex_ (guards cachedCertificate_), so two first calls
// cannot both generate. Generation and key-store access block: call off the I/O threads.
class TLSConfigurationProvider {
 public:
  TLSConfigurationProvider(std::shared_ptr<KeychainManager> keychainManager,
                           std::shared_ptr<CertificateGenerator> certificateGenerator);
  ~TLSConfigurationProvider();

  // Throws TLSError.
  GeneratedCertificate ensureCertificateExists();

  // A new server context with the cached identity and TLS 1.2 as the lowest version. Throws TLSError.
  std::shared_ptr<boost::asio::ssl::context> createServerTLSContext();

  // The SHA-256 fingerprint of the identity's certificate as clients pin it ("AB:CD:..", upper-case
  // hexadecimal pairs joined by colons); none until the identity has been found or generated. It
  // never generates one (it waits while a first generation runs).
  std::optional<std::string> certificateFingerprint();
  static std::string fingerprintOf(const std::vector<std::uint8_t>& certificateDer);

 private:
  GeneratedCertificate ensureCertificateExistsLocked();
  std::optional<std::string> unusableReason(const GeneratedCertificate& stored) const;

  std::shared_ptr<KeychainManager> keychainManager_;
  std::shared_ptr<CertificateGenerator> certificateGenerator_;
  AppLogger logger_{"TLSConfigurationProvider"};
  std::mutex mutex_;
  std::optional<GeneratedCertificate> cachedCertificate_;  // guarded by mutex_
};

}  // namespace marquelle
