#pragma once

#include <stdexcept>
#include <string>

namespace marquelle {

// A failure of the log report (gathering, compression, submission): a domain naming where it
// arose ("LogGatherer", "LogCompressor", "LogSubmissionAPI", "HTTPTransport", "JSONDecoder"), an
// integer code (gzip-style exit status, HTTP status or a negative code of our own) and the
// user-facing description, which the screens show unchanged. what() is the description.
//
// Unlike the enum-based errors of other subsystems the codes here are open-ended numbers (an
// HTTP status, a transfer error), so the error keeps them as plain integers.
class LogReportError : public std::runtime_error {
 public:
  LogReportError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  std::string description() const { return what(); }

 private:
  std::string domain_;
  int code_;
};

}  // namespace marquelle
