#include "platform/Base64.h"

#include <openssl/evp.h>

namespace marquelle {

std::string base64Encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size == 0) {
    return out;
  }
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    return std::vector<std::uint8_t>{};
  }
  // OpenSSL's decoder skips white space and takes "=" anywhere; only the strict form is accepted:
  // the alphabet, then at most two "=" at the very end.
  const std::size_t padding = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
    if (!inAlphabet) {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding bytes as zeros; drop them.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace marquelle
