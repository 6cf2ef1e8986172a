#pragma once

#include <functional>

#include <openssl/ssl.h>

namespace marquelle {

// Tells `progressed` of every read in which the TLS layer of `ssl` takes bytes from the connection,
// while it lives: any record, or any piece of one (a ChangeCipherSpec alone, a certificate arriving
// in pieces), is progress of a handshake, as the bytes of a request are. Install it before the
// handshake begins and keep it until the handshakes (TLS and what follows it) have ended; it runs
// where the stream's operations run.
class TLSReadProgress {
 public:
  TLSReadProgress(SSL* ssl, std::function<void()> progressed);
  ~TLSReadProgress();
  TLSReadProgress(const TLSReadProgress&) = delete;
  TLSReadProgress& operator=(const TLSReadProgress&) = delete;

 private:
  static long bioEvent(BIO* bio, int operation, const char* data, std::size_t length, int argi, long argl, int result,
                       std::size_t* processed);
  BIO* bio_;
  std::function<void()> progressed_;
};

}  // namespace marquelle
