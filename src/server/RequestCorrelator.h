#pragma once

#include <functional>
#include <memory>
#include <string>

#include "marquelle.pb.h"

namespace boost::asio {
class io_context;
}

namespace marquelle {

// Matches envelopes from clients to requests the server sent and is waiting on, by correlation_id.
// A single request ends with its first answer; a streaming request continues until an answer
// carries is_eof. Each pending request has a timeout, restarted by every streaming answer; a timed
// out streaming request gets one last envelope with its correlation_id and is_eof set, a single one
// is forgotten without a call.
//
// Concurrency: the table is guarded by a mutex inside Impl; handlers are called outside it, on the
// thread that delivered the answer or on the io_context for timeouts.
class RequestCorrelator {
 public:
  using Handler = std::function<void(const MessageEnvelope&)>;

  RequestCorrelator(boost::asio::io_context& io, double defaultTimeoutSeconds);
  ~RequestCorrelator();
  RequestCorrelator(const RequestCorrelator&) = delete;
  RequestCorrelator& operator=(const RequestCorrelator&) = delete;

  double defaultTimeout() const;

  // Registering under an identifier that is pending replaces that entry and stops its timeout.
  void registerRequest(const std::string& correlationID, Handler handler);
  void registerStreaming(const std::string& correlationID, Handler handler);
  void handleResponse(const MessageEnvelope& envelope);
  void cancel(const std::string& correlationID);
  std::size_t pendingCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marquelle
