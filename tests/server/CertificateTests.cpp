#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/KeychainStore.h"
#include "server/CertificateGenerator.h"
#include "server/KeychainManager.h"
#include "server/TLSConfigurationProvider.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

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
  testing::TempHome home;
  std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>(home.dataHome() / "keychain");
};

TEST_F(CertificateTest, GeneratedCertificateHasTheExactDerLayout) {
  const auto generatedAt = utc(2026, 12, 14, 9, 30, 5);
  CertificateGenerator generator(keychain, [&] { return generatedAt; });
  const GeneratedCertificate generated = generator.generateCertificate();
  const Bytes& der = generated.certificateData;

  ASSERT_EQ(der.size(), 756u);
  EXPECT_EQ(slice(der, 0, 4), (Bytes{0x30, 0x82, 0x02, 0xF0}));
  EXPECT_EQ(slice(der, 4, 4), (Bytes{0x30, 0x82, 0x01, 0xD8}));
  EXPECT_EQ(slice(der, 8, 5), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
  EXPECT_EQ(slice(der, 13, 2), (Bytes{0x02, 0x10}));
  EXPECT_GE(der[15], 0x01);
  EXPECT_LE(der[15], 0x7F);
  const Bytes algorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
  EXPECT_EQ(slice(der, 31, 15), algorithm);

  Bytes name{0x30, 0x34, 0x31, 0x1E, 0x30, 0x1C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x15};
  for (auto b : ascii("Marquelle Self-Signed")) name.push_back(b);
  for (auto b : Bytes{0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x0C, 0x09}) name.push_back(b);
  for (auto b : ascii("Marquelle")) name.push_back(b);
  EXPECT_EQ(slice(der, 46, 54), name);
  EXPECT_EQ(slice(der, 132, 54), name);

  Bytes validity{0x30, 0x1E, 0x17, 0x0D};
  for (auto b : ascii("261214093005Z")) validity.push_back(b);
  validity.push_back(0x17);
  validity.push_back(0x0D);
  for (auto b : ascii("361211093005Z")) validity.push_back(b);  // 3650 days later (three leap days)
  EXPECT_EQ(slice(der, 100, 32), validity);

  EXPECT_EQ(slice(der, 186, 4), (Bytes{0x30, 0x82, 0x01, 0x22}));
  const Bytes keyAlgorithm{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  EXPECT_EQ(slice(der, 190, 15), keyAlgorithm);
  EXPECT_EQ(slice(der, 205, 5), (Bytes{0x03, 0x82, 0x01, 0x0F, 0x00}));
  EXPECT_EQ(slice(der, 210, 4), (Bytes{0x30, 0x82, 0x01, 0x0A}));  // PKCS#1 RSAPublicKey
  EXPECT_EQ(slice(der, 480, 15), algorithm);
  EXPECT_EQ(slice(der, 495, 5), (Bytes{0x03, 0x82, 0x01, 0x01, 0x00}));

  // OpenSSL reads it as a v3 certificate without extensions, self-signed by the stored key.
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_get_version(certificate), 2);
  EXPECT_EQ(X509_get_ext_count(certificate), 0);
  EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
  EXPECT_EQ(X509_verify(certificate, publicKey), 1);
  BIO* bio = BIO_new_mem_buf(generated.privateKeyPem.data(), static_cast<int>(generated.privateKeyPem.size()));
  EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(privateKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(privateKey), 2048);
  EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
  EVP_PKEY_free(privateKey);
  BIO_free(bio);
  X509_free(certificate);

  EXPECT_EQ(keychain->privateKeyPem(kTLSKeyTag), generated.privateKeyPem);
}

TEST_F(CertificateTest, TwoGenerationsDifferAndTheSecondReplacesTheKey) {
  CertificateGenerator generator(keychain);
  const auto first = generator.generateCertificate();
  const auto second = generator.generateCertificate();
  EXPECT_NE(slice(first.certificateData, 15, 16), slice(second.certificateData, 15, 16));
  EXPECT_NE(first.privateKeyPem, second.privateKeyPem);
  EXPECT_EQ(keychain->privateKeyPem(kTLSKeyTag), second.privateKeyPem);
}

TEST_F(CertificateTest, YearsFrom2050UseGeneralizedTime) {
  EXPECT_EQ(CertificateGenerator::encodeTime(utc(2049, 12, 31, 23, 59, 59)),
            (Bytes{0x17, 0x0D, '4', '9', '1', '2', '3', '1', '2', '3', '5', '9', '5', '9', 'Z'}));
  EXPECT_EQ(CertificateGenerator::encodeTime(utc(2050, 1, 1, 0, 0, 0)),
            (Bytes{0x18, 0x0F, '2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));

  // Generated in 2045, the end of validity falls in 2055: the certificate still parses.
  CertificateGenerator generator(keychain, [] { return utc(2045, 6, 1, 12, 0, 0); });
  const auto der = generator.generateCertificate().certificateData;
  EXPECT_EQ(der.size(), 758u);
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(certificate, nullptr);
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  EXPECT_EQ(ASN1_STRING_type(notAfter), V_ASN1_GENERALIZEDTIME);
  X509_free(certificate);
}

TEST_F(CertificateTest, DerLengthForms) {
  EXPECT_EQ(CertificateGenerator::encodeDERLength(127), (Bytes{0x7F}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(128), (Bytes{0x81, 0x80}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(255), (Bytes{0x81, 0xFF}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(256), (Bytes{0x82, 0x01, 0x00}));
  EXPECT_EQ(CertificateGenerator::encodeDERLength(65536), (Bytes{0x83, 0x01, 0x00, 0x00}));
}

std::unique_ptr<TLSConfigurationProvider> makeProvider(const std::shared_ptr<KeychainStore>& keychain,
                                                       CertificateGenerator::Clock clock = {}) {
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
  const auto mismatched = keychain->certificateDer(kCertificateLabel);
  const auto replaced = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_NE(replaced.certificateData, mismatched);
  EXPECT_EQ(keychain->certificateDer(kCertificateLabel), replaced.certificateData);

  // Garbage certificate bytes.
  keychain->setCertificateDer(kCertificateLabel, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  const auto fromGarbage = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_EQ(fromGarbage.certificateData.size(), 756u);

  // Expired: made 3651 days ago.
  makeProvider(keychain, [] { return std::chrono::system_clock::now() - std::chrono::hours(24 * 3651); })
      ->ensureCertificateExists();
  keychain->removeCertificate(kCertificateLabel);
  CertificateGenerator old(keychain, [] { return std::chrono::system_clock::now() - std::chrono::hours(24 * 3651); });
  const auto expired = old.generateCertificate();
  keychain->setCertificateDer(kCertificateLabel, expired.certificateData);
  const auto renewed = makeProvider(keychain)->ensureCertificateExists();
  EXPECT_NE(renewed.certificateData, expired.certificateData);
}

}  // namespace
}  // namespace marquelle
