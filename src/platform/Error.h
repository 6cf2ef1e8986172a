#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace marquelle {

// The failure pattern every subsystem follows: an enumeration of cases, each with a fixed
// user-facing text, plus a message that says what went wrong this time. A subsystem declares
//
//   enum class DataStoreErrorCode { connectionFailed, queryFailed, ... };
//   std::string_view fixedText(DataStoreErrorCode code);   // "Query failed: " ...
//   using DataStoreError = Error<DataStoreErrorCode>;
//
// and throws DataStoreError(DataStoreErrorCode::queryFailed, "no such table"). what() is the fixed
// text followed by the message; handlers put it into a response's error_message.
template <typename Code>
class Error : public std::runtime_error {
 public:
  Error(Code code, std::string message)
      : std::runtime_error(composeText(code, message)), code_(code), message_(std::move(message)) {}

  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  static std::string composeText(Code code, const std::string& message) {
    std::string text(fixedText(code));  // found by argument-dependent lookup
    text += message;
    return text;
  }

  Code code_;
  std::string message_;
};

// The text of a caught failure: what() of a standard exception, else "Unknown error".
inline std::string describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace marquelle
