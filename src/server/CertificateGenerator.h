#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

class KeychainStore;

// The key store names of the server's TLS identity.
inline constexpr const char* kTLSKeyTag = "com.ostrel.Marquelle.tlsKey";
inline constexpr const char* kCertificateLabel = "Marquelle Self-Signed";

// A key pair and the self-signed certificate made for it.
struct GeneratedCertificate {
  std::vector<std::uint8_t> certificateData;  // the certificate, DER
  std::string privateKeyPem;                  // the RSA private key, PKCS#8 PEM
};

// Makes the server's own TLS identity: a fresh RSA-2048 key pair, kept in the key store under
// kTLSKeyTag (replacing any earlier key), and an X.509 v3 certificate for it, written byte by byte
// in DER (no extensions, issuer = subject, valid 3650 days from now) and signed with SHA-256.
// Clients pin or accept this exact layout, so it is built by hand rather than by X509_sign.
//
// Key generation takes a noticeable time: call it off the I/O threads.
// Concurrency: generateCertificate() runs one call at a time under mutex_.
class CertificateGenerator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit CertificateGenerator(std::shared_ptr<KeychainStore> keychain, Clock clock = {});

  // Throws TLSError.
  GeneratedCertificate generateCertificate();

  // The DER primitives the certificate is made of.
  static std::vector<std::uint8_t> encodeDERLength(std::size_t length);
  static std::vector<std::uint8_t> wrapDER(std::uint8_t tag, const std::vector<std::uint8_t>& content);

  // The validity time: UTCTime ("yyMMddHHmmssZ") up to 2049, GeneralizedTime ("yyyyMMddHHmmssZ")
  // from 2050 on, as X.509 requires.
  static std::vector<std::uint8_t> encodeTime(std::chrono::system_clock::time_point when);

 private:
  std::shared_ptr<KeychainStore> keychain_;
  Clock clock_;
  std::mutex mutex_;
  AppLogger logger_{"CertificateGenerator"};
};

}  // namespace marquelle
