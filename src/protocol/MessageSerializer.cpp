#include "protocol/MessageSerializer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace marquelle {

std::string_view fixedText(MessageSerializerErrorCode code) {
  switch (code) {
    case MessageSerializerErrorCode::encodingFailed:
      return "encodingFailed: ";
    case MessageSerializerErrorCode::decodingFailed:
      return "decodingFailed: ";
  }
  return "unknown serializer error: ";
}

void MessageSerializer::checkEncodedSize(std::size_t size) {
  if (size > kMaxEncodedSize) {
    throw MessageSerializerError(
        MessageSerializerErrorCode::encodingFailed,
        fmt::format("the encoding would take {} bytes; at most {} bytes can be encoded", size, kMaxEncodedSize));
  }
}

std::string MessageSerializer::serialize(const MessageEnvelope& envelope) {
  // ByteSizeLong also caches the nested sizes, so the write below does not measure again.
  const std::size_t size = envelope.ByteSizeLong();
  checkEncodedSize(size);
  std::string bytes(size, '\0');
  if (size > 0) {
    auto* begin = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::uint8_t* end = envelope.SerializeWithCachedSizesToArray(begin);
    if (static_cast<std::size_t>(end - begin) != size) {
      // Only possible when another thread changed the envelope while it was being encoded.
      throw MessageSerializerError(MessageSerializerErrorCode::encodingFailed,
                                   "the envelope changed while it was being encoded");
    }
  }
  return bytes;
}

namespace {

// The C++ runtime only says that decoding failed. To give the log a useful reason, look at the
// bytes again without the schema: if even the record structure is broken it is a framing fault;
// otherwise a field's contents did not fit its declared type.
std::string describeDecodingFailure(std::string_view bytes) {
  google::protobuf::UnknownFieldSet records;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  input.SetRecursionLimit(MessageSerializer::kMaxNestingDepth);
  if (!records.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return fmt::format(
        "malformed binary data in {} bytes (a record is cut off, has an invalid wire type or length, or nests "
        "too deeply)",
        bytes.size());
  }
  return fmt::format(
      "a field of {} bytes does not hold what its type requires (text that is not valid UTF-8, or a nested "
      "message that is malformed)",
      bytes.size());
}

}  // namespace

MessageEnvelope MessageSerializer::deserialize(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw MessageSerializerError(MessageSerializerErrorCode::decodingFailed,
                                 fmt::format("input of {} bytes is too large to decode", bytes.size()));
  }
  MessageEnvelope envelope;
  bool decoded = false;
  {
    // The runtime writes its own complaint about invalid UTF-8 to stderr; the caller reports the
    // failure in the server's log instead, so a client cannot fill stderr with them.
    google::protobuf::LogSilencer quiet;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    input.SetRecursionLimit(kMaxNestingDepth);
    // ParseFromCodedStream starts from defaults and requires a complete message.
    decoded = envelope.ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
  }
  if (!decoded) {
    throw MessageSerializerError(MessageSerializerErrorCode::decodingFailed, describeDecodingFailure(bytes));
  }
  return envelope;
}

}  // namespace marquelle
