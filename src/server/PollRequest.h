#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marquelle {

// One request of the polling protocol, as read from a connection.
struct ParsedHTTPRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed; the last line wins
  std::string body;
  std::string clientIP = "unknown";
};

// The answer to one request of the polling protocol.
struct PollReply {
  int status = 200;
  std::string contentType = "application/octet-stream";
  std::string body;
  bool silent = false;  // close without an answer
  // The token of the session a login answer grants: the session lives only if the answer leaves.
  std::optional<std::string> grantedToken;

  static PollReply text(int status, std::string body);
  // A JSON answer; a value that cannot be written (text that is not UTF-8) is answered 500 instead.
  static PollReply json(int status, const nlohmann::json& value);
  static PollReply jsonError(int status, std::string_view message);
  // The connection closes without an answer.
  static PollReply silence();
};

// `text` with ASCII letters lower-cased (header names, authorization schemes).
std::string asciiLower(std::string text);

}  // namespace marquelle
