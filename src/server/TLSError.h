#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"

namespace marquelle {

// Failures of the server's TLS identity: making, storing and loading the key pair and certificate,
// and turning them into a TLS context.
enum class TLSErrorCode {
  keyGenerationFailed,
  certificateGenerationFailed,
  keychainStoreFailed,
  keychainQueryFailed,
  tlsConfigurationFailed,
  certificateNotFound,
  privateKeyNotFound,
  invalidCertificateData,
};

std::string_view fixedText(TLSErrorCode code);
using TLSError = Error<TLSErrorCode>;

// The cases that carry a status number write it after their fixed text.
inline TLSError tlsStatusError(TLSErrorCode code, long status) { return TLSError(code, std::to_string(status)); }

}  // namespace marquelle
