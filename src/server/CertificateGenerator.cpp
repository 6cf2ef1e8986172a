/*
 * Builds a self-signed X.509 certificate as raw DER and pairs it with a fresh RSA key.
 * generateCertificate() drives the work: it makes and stores the key pair, has the helpers encode
 * the fields, signs the inner part with the new key, and has OpenSSL parse the result before
 * returning it with the PEM read back from the key store. The helpers pass finished DER byte
 * vectors upwards, because an outer value's length depends on the complete inner ones.
 */
#include "server/CertificateGenerator.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include "platform/HostName.h"
#include "platform/KeychainStore.h"
#include "platform/LanAddresses.h"
#include "platform/Random.h"
#include "server/TLSError.h"

namespace marquelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kValiditySeconds = 315'360'000;  // 3650 days
constexpr std::int64_t kBackdateSeconds = 86'400;        // the start of validity, before generation
// X.509 allows at most 20 bytes for a serial; 16 stays within that and fits a one-byte DER length.
constexpr std::size_t kSerialLength = 16;

// sha256WithRSAEncryption and rsaEncryption, each with NULL parameters.
const Bytes kSignatureAlgorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
const Bytes kPublicKeyAlgorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// X.509 counts versions from zero, so v3 is INTEGER 2, inside an explicit [0] tag.
const Bytes kVersion3{0xA0, 0x03, 0x02, 0x01, 0x02};

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Joins parts that are already DER, in the order given; pointers keep the initializer list from
// copying each vector. Parts of 2 and 3 bytes give 30 05 and then the five bytes.
Bytes sequence(std::initializer_list<const Bytes*> parts) {
  Bytes content;
  for (const Bytes* part : parts) {
    append(content, *part);
  }
  return CertificateGenerator::wrapDER(0x30, content);
}

// One relative distinguished name: SET { SEQUENCE { OID, UTF8String } }.
Bytes nameAttribute(const Bytes& oid, const std::string& value) {
  // The length is written as one plain byte, which holds only for identifiers under 128 bytes;
  // those passed in are 3 bytes long.
  Bytes attribute{0x06, static_cast<std::uint8_t>(oid.size())};
  append(attribute, oid);
  append(attribute, CertificateGenerator::wrapDER(0x0C, Bytes(value.begin(), value.end())));
  return CertificateGenerator::wrapDER(0x31, CertificateGenerator::wrapDER(0x30, attribute));
}

// Used for both issuer and subject, which must match byte for byte in a self-signed certificate.
Bytes distinguishedName() {
  const Bytes commonName = nameAttribute({0x55, 0x04, 0x03}, kCertificateLabel);
  const Bytes organization = nameAttribute({0x55, 0x04, 0x0A}, "Marquelle");
  return sequence({&commonName, &organization});
}

// One extension: SEQUENCE { OID, [critical BOOLEAN TRUE], OCTET STRING { value } }.
Bytes extension(const Bytes& oid, bool critical, const Bytes& value) {
  Bytes content = CertificateGenerator::wrapDER(0x06, oid);
  // The flag defaults to FALSE, and DER forbids writing a default value, so a non-critical
  // extension has no BOOLEAN at all.
  if (critical) append(content, Bytes{0x01, 0x01, 0xFF});
  append(content, CertificateGenerator::wrapDER(0x04, value));
  return CertificateGenerator::wrapDER(0x30, content);
}

// A host name a certificate can carry as a dNSName: ASCII letters, digits, hyphens and dots,
// labels of 1 to 63 characters, at most 253 in all.
bool isCertificateHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // Two dots in a row, as in "a..b", would make an empty label; the check above has already
      // refused a dot at either end.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > 63) return false;
  }
  return true;
}

// GeneralNames: dNSName [2] IA5String, iPAddress [7] OCTET STRING (4 or 16 bytes). Forms a
// certificate cannot carry are left out, repeats written once, at most kMaxSubjectNamesPerKind
// of each kind.
Bytes subjectAltNames(const CertificateSubjectNames& names) {
  Bytes content;
  std::vector<Bytes> written;
  std::size_t hostNames = 0;
  std::size_t addresses = 0;
  const auto add = [&](std::uint8_t tag, const Bytes& value) {
    std::size_t& count = tag == 0x82 ? hostNames : addresses;
    if (count >= CertificateGenerator::kMaxSubjectNamesPerKind) return;
    Bytes entry = CertificateGenerator::wrapDER(tag, value);
    // The comparison includes the tag, so a host name never equals an address. Host names that
    // differ only in letter case count as different.
    if (std::find(written.begin(), written.end(), entry) != written.end()) return;
    append(content, entry);
    written.push_back(std::move(entry));
    // Only written entries count, so a repeat does not use up one of the places.
    ++count;
  };
  for (const std::string& name : names.dnsNames) {
    if (isCertificateHostName(name)) add(0x82, Bytes(name.begin(), name.end()));
  }
  for (const std::string& address : names.ipAddresses) {
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      add(0x87, Bytes(bytes, bytes + 4));
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      add(0x87, Bytes(bytes, bytes + 16));
    }
  }
  return CertificateGenerator::wrapDER(0x30, content);
}

// [3] EXPLICIT Extensions: what a TLS client that trusts (rather than pins) the certificate
// checks: not a CA, keys for signing and key exchange, a server certificate, the names.
Bytes extensions(const CertificateSubjectNames& names) {
  // The empty SEQUENCE means "not a CA": cA defaults to FALSE, and DER leaves defaults out.
  const Bytes basicConstraints = extension({0x55, 0x1D, 0x13}, true, Bytes{0x30, 0x00});
  // BIT STRING with 5 unused bits: digitalSignature (bit 0) and keyEncipherment (bit 2).
  const Bytes keyUsage = extension({0x55, 0x1D, 0x0F}, true, Bytes{0x03, 0x02, 0x05, 0xA0});
  // SEQUENCE { id-kp-serverAuth 1.3.6.1.5.5.7.3.1 }
  const Bytes extendedKeyUsage = extension(
      {0x55, 0x1D, 0x25}, false, Bytes{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});
  // This may be non-critical because the subject name is not empty; X.509 requires critical only
  // for an empty subject.
  const Bytes alternativeNames = extension({0x55, 0x1D, 0x11}, false, subjectAltNames(names));
  return CertificateGenerator::wrapDER(0xA3, sequence({&basicConstraints, &keyUsage, &extendedKeyUsage, &alternativeNames}));
}

Bytes serialNumber() {
  Bytes serial = secureRandomBytes(kSerialLength);
  serial[0] &= 0x7F;  // positive
  // A leading zero byte would make the INTEGER non-minimal (invalid DER), so draw again.
  while (serial[0] == 0) {
    // The same mask keeps a redrawn byte positive, so the first byte ends between 0x01 and 0x7F
    // and the serial keeps its full 16 bytes.
    serial[0] = static_cast<std::uint8_t>(secureRandomBytes(1)[0] & 0x7F);
  }
  Bytes integer{0x02, static_cast<std::uint8_t>(kSerialLength)};
  append(integer, serial);
  return integer;
}

PkeyPtr generateKeyPair(KeychainStore& keychain) {
  // The earlier key goes before the new one exists, so a failure further down does not bring it
  // back.
  keychain.removePrivateKey(kTLSKeyTag);
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    // The code is read before the queue is cleared, and clearing keeps a stale error from being
    // taken for that of a later OpenSSL call on this thread.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    throw tlsStatusError(TLSErrorCode::keyGenerationFailed, code == 0 ? -1 : static_cast<long>(ERR_GET_REASON(code)));
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw tlsStatusError(TLSErrorCode::keyGenerationFailed, -1);
  }
  char* data = nullptr;
  // This points into the BIO's own buffer, which is not null-terminated: copy it by length, and
  // use it only while bio is alive.
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(length));
  try {
    // A key store failure is reported as a failed key generation, so callers of
    // generateCertificate() see a TLSError here.
    keychain.setPrivateKeyPem(kTLSKeyTag, pem);
  } catch (const std::exception&) {
    throw tlsStatusError(TLSErrorCode::keyGenerationFailed, -1);
  }
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return key;
}

Bytes publicKeyPKCS1(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself; the bytes are copied out and the
  // buffer released with OPENSSL_free.
  const int length = i2d_PublicKey(key, &der);  // RSAPublicKey for an RSA key
  if (length <= 0) {
    throw TLSError(TLSErrorCode::certificateGenerationFailed, "Failed to export public key");
  }
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// Signs in two calls: the first, without a buffer, gives the largest possible size, and the second
// writes the signature and sets its real length, to which the vector is then cut.
Bytes sign(EVP_PKEY* key, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    ERR_clear_error();
    throw TLSError(TLSErrorCode::certificateGenerationFailed, "Failed to sign certificate");
  }
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    ERR_clear_error();
    throw TLSError(TLSErrorCode::certificateGenerationFailed, "Failed to sign certificate");
  }
  signature.resize(length);
  return signature;
}

// The leading byte counts unused bits in the last byte, 0 here because the content is whole bytes.
// A 256-byte signature thus has 257 content bytes and starts 03 82 01 01 00.
Bytes bitString(const Bytes& content) {
  Bytes withUnusedBits{0x00};
  append(withUnusedBits, content);
  return CertificateGenerator::wrapDER(0x03, withUnusedBits);
}

}  // namespace

// Empty functions are replaced here, so clock_ and subjectNames_ can be called without a check.
// The key store must not be null, since generateCertificate() dereferences it.
CertificateGenerator::CertificateGenerator(std::shared_ptr<KeychainStore> keychain, Clock clock,
                                           SubjectNamesSource subjectNames)
    : keychain_(std::move(keychain)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      subjectNames_(subjectNames ? std::move(subjectNames) : SubjectNamesSource(&systemSubjectNames)) {}

// Order matters: subjectAltNames() keeps the first names of each kind up to its limit.
CertificateSubjectNames CertificateGenerator::systemSubjectNames() {
  CertificateSubjectNames names;
  if (const std::string host = systemHostName(); !host.empty()) names.dnsNames.push_back(host);
  if (std::optional<std::string> local = localNetworkHostName()) names.dnsNames.push_back(*local);
  names.dnsNames.emplace_back("localhost");
  names.ipAddresses = lanAddresses();
  names.ipAddresses.emplace_back("127.0.0.1");
  names.ipAddresses.emplace_back("::1");
  return names;
}

// Below 128 the length is its own byte; otherwise the first byte is 0x80 plus the number of
// big-endian length bytes that follow. DER demands the shortest form: 300 is 0x012C, so it becomes
// 82 01 2C.
std::vector<std::uint8_t> CertificateGenerator::encodeDERLength(std::size_t length) {
  if (length < 128) {
    return {static_cast<std::uint8_t>(length)};
  }
  if (length <= 0xFF) {
    return {0x81, static_cast<std::uint8_t>(length)};
  }
  if (length <= 0xFFFF) {
    return {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  }
  // Three length bytes reach 16,777,215, the largest content size this encoding supports.
  return {0x83, static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> CertificateGenerator::wrapDER(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  Bytes out{tag};
  append(out, encodeDERLength(content.size()));
  append(out, content);
  return out;
}

std::vector<std::uint8_t> CertificateGenerator::encodeTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const int year = utc.tm_year + 1900;
  char text[32];
  std::uint8_t tag = 0x17;  // UTCTime
  // Readers take two-digit years from 50 up as 19xx, so 2050 needs four digits. The last second of
  // 2049 gives "491231235959Z", the next one "20500101000000Z".
  if (year >= 2050) {
    tag = 0x18;  // GeneralizedTime
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  const std::string_view value(text);
  Bytes out;
  out.reserve(value.size() + 2);
  out.push_back(tag);
  // One length byte is enough, as the text is 13 or 15 characters long.
  out.push_back(static_cast<std::uint8_t>(value.size()));
  for (char c : value) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

GeneratedCertificate CertificateGenerator::generateCertificate() {
  // Held from replacing the key to reading it back, so two calls on this generator cannot pair
  // one's certificate with the other's key.
  std::lock_guard lock(mutex_);
  PkeyPtr key = generateKeyPair(*keychain_);

  // Certificate times carry no fractions of a second, so the clock is cut to whole seconds first.
  const auto generatedAt = std::chrono::time_point_cast<std::chrono::seconds>(clock_());
  const auto notBefore = generatedAt - std::chrono::seconds(kBackdateSeconds);
  const auto notAfter = generatedAt + std::chrono::seconds(kValiditySeconds);
  const Bytes name = distinguishedName();
  const Bytes publicKey = publicKeyPKCS1(key.get());
  const Bytes serial = serialNumber();
  const Bytes start = encodeTime(notBefore);
  const Bytes end = encodeTime(notAfter);
  const Bytes validity = sequence({&start, &end});
  const Bytes keyBits = bitString(publicKey);
  const Bytes publicKeyInfo = sequence({&kPublicKeyAlgorithm, &keyBits});
  const Bytes certificateExtensions = extensions(subjectNames_());
  // X.509 fixes this order. The name appears twice, as issuer before the validity and as subject
  // after it, and the signature algorithm must equal the one in the outer sequence.
  const Bytes tbsCertificate = sequence(
      {&kVersion3, &serial, &kSignatureAlgorithm, &name, &validity, &name, &publicKeyInfo, &certificateExtensions});
  // The signature covers these exact bytes, so the same vector goes into the certificate; any
  // change to it afterwards would make the signature invalid.
  const Bytes signatureBits = bitString(sign(key.get(), tbsCertificate));
  Bytes certificate = sequence({&tbsCertificate, &kSignatureAlgorithm, &signatureBits});

  // The bytes must parse as a certificate, or no TLS stack will load them.
  const unsigned char* cursor = certificate.data();
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size()));
  // d2i_X509 moves the cursor past what it read, so a cursor short of the end means surplus bytes.
  // This checks the structure, not the signature.
  if (parsed == nullptr || cursor != certificate.data() + certificate.size()) {
    X509_free(parsed);
    ERR_clear_error();
    throw TLSError(TLSErrorCode::invalidCertificateData, "");
  }
  X509_free(parsed);

  GeneratedCertificate result;
  result.certificateData = std::move(certificate);
  // The PEM comes from the key store, not from the key in memory, so a key that was not kept there
  // is noticed now and no certificate is returned for it.
  result.privateKeyPem = keychain_->privateKeyPem(kTLSKeyTag).value_or("");
  if (result.privateKeyPem.empty()) {
    throw tlsStatusError(TLSErrorCode::keyGenerationFailed, -1);
  }
  return result;
}

}  // namespace marquelle
