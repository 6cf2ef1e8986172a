#include "server/TLSReadProgress.h"

#include <openssl/bio.h>

namespace marquelle {

// The TLS stream hands what it reads from the socket to the TLS layer through the layer's read BIO
// (Asio feeds one half of a BIO pair, the layer reads the other): a read from that BIO that
// returns bytes is bytes the client sent.
TLSReadProgress::TLSReadProgress(SSL* ssl, std::function<void()> progressed)
    : bio_(ssl != nullptr ? SSL_get_rbio(ssl) : nullptr), progressed_(std::move(progressed)) {
  if (bio_ == nullptr || !progressed_) {
    bio_ = nullptr;
    return;
  }
  BIO_set_callback_arg(bio_, reinterpret_cast<char*>(this));
  BIO_set_callback_ex(bio_, &TLSReadProgress::bioEvent);
}

TLSReadProgress::~TLSReadProgress() {
  if (bio_ == nullptr) return;
  BIO_set_callback_ex(bio_, nullptr);
  BIO_set_callback_arg(bio_, nullptr);
}

long TLSReadProgress::bioEvent(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                               std::size_t* processed) {
  // Before an operation, a positive answer lets it run; after it, the answer is its result.
  if ((operation & BIO_CB_RETURN) == 0) return 1;
  if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr && *processed > 0) {
    if (auto* self = reinterpret_cast<TLSReadProgress*>(BIO_get_callback_arg(bio)); self != nullptr) self->progressed_();
  }
  return result;
}

}  // namespace marquelle
