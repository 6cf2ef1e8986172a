#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "marquelle.pb.h"
#include "platform/Error.h"

namespace marquelle {

enum class MessageSerializerErrorCode { encodingFailed, decodingFailed };
// The case's name: the serializer has no text of its own, so a caller's log line shows which
// direction failed followed by the runtime's reason.
std::string_view fixedText(MessageSerializerErrorCode code);
using MessageSerializerError = Error<MessageSerializerErrorCode>;

// The one place where a MessageEnvelope becomes Protocol Buffers binary bytes and back. One call
// handles exactly one envelope and adds no framing: a transport that needs a length prefix adds
// it itself.
//
// Concurrency: stateless; both operations may run on any thread at any time.
class MessageSerializer {
 public:
  // Encodings of 2^31 - 1 bytes or more are refused; clients' runtimes cannot read them.
  static constexpr std::size_t kMaxEncodedSize = 2'147'483'646;
  // Deepest message nesting accepted on decoding (the schema itself nests four levels).
  static constexpr int kMaxNestingDepth = 100;

  // Header fields in number order, then the held case, then the unknown fields as received.
  // Throws MessageSerializerError(encodingFailed) when the encoding would exceed kMaxEncodedSize.
  static std::string serialize(const MessageEnvelope& envelope);

  // Decodes into a fresh envelope, keeping unknown fields and unnamed enumeration numbers.
  // Zero bytes give the default envelope. Throws MessageSerializerError(decodingFailed) for
  // anything that is not a valid encoding (truncated records, bad wire types or lengths,
  // invalid UTF-8 in a string field, nesting deeper than kMaxNestingDepth); nothing of a
  // partly decoded envelope escapes.
  static MessageEnvelope deserialize(std::string_view bytes);

  // The size check of serialize(), on its own so that its boundary can be exercised without
  // building a 2 GiB envelope.
  static void checkEncodedSize(std::size_t size);
};

}  // namespace marquelle
