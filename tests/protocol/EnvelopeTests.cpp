/*
 * Checks the functions that wrap protocol messages into a MessageEnvelope, along with the protobuf
 * behaviour they rely on. Answers get a fresh identifier and carry the request's identifier as
 * their correlation id, while stream envelopes have no request identifier and carry the trimmed
 * session id instead. In both, the C++ type of the message passed in decides which one-of case is
 * set. The later tests use setEnvelopeMessage, the serializer and reflection to pin how cases
 * replace each other, read when not held and appear on the wire.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "marquelle.pb.h"
#include "protocol/Envelopes.h"
#include "protocol/MessageSerializer.h"

namespace {

using namespace marquelle;

// Accepts only random (version 4) UUIDs in upper case: the third group must start with 4 and the
// fourth with 8, 9, A or B. The pattern is static, so it is compiled once.
bool isUpperCaseUuid(const std::string& text) {
  static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  return std::regex_match(text, pattern);
}

TEST(Envelopes, ResponseAnswersTheRequest) {
  MessageEnvelope request;
  request.set_request_id("client-7");
  request.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  request.mutable_login_request()->set_password("pw");

  LoginResponse response;
  response.set_success(true);
  response.set_wss_port(18080);
  const MessageEnvelope answer = makeResponseEnvelope(request, std::move(response));

  EXPECT_TRUE(isUpperCaseUuid(answer.request_id())) << answer.request_id();
  EXPECT_EQ(answer.message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
  EXPECT_EQ(answer.correlation_id(), "client-7");
  // No end flag was passed, so an answer counts as the last one by default.
  EXPECT_TRUE(answer.is_eof());
  ASSERT_EQ(answer.message_case(), MessageEnvelope::kLoginResponse);
  EXPECT_EQ(answer.login_response().wss_port(), 18080u);

  // Each answer gets its own identifier.
  const MessageEnvelope second = makeResponseEnvelope(request, LoginResponse());
  EXPECT_NE(second.request_id(), answer.request_id());
}

TEST(Envelopes, AnswersInASeriesAndToAnEmptyRequestId) {
  BatchThumbnailResponse picture;
  picture.set_path("/a.mkv");
  // This overload takes the request identifier itself instead of the request envelope; passing
  // false marks an answer that more will follow.
  const MessageEnvelope notLast = makeResponseEnvelope("req", std::move(picture), /*isEof=*/false);
  EXPECT_FALSE(notLast.is_eof());
  EXPECT_EQ(notLast.message_case(), MessageEnvelope::kBatchThumbnailResponse);

  const MessageEnvelope toEmpty = makeResponseEnvelope("", StopPlaybackResponse());
  EXPECT_EQ(toEmpty.correlation_id(), "");
  EXPECT_TRUE(isUpperCaseUuid(toEmpty.request_id()));
  // The one-of holds the case even though the message is all defaults.
  EXPECT_EQ(toEmpty.message_case(), MessageEnvelope::kStopPlaybackResponse);
}

TEST(Envelopes, PayloadBytesAreMovedNotCopied) {
  VideoFrameData frame;
  // One mebibyte is far beyond what a string stores inline, so the bytes live on the heap and a
  // move hands over the same buffer.
  frame.set_nal_unit_data(std::string(1 << 20, 'v'));
  // The address must be taken before the move, because afterwards the frame no longer owns these
  // bytes.
  const char* const storage = frame.nal_unit_data().data();
  const MessageEnvelope envelope = makeStreamEnvelope("S", std::move(frame));
  EXPECT_EQ(envelope.video_frame_data().nal_unit_data().data(), storage);
  EXPECT_EQ(envelope.video_frame_data().nal_unit_data().size(), std::size_t{1} << 20);
}

// Of the seven stream messages only the error and the end of stream close the series; the others
// leave is_eof false.
TEST(Envelopes, StreamEnvelopesByKind) {
  const std::string session = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  struct Row {
    MessageEnvelope envelope;
    MessageEnvelope::MessageCase expectedCase;
    bool expectedEof;
  };
  Row rows[] = {
      {makeStreamEnvelope(session, StreamInitialization()), MessageEnvelope::kStreamInitialization, false},
      {makeStreamEnvelope(session, VideoFrameData()), MessageEnvelope::kVideoFrameData, false},
      {makeStreamEnvelope(session, AudioSampleData()), MessageEnvelope::kAudioSampleData, false},
      {makeStreamEnvelope(session, SubtitleData()), MessageEnvelope::kSubtitleData, false},
      {makeStreamEnvelope(session, BitrateChangeNotification()), MessageEnvelope::kBitrateChangeNotification, false},
      {makeStreamEnvelope(session, StreamError()), MessageEnvelope::kStreamError, true},
      {makeStreamEnvelope(session, StreamEndOfStream()), MessageEnvelope::kStreamEndOfStream, true},
  };
  for (const auto& row : rows) {
    // Names the failing row by its case number, since the checks below are the same lines for each
    // row.
    SCOPED_TRACE(row.expectedCase);
    EXPECT_EQ(row.envelope.request_id(), "");
    EXPECT_EQ(row.envelope.message_type(), MESSAGE_TYPE_STREAM_DATA);
    EXPECT_EQ(row.envelope.correlation_id(), session);
    EXPECT_EQ(row.envelope.message_case(), row.expectedCase);
    EXPECT_EQ(row.envelope.is_eof(), row.expectedEof);
  }
}

TEST(Envelopes, StreamCorrelationIdIsTrimmed) {
  EXPECT_EQ(streamCorrelationId("  ABC\n"), "ABC");
  EXPECT_EQ(streamCorrelationId("\t\r\n"), "");
  // The no-break space and the line separator take two and three bytes in UTF-8, so trimming has
  // to recognise whole characters and not only ASCII blanks.
  EXPECT_EQ(streamCorrelationId("\u00A0ABC\u2028"), "ABC");
  // Spaces inside the identifier are kept.
  EXPECT_EQ(streamCorrelationId("A B"), "A B");
  EXPECT_EQ(streamCorrelationId(""), "");
  // An envelope is made even when nothing is left of the identifier.
  const MessageEnvelope envelope = makeStreamEnvelope(" \n", StreamEndOfStream());
  EXPECT_EQ(envelope.correlation_id(), "");
  EXPECT_TRUE(envelope.has_stream_end_of_stream());
}

TEST(Envelopes, SettingACaseReplacesTheHeldOne) {
  MessageEnvelope envelope;
  envelope.mutable_seek_request()->set_session_id("s");
  StartPlaybackRequest start;
  start.set_path("/x.mkv");
  // Setting one member of a one-of discards the one held before, here the seek request with its
  // session id.
  setEnvelopeMessage(envelope, std::move(start));
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::kStartPlaybackRequest);
  EXPECT_FALSE(envelope.has_seek_request());
  EXPECT_EQ(envelope.seek_request().session_id(), "");  // reads as default, changes nothing
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::kStartPlaybackRequest);
  EXPECT_EQ(envelope.start_playback_request().path(), "/x.mkv");

  // The two response types with identical fields still land in their own cases.
  setEnvelopeMessage(envelope, RecommendationPickResponse());
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::kRecommendationPickResponse);
  setEnvelopeMessage(envelope, RecommendationSessionResponse());
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::kRecommendationSessionResponse);

  envelope.clear_message();
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::MESSAGE_NOT_SET);
}

// ChapterInfo and PlayHistoryItem occur only inside other messages, so the envelope has no case
// for them. The refusal must come before the envelope is touched, which the last check confirms.
TEST(Envelopes, TypesWithoutACaseAreRefused) {
  MessageEnvelope envelope;
  EXPECT_THROW(setEnvelopeMessage(envelope, ChapterInfo()), std::invalid_argument);
  EXPECT_THROW(setEnvelopeMessage(envelope, PlayHistoryItem()), std::invalid_argument);
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::MESSAGE_NOT_SET);
}

// Changes are made in both directions, first to the copy and then to the original, so shared state
// would show whichever side owned it.
TEST(Envelopes, CopiesAreIndependentValues) {
  MessageEnvelope original = makeResponseEnvelope("r", LoginResponse());
  MessageEnvelope copy = original;
  copy.mutable_login_response()->set_success(true);
  copy.set_correlation_id("other");
  EXPECT_FALSE(original.login_response().success());
  EXPECT_EQ(original.correlation_id(), "r");
  original.set_is_eof(false);
  EXPECT_TRUE(copy.is_eof());
}

TEST(Envelopes, MessageTypeFromAnyNumber) {
  EXPECT_EQ(messageTypeFromNumber(3), MESSAGE_TYPE_STREAM_DATA);
  // Proto3 enumerations are open: 6, 100 and -1 have no name, but the number must survive encoding
  // and decoding instead of becoming 0.
  for (int number : {6, 100, -1}) {
    MessageEnvelope envelope;
    envelope.set_message_type(messageTypeFromNumber(number));
    const auto back = MessageSerializer::deserialize(MessageSerializer::serialize(envelope));
    EXPECT_EQ(static_cast<int>(back.message_type()), number);
    EXPECT_FALSE(MessageType_IsValid(number));
  }
  for (int number = 0; number <= 5; ++number) EXPECT_TRUE(MessageType_IsValid(number));
}

// A fresh envelope holds the defaults; reading any case, held or not, yields that type's default
// message and leaves the one-of as it was; a mutable access to a case that is not held switches
// the one-of to it with every other field at its default.
TEST(Envelopes, UnheldCasesReadAsDefaultsWithoutChangingTheEnvelope) {
  const MessageEnvelope fresh;
  EXPECT_EQ(fresh.request_id(), "");
  EXPECT_EQ(fresh.message_type(), MESSAGE_TYPE_UNSPECIFIED);
  EXPECT_FALSE(fresh.is_eof());
  EXPECT_EQ(fresh.payload(), "");
  EXPECT_EQ(fresh.correlation_id(), "");
  EXPECT_EQ(fresh.message_case(), MessageEnvelope::MESSAGE_NOT_SET);

  MessageEnvelope holding;
  holding.mutable_seek_request()->set_session_id("s");
  // Reflection walks the cases as the schema declares them, so a newly added case is covered
  // without changing this test.
  const auto* oneof = MessageEnvelope::descriptor()->FindOneofByName("message");
  const auto* reflection = MessageEnvelope::GetReflection();
  for (int i = 0; i < oneof->field_count(); ++i) {
    const auto* field = oneof->field(i);
    SCOPED_TRACE(field->name());
    // A proto3 message of size 0 has no field set, which is how a default message of any type is
    // recognised here.
    EXPECT_EQ(reflection->GetMessage(fresh, field).ByteSizeLong(), 0u);
    EXPECT_FALSE(reflection->HasField(fresh, field));
    // The held case has a session id and so is not empty; it is the one case left out of the
    // checks on this envelope.
    if (field->number() == MessageEnvelope::kSeekRequestFieldNumber) continue;
    EXPECT_EQ(reflection->GetMessage(holding, field).ByteSizeLong(), 0u);
    EXPECT_EQ(holding.message_case(), MessageEnvelope::kSeekRequest);
  }
  EXPECT_EQ(fresh.message_case(), MessageEnvelope::MESSAGE_NOT_SET);

  holding.mutable_start_playback_request()->set_offset_seconds(12.5);
  EXPECT_EQ(holding.message_case(), MessageEnvelope::kStartPlaybackRequest);
  StartPlaybackRequest expected;
  expected.set_offset_seconds(12.5);
  // Comparing the whole message shows that nothing but the offset was set when the case was
  // switched.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(holding.start_playback_request(), expected));
  EXPECT_EQ(holding.seek_request().session_id(), "");

  // A case set to its default message is held, not cleared, and is written as tag and length 0.
  MessageEnvelope empty;
  empty.mutable_get_library_stats_request();
  EXPECT_EQ(empty.message_case(), MessageEnvelope::kGetLibraryStatsRequest);
  // The bytes BA 05 are the varint 0x3A + 5 * 128 = 698, which is field 87 * 8 plus wire type 2.
  // The explicit length 3 is needed because the literal ends in a zero byte that would otherwise
  // cut it short.
  EXPECT_EQ(MessageSerializer::serialize(empty), std::string("\xBA\x05\x00", 3));

  // The named MessageType values are exactly 0 to 5, in order.
  const auto* types = MessageType_descriptor();
  ASSERT_EQ(types->value_count(), 6);
  for (int v = 0; v < types->value_count(); ++v) EXPECT_EQ(types->value(v)->number(), v);
}

}  // namespace
