/*
 * Reads and writes the server's TLS identity in the key store and turns store exceptions into
 * TLSError values, except in the existence check, which answers false. The retrieve methods treat
 * a missing or empty value as not found, with a different error code from a failed query.
 * storeCertificate runs the two store steps, key first; the methods share nothing but the store
 * and the logger.
 */
#include "server/KeychainManager.h"

#include <fmt/format.h>

#include "platform/KeychainStore.h"
#include "server/TLSError.h"

namespace marquelle {

KeychainManager::KeychainManager(std::shared_ptr<KeychainStore> keychain) : keychain_(std::move(keychain)) {}

bool KeychainManager::certificateExists() const {
  try {
    return keychain_->certificateDer(kCertificateLabel).has_value();
  } catch (const std::exception&) {
    return false;  // unreadable counts as absent
  }
}

std::vector<std::uint8_t> KeychainManager::retrieveCertificate() const {
  std::optional<std::vector<std::uint8_t>> der;
  try {
    der = keychain_->certificateDer(kCertificateLabel);
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to retrieve certificate: {}", error.what()));
    throw tlsStatusError(TLSErrorCode::keychainQueryFailed, -1);
  }
  if (!der || der->empty()) {
    logger_.error("Keychain certificate query returned no value");
    throw TLSError(TLSErrorCode::certificateNotFound, "");
  }
  return *der;
}

std::string KeychainManager::retrievePrivateKey() const {
  std::optional<std::string> pem;
  try {
    pem = keychain_->privateKeyPem(kTLSKeyTag);
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to retrieve private key: {}", error.what()));
    throw tlsStatusError(TLSErrorCode::keychainQueryFailed, -1);
  }
  if (!pem || pem->empty()) {
    logger_.error("Keychain private-key query returned no value");
    throw TLSError(TLSErrorCode::privateKeyNotFound, "");
  }
  return *pem;
}

void KeychainManager::storeCertificate(const GeneratedCertificate& generated) {
  // The key goes first: if storing it throws, the certificate under kCertificateLabel has not been
  // touched yet.
  storePrivateKey(generated.privateKeyPem);
  storeCertificateRef(generated.certificateData);
  logger_.info("Successfully stored certificate and private key in keychain");
}

void KeychainManager::storePrivateKey(const std::string& privateKeyPem) {
  try {
    // A key already under the tag is kept and the given PEM is ignored, so a repeated call returns
    // normally without writing.
    if (keychain_->privateKeyPem(kTLSKeyTag).has_value()) {
      logger_.info("Private key already exists in keychain");
      return;
    }
    keychain_->setPrivateKeyPem(kTLSKeyTag, privateKeyPem);
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to store private key: {}", error.what()));
    throw tlsStatusError(TLSErrorCode::keychainStoreFailed, -1);
  }
}

void KeychainManager::storeCertificateRef(const std::vector<std::uint8_t>& certificateData) {
  try {
    // Replaces rather than keeps: the entry under the label is removed before the new DER is
    // written.
    keychain_->removeCertificate(kCertificateLabel);
    keychain_->setCertificateDer(kCertificateLabel, certificateData);
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Failed to store certificate: {}", error.what()));
    throw tlsStatusError(TLSErrorCode::keychainStoreFailed, -1);
  }
}

}  // namespace marquelle
