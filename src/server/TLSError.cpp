/*
 * Maps each TLS identity error code to the opening words of its message; the texts that end in a
 * space expect a detail after them, such as the number tlsStatusError supplies.
 */
#include "server/TLSError.h"

namespace marquelle {

std::string_view fixedText(TLSErrorCode code) {
  switch (code) {
    case TLSErrorCode::keyGenerationFailed: return "Failed to generate key pair: OSStatus ";
    case TLSErrorCode::certificateGenerationFailed: return "Failed to generate certificate: ";
    case TLSErrorCode::keychainStoreFailed: return "Failed to store in keychain: OSStatus ";
    case TLSErrorCode::keychainQueryFailed: return "Failed to query keychain: OSStatus ";
    case TLSErrorCode::tlsConfigurationFailed: return "Failed to configure TLS: ";
    case TLSErrorCode::certificateNotFound: return "Certificate not found in keychain";
    case TLSErrorCode::privateKeyNotFound: return "Private key not found in keychain";
    case TLSErrorCode::invalidCertificateData: return "Invalid certificate data";
  }
  // Reached only by a value outside the enumerators, all of which return above.
  return "TLS error: ";
}

}  // namespace marquelle
