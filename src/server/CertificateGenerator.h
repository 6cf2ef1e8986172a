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

// The names a client may reach the server by, written into the certificate's subjectAltName:
// host names (ASCII only) and numeric IPv4/IPv6 addresses.
struct CertificateSubjectNames {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};

// A key pair and the self-signed certificate made for it.
struct GeneratedCertificate {
  std::vector<std::uint8_t> certificateData;  // the certificate, DER
  std::string privateKeyPem;                  // the RSA private key, PKCS#8 PEM
};

// Makes the server's own TLS identity: a fresh RSA-2048 key pair, kept in the key store under
// kTLSKeyTag (replacing any earlier key), and an X.509 v3 certificate for it, written byte by byte
// in DER (issuer = subject) and signed with SHA-256. Clients on platforms that trust a certificate
// rather than pin it need a server certificate by the usual rules, so it carries basicConstraints
// (CA:FALSE, critical), keyUsage (digitalSignature and keyEncipherment, critical),
// extendedKeyUsage serverAuth and a subjectAltName with the machine's host names and addresses.
// It is valid from a day before it was made (a client whose clock is a little behind accepts it on
// the first day) until 3650 days after.
//
// Key generation takes a noticeable time: call it off the I/O threads.
// Concurrency: generateCertificate() runs one call at a time under mutex_.
class CertificateGenerator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using SubjectNamesSource = std::function<CertificateSubjectNames()>;
  // At most this many host names, and as many addresses, go into the subjectAltName (a machine
  // with many interfaces would otherwise grow the certificate without bound).
  static constexpr std::size_t kMaxSubjectNamesPerKind = 16;

  // Without a names source the machine's own are used (systemSubjectNames).
  explicit CertificateGenerator(std::shared_ptr<KeychainStore> keychain, Clock clock = {},
                                SubjectNamesSource subjectNames = {});

  // The system host name, its local-network form (".local"), "localhost", the LAN addresses,
  // 127.0.0.1 and ::1.
  static CertificateSubjectNames systemSubjectNames();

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
  SubjectNamesSource subjectNames_;
  std::mutex mutex_;
  AppLogger logger_{"CertificateGenerator"};
};

}  // namespace marquelle
