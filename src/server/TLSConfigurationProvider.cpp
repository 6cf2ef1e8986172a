/*
 * Provides the server's certificate and key and builds the TLS context from them. Requests for the
 * identity go through ensureCertificateExistsLocked(), which tries the cached pair, then the
 * stored pair if it passes unusableReason(), then a newly generated one that it stores. mutex_ is
 * held from lookup to store, so concurrent callers on one object share one identity.
 * certificateFingerprint() reads the cache alone and has no value until one of the other calls has
 * filled it.
 */
#include "server/TLSConfigurationProvider.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "platform/Sha256.h"
#include "server/KeychainManager.h"
#include "server/TLSError.h"

namespace marquelle {
namespace {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<X509, X509Deleter> parseCertificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  // d2i_X509 moves cursor past the bytes it parsed, so a cursor short of the end reveals extra
  // data; on failure it returns null.
  std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (certificate && cursor != der.data() + der.size()) {
    certificate.reset();  // trailing bytes: not the certificate we wrote
  }
  return certificate;
}

std::unique_ptr<EVP_PKEY, PkeyDeleter> parsePrivateKey(const std::string& pem) {
  // The BIO reads pem in place without copying, so it must not outlive the string; the parsed key
  // is independent of both.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyDeleter>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TLSConfigurationProvider::TLSConfigurationProvider(std::shared_ptr<KeychainManager> keychainManager,
                                                   std::shared_ptr<CertificateGenerator> certificateGenerator)
    : keychainManager_(std::move(keychainManager)), certificateGenerator_(std::move(certificateGenerator)) {}

TLSConfigurationProvider::~TLSConfigurationProvider() = default;

GeneratedCertificate TLSConfigurationProvider::ensureCertificateExists() {
  std::lock_guard lock(mutex_);
  return ensureCertificateExistsLocked();
}

// Returns the first reason found, or nullopt when there is none. Parsing comes first, since the
// later checks need the parsed objects.
std::optional<std::string> TLSConfigurationProvider::unusableReason(const GeneratedCertificate& stored) const {
  const auto certificate = parseCertificate(stored.certificateData);
  if (!certificate) {
    // OpenSSL keeps errors in a per-thread queue; entries left here could be taken for the failure
    // of a later TLS operation on this thread.
    ERR_clear_error();
    return std::string(fixedText(TLSErrorCode::invalidCertificateData));
  }
  const auto key = parsePrivateKey(stored.privateKeyPem);
  if (!key) {
    ERR_clear_error();
    return std::string("The stored private key cannot be read");
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::string("The stored private key does not match the certificate");
  }
  // Gives -1 for a time past, 1 for one to come and 0 when the date cannot be read, so an
  // unreadable date counts as expired too.
  if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
    return std::string("The stored certificate has expired");
  }
  return std::nullopt;
}

std::optional<std::string> TLSConfigurationProvider::certificateFingerprint() {
  std::lock_guard lock(mutex_);
  if (!cachedCertificate_) return std::nullopt;
  return fingerprintOf(cachedCertificate_->certificateData);
}

std::string TLSConfigurationProvider::fingerprintOf(const std::vector<std::uint8_t>& certificateDer) {
  const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(certificateDer.data()), certificateDer.size()));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Two digits and a colon per byte, one more than needed: a 32-byte digest gives 64 digits and 31
  // colons, 95 characters.
  text.reserve(digest.size() * 3);
  for (const std::uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    // High four bits first: 0xA7 gives index 10, 'A', then index 7, '7'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

GeneratedCertificate TLSConfigurationProvider::ensureCertificateExistsLocked() {
  if (cachedCertificate_) {
    return *cachedCertificate_;
  }
  if (keychainManager_->certificateExists()) {
    logger_.info("Found existing certificate in keychain");
    try {
      GeneratedCertificate stored;
      stored.certificateData = keychainManager_->retrieveCertificate();
      stored.privateKeyPem = keychainManager_->retrievePrivateKey();
      // A pair that TLS could not use would make every handshake fail for good; replace it.
      if (auto reason = unusableReason(stored)) {
        // Caught just below, so an unusable pair takes the same road as a failed read: a warning,
        // then a new certificate.
        throw TLSError(TLSErrorCode::invalidCertificateData, ": " + *reason);
      }
      cachedCertificate_ = std::move(stored);
      return *cachedCertificate_;
    } catch (const std::exception& error) {
      logger_.warning(fmt::format("Failed to retrieve certificate from keychain, generating new one: {}", error.what()));
    }
  }
  logger_.info("No existing certificate found, generating new certificate");
  GeneratedCertificate generated = certificateGenerator_->generateCertificate();
  // Stored before it is cached: if storing throws, the cache stays empty and the next call starts
  // over.
  keychainManager_->storeCertificate(generated);
  cachedCertificate_ = std::move(generated);
  return *cachedCertificate_;
}

std::shared_ptr<boost::asio::ssl::context> TLSConfigurationProvider::createServerTLSContext() {
  std::lock_guard lock(mutex_);
  // Outside the try, so failures to generate or store reach the caller as they are, not as
  // tlsConfigurationFailed.
  const GeneratedCertificate identity = ensureCertificateExistsLocked();
  try {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                         boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
      throw std::runtime_error("cannot set the minimum TLS version");
    }
    // TLS 1.2 offers only suites with forward secrecy and authenticated encryption (ECDHE with
    // AES-GCM or ChaCha20-Poly1305); TLS 1.3 keeps its own (all of them are).
    if (SSL_CTX_set_cipher_list(context->native_handle(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
      throw std::runtime_error("cannot set the TLS 1.2 cipher suites");
    }
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The certificate goes in before the key, so that OpenSSL compares the two when the key is
    // loaded and a mismatch throws here.
    context->use_certificate(boost::asio::buffer(identity.certificateData), boost::asio::ssl::context::asn1);
    context->use_private_key(boost::asio::buffer(identity.privateKeyPem), boost::asio::ssl::context::pem);
    logger_.info("Created server TLS options with certificate");
    return context;
  } catch (const std::exception& error) {
    ERR_clear_error();
    const std::string text = fmt::format("Failed to create identity because, {}", error.what());
    logger_.error(text);
    throw TLSError(TLSErrorCode::tlsConfigurationFailed, text);
  }
}

}  // namespace marquelle
