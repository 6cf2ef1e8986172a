#include "protocol/Envelopes.h"

#include <google/protobuf/descriptor.h>

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_map>

#include "platform/Random.h"
#include "platform/Text.h"

namespace marquelle {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Message type -> the one-of case that carries it, built once from the schema.
const std::unordered_map<const Descriptor*, const FieldDescriptor*>& casesByType() {
  static const auto* const table = [] {
    auto* map = new std::unordered_map<const Descriptor*, const FieldDescriptor*>();
    const auto* oneof = MessageEnvelope::descriptor()->FindOneofByName("message");
    for (int i = 0; i < oneof->field_count(); ++i) {
      const FieldDescriptor* field = oneof->field(i);
      map->emplace(field->message_type(), field);
    }
    return map;
  }();
  return *table;
}

bool isPlainAsciiEdge(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F;
}

}  // namespace

namespace detail {

void adoptEnvelopeMessage(MessageEnvelope& envelope, google::protobuf::Message* message) {
  std::unique_ptr<google::protobuf::Message> owned(message);
  const auto& cases = casesByType();
  const auto found = cases.find(owned->GetDescriptor());
  if (found == cases.end()) {
    throw std::invalid_argument(
        fmt::format("no envelope case carries the message type {}", owned->GetDescriptor()->full_name()));
  }
  // Clears whatever case was held and takes ownership without copying.
  envelope.GetReflection()->SetAllocatedMessage(&envelope, owned.release(), found->second);
}

}  // namespace detail

MessageEnvelope makeResponseEnvelope(std::string_view requestId, bool isEof) {
  MessageEnvelope envelope;
  envelope.set_request_id(makeUuidString());
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
  envelope.set_correlation_id(std::string(requestId));
  envelope.set_is_eof(isEof);
  return envelope;
}

std::string streamCorrelationId(std::string_view sessionId) {
  // Session identifiers are our own UUIDs, so the ICU trim is needed only when an edge byte could
  // be white space (ASCII space/control, or the start of a multi-byte character).
  if (sessionId.empty() || (isPlainAsciiEdge(sessionId.front()) && isPlainAsciiEdge(sessionId.back()))) {
    return std::string(sessionId);
  }
  return text::trimWhitespace(sessionId);
}

}  // namespace marquelle
