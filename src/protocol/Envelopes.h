#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "marquelle.pb.h"

namespace marquelle {

// Building the envelopes the server sends. Every builder takes the message by rvalue and moves it
// into the one-of (protobuf moves swap their storage), so a video frame's bytes are never copied
// on the way to the serializer. Pass std::move(message), or M(message) to copy on purpose.

namespace detail {
// Takes ownership of `message` and places it in the envelope's one-of case that carries its type,
// replacing whatever case was held. Throws std::invalid_argument (and deletes the message) when no
// case carries that type: a programming error.
void adoptEnvelopeMessage(MessageEnvelope& envelope, google::protobuf::Message* message);
}  // namespace detail

template <typename M>
concept EnvelopeMessage = std::is_base_of_v<google::protobuf::Message, M> && !std::is_same_v<M, MessageEnvelope>;

// The messages a playback session pushes in its stream envelopes.
template <typename M>
concept StreamMessage =
    std::is_same_v<M, StreamInitialization> || std::is_same_v<M, VideoFrameData> ||
    std::is_same_v<M, AudioSampleData> || std::is_same_v<M, SubtitleData> || std::is_same_v<M, StreamError> ||
    std::is_same_v<M, StreamEndOfStream> || std::is_same_v<M, BitrateChangeNotification>;

// Sets the envelope's one-of to the case that carries M (each message type has exactly one case).
template <EnvelopeMessage M>
  requires(!std::is_lvalue_reference_v<M>)
void setEnvelopeMessage(MessageEnvelope& envelope, M&& message) {
  detail::adoptEnvelopeMessage(envelope, new M(std::move(message)));
}

// MessageType from any number: the enumeration is open, so a number it does not name is kept and
// written back unchanged.
inline MessageType messageTypeFromNumber(std::int32_t number) { return static_cast<MessageType>(number); }

// The header of an answer to the request whose request_id is `requestId`: a fresh UUID as its own
// request_id, MESSAGE_TYPE_CONTROL_RESPONSE, the request's id unchanged in correlation_id (empty
// stays empty), and is_eof, which is set unless more answers to the same request follow.
MessageEnvelope makeResponseEnvelope(std::string_view requestId, bool isEof = true);

template <EnvelopeMessage M>
  requires(!std::is_lvalue_reference_v<M>)
MessageEnvelope makeResponseEnvelope(std::string_view requestId, M&& response, bool isEof = true) {
  MessageEnvelope envelope = makeResponseEnvelope(requestId, isEof);
  setEnvelopeMessage(envelope, std::move(response));
  return envelope;
}

template <EnvelopeMessage M>
  requires(!std::is_lvalue_reference_v<M>)
MessageEnvelope makeResponseEnvelope(const MessageEnvelope& request, M&& response, bool isEof = true) {
  return makeResponseEnvelope(request.request_id(), std::move(response), isEof);
}

// The correlation_id of a session's stream envelopes: the session identifier without leading and
// trailing white space and line breaks (it may end up empty; the envelope is sent anyway).
std::string streamCorrelationId(std::string_view sessionId);

// A stream envelope of a playback session: empty request_id, MESSAGE_TYPE_STREAM_DATA, the
// session identifier in correlation_id, and is_eof set exactly for StreamError and
// StreamEndOfStream, the messages that end a stream.
template <StreamMessage M>
  requires(!std::is_lvalue_reference_v<M>)
MessageEnvelope makeStreamEnvelope(std::string_view sessionId, M&& streamMessage) {
  MessageEnvelope envelope;
  envelope.set_message_type(MESSAGE_TYPE_STREAM_DATA);
  envelope.set_correlation_id(streamCorrelationId(sessionId));
  setEnvelopeMessage(envelope, std::move(streamMessage));
  envelope.set_is_eof(std::is_same_v<M, StreamError> || std::is_same_v<M, StreamEndOfStream>);
  return envelope;
}

}  // namespace marquelle
