/*
 * Checks the self-signed TLS certificate from its raw DER bytes up to the way a provider stores,
 * reuses and replaces it. Generated certificates are compared with fixed byte positions and also
 * parsed and verified by OpenSSL, so the hand-written encoding is judged by an independent reader.
 * The generator writes its private key into the keychain, while the provider pairs that key with a
 * stored certificate and makes a new identity when the two are unusable. The tests share a
 * keychain in a temporary home, and pass in a clock and subject names where the result must be
 * predictable.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/KeychainStore.h"
#include "server/CertificateGenerator.h"
#include "server/KeychainManager.h"
#include "server/TLSConfigurationProvider.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Does no bounds check: offset + length must not exceed the size, so callers with fixed offsets
// assert the size first.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11. timegm reads
// the fields as UTC, which keeps the expected bytes independent of the machine's time zone.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

class CertificateTest : public ::testing::Test {
 protected:
  // Declared before the keychain because the store's path is built from it, and members are
  // initialised in order of declaration. GoogleTest builds a new fixture for each test, so no test
  // relies on another's keys.
  testing::TempHome home;
  std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(home.dataHome() / "keychain");
};

// The names a generator is given instead of the machine's, so the certificate is the same on
// every machine.
CertificateSubjectNames fixedNames() {
  return {{"studio", "studio.local", "localhost"}, {"192.168.1.20", "fd00::5", "127.0.0.1", "::1"}};
}

// Returns null for bytes that are no certificate and also for a certificate followed by extra
// bytes: d2i_X509 moves the cursor past what it read, and it must end exactly at the end of the
// buffer. The caller owns the result and frees it with X509_free.
X509* parse(const Bytes& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate != nullptr && cursor != der.data() + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

// Seconds from `from` to `to` as OpenSSL reads the two times.
long secondsBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
  // OpenSSL splits the gap into whole days and the seconds left over, both negative when `to` is
  // the earlier time. A gap of 3651 days comes back as 3651 and 0, giving 315,446,400.
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, from, to) != 1) return -1;
  return days * 86400L + seconds;
}

TEST_F(CertificateTest, GeneratedCertificateKeepsItsNameKeyAndAlgorithmsInPlace) {
  const auto generatedAt = utc(2026, 12, 14, 9, 30, 5);
  // The fixed clock makes the validity bytes predictable. Serial and key still differ on each run,
  // so they are checked by range and by use, not by value.
  CertificateGenerator generator(keychain, [&] { return generatedAt; }, fixedNames);
  const GeneratedCertificate generated = generator.generateCertificate();
  const Bytes& der = generated.certificateData;

  // The fields before the extensions stay where they have always been, byte for byte: version 3,
  // a positive 16-byte serial, sha256WithRSAEncryption, the name as issuer and subject, an
  // RSA-2048 key.
  ASSERT_GT(der.size(), 756u);
  // The two length bytes after each 0x82 are skipped, since they grow with the extensions and so
  // with the subject names.
  EXPECT_EQ(slice(der, 0, 2), (Bytes{0x30, 0x82}));
  EXPECT_EQ(slice(der, 4, 2), (Bytes{0x30, 0x82}));
  EXPECT_EQ(slice(der, 8, 5), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
  EXPECT_EQ(slice(der, 13, 2), (Bytes{0x02, 0x10}));
  // A first byte from 0x01 to 0x7F keeps the DER integer positive with no padding byte and no
  // redundant leading zero. The serial therefore fills exactly 16 bytes, and the next field starts
  // at 13 + 2 + 16 = 31; a shorter or longer one would shift the offsets that follow.
  EXPECT_GE(der[15], 0x01);
  EXPECT_LE(der[15], 0x7F);
  const Bytes algorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
  EXPECT_EQ(slice(der, 31, 15), algorithm);

  // The outer length 0x34 is 52, so with its two header bytes the name takes 54: 13 bytes here, 21
  // of common name, 11 of headers and 9 of organisation. A change to either text alters these
  // lengths and moves the fields behind it.
  Bytes name{0x30, 0x34, 0x31, 0x1E, 0x30, 0x1C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x15};
  for (auto b : ascii("Marquelle Self-Signed")) name.push_back(b);
  for (auto b : Bytes{0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x09}) name.push_back(b);
  for (auto b : ascii("Marquelle")) name.push_back(b);
  EXPECT_EQ(slice(der, 46, 54), name);
  EXPECT_EQ(slice(der, 132, 54), name);

  // Valid from a day before it was made (a client whose clock is a little behind accepts it on
  // the first day) to 3650 days after it was made.
  Bytes validity{0x30, 0x1E, 0x17, 0x0D};
  // The seconds of the clock reading are kept: 09:30:05 on the 14th becomes 09:30:05 on the 13th.
  // Each time is 2 + 13 bytes, so the whole field is 2 + 2 x 15 = 32 and the subject starts at
  // 132.
  for (auto b : ascii("261213093005Z")) validity.push_back(b);
  validity.push_back(0x17);
  validity.push_back(0x0D);
  for (auto b : ascii("361211093005Z")) validity.push_back(b);  // 3650 days after 2026-12-14 (three leap days)
  EXPECT_EQ(slice(der, 100, 32), validity);

  // The lengths nest: 0x0122 is 290, made up of the 15-byte algorithm, 4 header bytes and 271 of
  // content. The key field thus ends at 186 + 4 + 290 = 480, where the extensions begin.
  EXPECT_EQ(slice(der, 186, 4), (Bytes{0x30, 0x82, 0x01, 0x22}));
  const Bytes keyAlgorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  EXPECT_EQ(slice(der, 190, 15), keyAlgorithm);
  EXPECT_EQ(slice(der, 205, 5), (Bytes{0x03, 0x82, 0x01, 0x0F, 0x00}));
  EXPECT_EQ(slice(der, 210, 4), (Bytes{0x30, 0x82, 0x01, 0x0A}));  // PKCS#1 RSAPublicKey
  EXPECT_EQ(slice(der, 480, 1), (Bytes{0xA3}));                      // the extensions follow the key
  // Counted from the end because the extensions before it vary in length. A 2048-bit signature is
  // 256 bytes, plus one byte for unused bits and four of header, which makes 261; the algorithm
  // stands in the 15 bytes before it.
  EXPECT_EQ(slice(der, der.size() - 261 - 15, 15), algorithm);
  EXPECT_EQ(slice(der, der.size() - 261, 5), (Bytes{0x03, 0x82, 0x01, 0x01, 0x00}));

  // Self-signed by the stored 2048-bit key.
  X509* certificate = parse(der);
  ASSERT_NE(certificate, nullptr);
  // OpenSSL counts versions from zero, so 2 means version 3.
  EXPECT_EQ(X509_get_version(certificate), 2);
  EXPECT_EQ(X509_verify(certificate, X509_get0_pubkey(certificate)), 1);
  // The BIO reads the PEM text in place without copying it, so `generated` must outlive it.
  BIO* bio = BIO_new_mem_buf(generated.privateKeyPem.data(), static_cast<int>(generated.privateKeyPem.size()));
  EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(privateKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(privateKey), 2048);
  // Compares the public half of the key with the one in the certificate. Together with the
  // verification above, this ties the returned PEM, the certificate and its signature to one key
  // pair.
  EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
  EVP_PKEY_free(privateKey);
  BIO_free(bio);
  X509_free(certificate);

  // No provider takes part here: the generator itself stores the key under this tag.
  EXPECT_EQ(keychain->privateKeyPem(kTLSKeyTag), generated.privateKeyPem);
}

TEST_F(CertificateTest, GeneratedCertificateIsAServerCertificateForTheMachinesNamesAndAddresses) {
  // The empty clock makes the generator use the system clock, which is why the dates below are
  // checked against a range.
  CertificateGenerator generator(keychain, {}, fixedNames);
  // The generator dates the certificate by the machine's clock at some instant inside the call,
  // however long a loaded machine makes the call.
  const auto before = std::chrono::system_clock::now();
  const Bytes der = generator.generateCertificate().certificateData;
  const auto after = std::chrono::system_clock::now();
  X509* certificate = parse(der);
  ASSERT_NE(certificate, nullptr);

  // What OpenSSL reads of the extensions.
  EXPECT_EQ(X509_get_ext_count(certificate), 4);
  const uint32_t flags = X509_get_extension_flags(certificate);
  EXPECT_TRUE(flags & EXFLAG_BCONS) << "basicConstraints present";
  EXPECT_FALSE(flags & EXFLAG_CA) << "not a CA";
  // OpenSSL returns all bits set when the extension is absent, so equality proves both that it is
  // present and that no other usage is allowed. The same holds for the extended usage below.
  EXPECT_EQ(X509_get_key_usage(certificate), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<uint32_t>(XKU_SSL_SERVER));
  // X509_get_ext_d2i overwrites this on each call, with a negative value when the extension is
  // missing, so the 1 from the first extension cannot pass for the second.
  int critical = -1;
  BASIC_CONSTRAINTS* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(constraints->ca, 0);
  BASIC_CONSTRAINTS_free(constraints);
  ASN1_BIT_STRING* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(certificate, NID_key_usage, &critical, nullptr));
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(critical, 1);
  ASN1_BIT_STRING_free(usage);

  // The first seven rows are what fixedNames gives; the last two must be refused. Both loops below
  // use the table, first for plain name matching and then for full chain verification.
  const struct {
    const char* name;
    bool isAddress;
    bool matches;
  } names[] = {
      {"studio", false, true},       {"studio.local", false, true}, {"localhost", false, true},
      {"192.168.1.20", true, true},  {"fd00::5", true, true},       {"127.0.0.1", true, true},
      {"::1", true, true},           {"other.local", false, false}, {"192.168.1.21", true, false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    // Addresses need their own call because a certificate holds them as binary entries apart from
    // DNS names. Both calls return 1 only for a match, so an error counts as a mismatch.
    const int result = c.isAddress ? X509_check_ip_asc(certificate, c.name, 0)
                                   : X509_check_host(certificate, c.name, 0, 0, nullptr);
    EXPECT_EQ(result == 1, c.matches);
  }

  // Dates as OpenSSL reads them: from a day before it was made, for 3650 days after. The instant
  // it was made (a day after the start of its validity) lies between the clock readings around the
  // call, to the second.
  const long valid = secondsBetween(X509_get0_notBefore(certificate), X509_get0_notAfter(certificate));
  // One day before plus 3650 days after: 3651 days between the two dates.
  EXPECT_EQ(valid, 86'400L + 315'360'000L);
  ASN1_TIME* callBegan = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(before));
  ASN1_TIME* callEnded = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(after));
  // Validity starts a day before the certificate was made. If it was made 2 seconds after the
  // first reading, the gap to that reading is 86,398; a gap above 86,400 would put the making
  // before the call. The next check mirrors this for the second reading.
  EXPECT_LE(secondsBetween(X509_get0_notBefore(certificate), callBegan), 86'400L) << "dated before the call";
  EXPECT_GE(secondsBetween(X509_get0_notBefore(certificate), callEnded), 86'400L) << "dated after the call";
  ASN1_TIME_free(callEnded);
  ASN1_TIME_free(callBegan);

  // A client that trusts the certificate (rather than pinning it) accepts it for a TLS server
  // under each of its names, with its clock an hour behind, and refuses another name.
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so freeing it in each round leaves the certificate usable
    // for the next one.
    X509_STORE_add_cert(store, certificate);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // No extra certificates are passed, so the chain can only end at the trusted copy in the
    // store.
    X509_STORE_CTX_init(context, store, certificate, nullptr);
    X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    // An hour before the call is still 23 hours inside the validity. Without the day of
    // backdating, verification would fail here as not yet valid.
    X509_VERIFY_PARAM_set_time(parameters, std::chrono::system_clock::to_time_t(before) - 3600);
    if (c.isAddress) {
      X509_VERIFY_PARAM_set1_ip_asc(parameters, c.name);
    } else {
      X509_VERIFY_PARAM_set1_host(parameters, c.name, 0);
    }
    // The name set in the parameters is part of the verification, so a foreign name makes the
    // whole result fail even though the certificate is trusted.
    const int verified = X509_verify_cert(context);
    EXPECT_EQ(verified == 1, c.matches) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
  }
  X509_free(certificate);
}

TEST_F(CertificateTest, SubjectNamesAreBoundedAndOnlyValidOnesAreWritten) {
  CertificateSubjectNames many;
  for (int i = 0; i < 200; ++i) many.dnsNames.push_back(fmt::format("host{}.local", i));
  for (int i = 0; i < 200; ++i) many.ipAddresses.push_back(fmt::format("10.0.{}.{}", i / 250, i % 250 + 1));
  // Forms a certificate cannot carry are left out rather than failing the generation.
  many.dnsNames.insert(many.dnsNames.begin(), {"", "caf\xc3\xa9.local", "two words", "studio", "studio"});
  many.ipAddresses.insert(many.ipAddresses.begin(), {"fe80::1%eth0", "not-an-address", "192.168.1.20"});
  CertificateGenerator generator(keychain, {}, [&] { return many; });
  // The DER bytes are a temporary; the parsed certificate holds its own copy of what it needs.
  X509* certificate = parse(generator.generateCertificate().certificateData);
  ASSERT_NE(certificate, nullptr);
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // This exact count needs both kinds filled to their limit, so a rejected entry must not use up a
  // place.
  EXPECT_EQ(sk_GENERAL_NAME_num(names), static_cast<int>(2 * CertificateGenerator::kMaxSubjectNamesPerKind));
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_host(certificate, "studio", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate, "192.168.1.20", 0), 1);
  // Anything but 1 will do, because the call may answer with 0 or a negative error code for a name
  // that is no host name.
  EXPECT_NE(X509_check_host(certificate, "two words", 0, 0, nullptr), 1);
  X509_free(certificate);
}

TEST_F(CertificateTest, TwoGenerationsDifferAndTheSecondReplacesTheKey) {
  CertificateGenerator generator(keychain);
  const auto first = generator.generateCertificate();
  const auto second = generator.generateCertificate();
  // Bytes 15 to 30 are the serial number, after its two-byte header at 13.
  EXPECT_NE(slice(first.certificateData, 15, 16), slice(second.certificateData, 15, 16));
  EXPECT_NE(first.privateKeyPem, second.privateKeyPem);
  // Only one key is kept per tag, so after the second call the first certificate no longer matches
  // the stored key.
  EXPECT_EQ(keychain->privateKeyPem(kTLSKeyTag), second.privateKeyPem);
}

TEST_F(CertificateTest, YearsFrom2050UseGeneralizedTime) {
  // X.509 uses a two-digit year through 2049 and a four-digit year from 2050, hence 13 characters
  // here and 15 below. One second separates the two cases.
  EXPECT_EQ(CertificateGenerator::encodeTime(utc(2049, 12, 31, 23, 59, 59)),
            (Bytes{0x17, 0x0D, '4', '9', '1', '2', '3', '1', '2', '3', '5', '9', '5', '9', 'Z'}));
  EXPECT_EQ(CertificateGenerator::encodeTime(utc(2050, 1, 1, 0, 0, 0)),
            (Bytes{0x18, 0x0F, '2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));

  // Generated in 2045, the end of validity falls in 2055: the certificate still parses.
  CertificateGenerator generator(keychain, [] { return utc(2045, 6, 1, 12, 0, 0); });
  X509* certificate = parse(generator.generateCertificate().certificateData);
  ASSERT_NE(certificate, nullptr);
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
  X509_free(certificate);
}

TEST_F(CertificateTest, DerLengthForms) {
  // Lengths up to 127 take a single byte. Longer ones start with 0x80 plus the number of length
  // bytes, then the length in big-endian order with as few bytes as possible: 65536 is 01 00 00,
  // three bytes, so 0x83. The cases sit on both sides of each change of form.
  EXPECT_EQ(CertificateGenerator::encodeDERLength(127), (Bytes{0x7F}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(128), (Bytes{0x81, 0x80}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(255), (Bytes{0x81, 0xFF}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(256), (Bytes{0x82, 0x01, 0x00}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(65536), (Bytes{0x83, 0x01, 0x00, 0x00}));
}

std::unique_ptr<TLSConfigurationProvider> makeProvider(const std::shared_ptr<KeychainStore>& keychain,
                                                       CertificateGenerator::Clock clock = {}) {
  // Each call builds a new manager and generator over the same keychain, which is how these tests
  // imitate a restart: only what was stored carries over.
  return std::make_unique<TLSConfigurationProvider>(std::make_shared<KeychainManager>(keychain),
                                                    std::make_shared<CertificateGenerator>(keychain, clock));
}

TEST_F(CertificateTest, ProviderKeepsTheIdentityAcrossRestarts) {
  const auto first = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_EQ(keychain->certificateDer(kCertificateLabel), first.certificateData);
  const auto afterRestart = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_EQ(afterRestart.certificateData, first.certificateData);
  EXPECT_EQ(afterRestart.privateKeyPem, first.privateKeyPem);
  EXPECT_NE(makeProvider(keychain)->createServerTLSContext(), nullptr);
}

// Each step spoils one part of the stored identity and leaves the rest usable, so the replacement
// can be traced to that part. The steps build on one another, since each starts from the identity
// the previous one left behind.
TEST_F(CertificateTest, ProviderReplacesUnusableStoredIdentities) {
  const auto original = makeProvider(keychain)->ensureCertificateExists();

  // Key missing.
  keychain->removePrivateKey(kTLSKeyTag);
  const auto withoutKey = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_NE(withoutKey.certificateData, original.certificateData);

  // Key of another pair.
  CertificateGenerator other(std::make_shared<KeychainStore>(home.dataHome() / "other"));
  keychain->removePrivateKey(kTLSKeyTag);
  keychain->setPrivateKeyPem(kTLSKeyTag, other.generateCertificate().privateKeyPem);
  // The certificate left by the previous step, valid in itself; only its pairing with the key is
  // broken.
  const auto mismatched = keychain->certificateDer(kCertificateLabel);
  const auto replaced = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_NE(replaced.certificateData, mismatched);
  EXPECT_EQ(keychain->certificateDer(kCertificateLabel), replaced.certificateData);

  // Garbage certificate bytes.
  keychain->setCertificateDer(kCertificateLabel, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  const auto fromGarbage = makeProvider(keychain)->ensureCertificateExists();
  X509* parsed = parse(fromGarbage.certificateData);
  // A plain expectation is enough, as X509_free accepts null.
  EXPECT_NE(parsed, nullptr);
  X509_free(parsed);

  // Expired: made 3651 days ago.
  makeProvider(keychain, [] { return std::chrono::system_clock::now() - std::chrono::hours(24 * 3651); })
      ->ensureCertificateExists();
  keychain->removeCertificate(kCertificateLabel);
  // Validity ends 3650 days after the making, so this certificate ran out a day ago.
  CertificateGenerator old(keychain, [] { return std::chrono::system_clock::now() - std::chrono::hours(24 * 3651); });
  // This also replaces the stored key, so certificate and key match and the date alone makes the
  // identity unusable.
  const auto expired = old.generateCertificate();
  keychain->setCertificateDer(kCertificateLabel, expired.certificateData);
  const auto renewed = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_NE(renewed.certificateData, expired.certificateData);
}

TEST_F(CertificateTest, AStoredCertificateWithoutExtensionsIsKeptForItsPinnedFingerprint) {
  // A certificate of an earlier version: no extensions, valid from the second it was made.
  const GeneratedCertificate keyOnly = CertificateGenerator(keychain, {}, fixedNames).generateCertificate();
  // Only the key of the generated identity is used. It is already in the keychain, so the
  // certificate built here and signed with it forms a matching pair with the stored key.
  BIO* bio = BIO_new_mem_buf(keyOnly.privateKeyPem.data(), static_cast<int>(keyOnly.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  X509* old = X509_new();
  X509_set_version(old, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(old), 0x1234);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Marquelle Self-Signed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Marquelle"), -1, -1, 0);
  X509_set_subject_name(old, name);
  X509_set_issuer_name(old, name);
  // The two setters copied the name, so it can be freed here.
  X509_NAME_free(name);
  // An offset of 0 from the current time, without the day of backdating that generated
  // certificates have.
  X509_gmtime_adj(X509_getm_notBefore(old), 0);
  X509_gmtime_adj(X509_getm_notAfter(old), 315'360'000L);
  X509_set_pubkey(old, key);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(old, key, EVP_sha256()), 0);
  ASSERT_EQ(X509_get_ext_count(old), 0);
  // Starting from null makes i2d_X509 allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(old, &der);
  const Bytes oldDer(der, der + length);
  OPENSSL_free(der);
  X509_free(old);
  EVP_PKEY_free(key);
  keychain->setCertificateDer(kCertificateLabel, oldDer);

  auto provider = makeProvider(keychain);
  // The bytes must be identical: the fingerprint is computed from them, so even a renewal with the
  // same key would break clients that pinned it.
  EXPECT_EQ(provider->ensureCertificateExists().certificateData, oldDer);
  EXPECT_EQ(provider->certificateFingerprint(), TLSConfigurationProvider::fingerprintOf(oldDer));
  EXPECT_EQ(keychain->certificateDer(kCertificateLabel), oldDer);
}

}  // namespace
}  // namespace marquelle
