#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "marquelle.pb.h"

namespace marquelle {

// One kind of control request a client may send, as the dispatcher treats it.
struct RequestKind {
  MessageEnvelope::MessageCase messageCase;
  // Names the kind in log lines.
  std::string_view name;
  // Whether only a logged-in client may send it (every kind but login). Checked once, by the
  // dispatcher, before any handler runs.
  bool needsLogin;
  // The kind's own response carrying `errorMessage` (and the request fields the response
  // echoes), answering `request`; none for kinds that are never answered.
  std::optional<MessageEnvelope> (*failureResponse)(const MessageEnvelope& request, std::string errorMessage);
};

// Every request kind; the envelope's other cases (responses, stream messages, notifications) are
// the server's to send and are not requests.
std::span<const RequestKind> allRequestKinds();
// The kind of `messageCase`; none for a case that is not a request.
const RequestKind* findRequestKind(MessageEnvelope::MessageCase messageCase);

}  // namespace marquelle
