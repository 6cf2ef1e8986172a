/*
 * Runs MessageSerializer and the text form of messages against hand-written wire bytes and
 * expected strings. Hex text goes through fromHex into deserialize, and the result is judged by
 * its fields, by its error code, or by passing it to serialize and comparing the toHex output.
 * Failures arrive as MessageSerializerError exceptions, which decodeFailureCode turns into a code
 * that can be compared. The tests share no fixture and do not depend on their order. In the bytes,
 * a record's tag is the field number times 8 plus the wire type, so hex 52 is field 10,
 * length-delimited.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fmt/format.h>

#include <string>

#include "Hex.h"
#include "marquelle.pb.h"
#include "protocol/MessageSerializer.h"
#include "protocol/MessageText.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using marquelle::MessageSerializer;
using marquelle::MessageSerializerError;
using marquelle::MessageSerializerErrorCode;
using marquelle::testing::fromHex;
using marquelle::testing::toHex;

// Only MessageSerializerError is caught here. An exception of another type passes through and
// fails the calling test, so a decoder that leaks a different error is noticed too.
MessageSerializerErrorCode decodeFailureCode(const std::string& bytes) {
  try {
    MessageSerializer::deserialize(bytes);
  } catch (const MessageSerializerError& error) {
    return error.code();
  }
  // Reached only when nothing was thrown. The code returned below differs from the decodingFailed
  // that callers expect, so their own comparison fails as well.
  ADD_FAILURE() << "decoded without error: " << toHex(bytes);
  return MessageSerializerErrorCode::encodingFailed;
}

TEST(MessageSerializer, RoundTripsAnEnvelope) {
  MessageEnvelope envelope;
  envelope.set_request_id("abc");
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  auto* login = envelope.mutable_login_request();
  login->set_password("secret");
  login->set_device_name("Phone");
  login->set_device_identifier("D1");

  const std::string bytes = MessageSerializer::serialize(envelope);
  const MessageEnvelope back = MessageSerializer::deserialize(bytes);
  // Compares the whole message, so a header or nested field lost on the way fails here even though
  // the two checks below do not look at it.
  EXPECT_TRUE(MessageDifferencer::Equals(envelope, back));
  EXPECT_EQ(back.message_case(), MessageEnvelope::kLoginRequest);
  EXPECT_EQ(back.login_request().device_identifier(), "D1");
}

TEST(MessageSerializer, ZeroBytesAreTheDefaultEnvelope) {
  // Zero bytes are a complete protobuf message with every field at its default, so empty input
  // must not be reported as truncated.
  const MessageEnvelope envelope = MessageSerializer::deserialize("");
  EXPECT_EQ(envelope.message_case(), MessageEnvelope::MESSAGE_NOT_SET);
  EXPECT_EQ(envelope.message_type(), MESSAGE_TYPE_UNSPECIFIED);
  EXPECT_EQ(MessageSerializer::serialize(envelope), "");
  // An envelope that holds no case still encodes.
  MessageEnvelope headersOnly;
  headersOnly.set_request_id("x");
  // 0A is field 1 as a length-delimited record, 01 its length and 78 the letter x. The unset
  // one-of adds no bytes.
  EXPECT_EQ(toHex(MessageSerializer::serialize(headersOnly)), "0A 01 78");
}

// Every malformed input gives decodingFailed, never a crash or a partial envelope.
TEST(MessageSerializer, MalformedBytesFailWithDecodingFailed) {
  // The inputs break different layers: record framing, tags, group pairing, UTF-8 and nested
  // messages. For example, 22 7F 00 promises 127 bytes and supplies one, and C3 28 starts a
  // two-byte UTF-8 sequence whose second byte is no continuation byte. In 52 04 0A 02 C3 28 the
  // outer framing is sound, so the failure has to come up from the nested message.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut off inside a string", fromHex("0A 05 61 62")},
      {"cut off inside a varint", fromHex("10 FF")},
      {"cut off after a tag", fromHex("0A")},
      {"cut off inside a double", fromHex("0A 01 61 F9 01 00 00")},
      {"invalid wire type 7", fromHex("0F 01")},
      {"invalid wire type 6", fromHex("0E")},
      {"length past the end", fromHex("22 7F 00")},
      {"field number 0", fromHex("00 01")},
      {"end-group without start", fromHex("0C")},
      {"unterminated group", fromHex("0B 08 01")},
      {"invalid UTF-8 in request_id", fromHex("0A 02 C3 28")},
      {"invalid UTF-8 in correlation_id", fromHex("2A 01 FF")},
      {"invalid UTF-8 inside a case", fromHex("52 04 0A 02 C3 28")},
      {"malformed case message", fromHex("52 02 0A 05")},
      {"varint longer than ten bytes", fromHex("10 FF FF FF FF FF FF FF FF FF FF 01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeFailureCode(c.bytes), MessageSerializerErrorCode::decodingFailed);
  }
}

// Error text may end up in logs, so it has to give a reason without repeating bytes of the
// message, which can hold a password.
TEST(MessageSerializer, DecodingErrorNamesTheCaseAndAReasonButNoContents) {
  try {
    // The length 9 covers the six letters of "secret" and then C3 28 00. The framing is therefore
    // correct and UTF-8 validation alone rejects the field, with readable text at hand that the
    // error could have leaked.
    MessageSerializer::deserialize(fromHex("0A 09 73 65 63 72 65 74 C3 28 00"));
    FAIL() << "invalid UTF-8 decoded";
  } catch (const MessageSerializerError& error) {
    const std::string text = error.what();
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("decodingFailed: ", 0), 0u) << text;
    EXPECT_NE(text.find("UTF-8"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  try {
    // A length of 5 with one byte behind it breaks the framing, which has to be worded differently
    // from the UTF-8 failure above.
    MessageSerializer::deserialize(fromHex("0A 05 61"));
    FAIL() << "truncated input decoded";
  } catch (const MessageSerializerError& error) {
    EXPECT_NE(std::string(error.what()).find("malformed"), std::string::npos) << error.what();
  }
}

// Unknown groups are the one way to nest deeper than the schema does; the nesting limit holds.
TEST(MessageSerializer, NestingDeeperThanTheLimitFails) {
  // Writes all start tags before all end tags, so the groups are balanced at every depth and only
  // the nesting can make the decoder refuse them. Tag FB 07 is 123 + 7 * 128 = 1019, which is 127
  // * 8 + 3.
  auto nestedGroups = [](int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += fromHex("FB 07");  // start group, field 127
    for (int i = 0; i < depth; ++i) bytes += fromHex("FC 07");  // end group, field 127
    return bytes;
  };
  EXPECT_NO_THROW(MessageSerializer::deserialize(nestedGroups(20)));
  EXPECT_EQ(decodeFailureCode(nestedGroups(150)), MessageSerializerErrorCode::decodingFailed);
  // Far beyond the limit the decoder must still stop with an error and not recurse once per level
  // until the stack runs out.
  EXPECT_EQ(decodeFailureCode(nestedGroups(100000)), MessageSerializerErrorCode::decodingFailed);
}

TEST(MessageSerializer, EncodingSizeLimit) {
  // The check takes a plain size, so the limit can be tested without building a message of two
  // gigabytes. The largest accepted size is 2147483646, one below the largest 32-bit signed int.
  EXPECT_NO_THROW(MessageSerializer::checkEncodedSize(0));
  EXPECT_NO_THROW(MessageSerializer::checkEncodedSize(2'147'483'646));
  // The second value turns negative if narrowed to a 32-bit int, and 1 << 40 has only zeros in its
  // low 32 bits. A check that narrowed before comparing would let them pass.
  for (std::size_t tooLarge : {std::size_t{2'147'483'647}, std::size_t{2'147'483'648}, std::size_t{1} << 40}) {
    try {
      MessageSerializer::checkEncodedSize(tooLarge);
      ADD_FAILURE() << tooLarge << " accepted";
    } catch (const MessageSerializerError& error) {
      EXPECT_EQ(error.code(), MessageSerializerErrorCode::encodingFailed);
      EXPECT_EQ(std::string(error.what()).rfind("encodingFailed: ", 0), 0u);
    }
  }
}

// The envelope-level decoding rules of the one-of.
TEST(MessageSerializer, OneOfDecodingRules) {
  // Two login_request records merge, the second winning where both set a field.
  auto merged = MessageSerializer::deserialize(fromHex("52 06 0A 01 61 12 01 62 52 03 0A 01 63"));
  // The second record carries only a password, so device_name "b" can come only from the first.
  // Had the second replaced the first, the name would be empty.
  ASSERT_EQ(merged.message_case(), MessageEnvelope::kLoginRequest);
  EXPECT_EQ(merged.login_request().password(), "c");
  EXPECT_EQ(merged.login_request().device_name(), "b");

  // A different case later in the input replaces the earlier one.
  auto replaced = MessageSerializer::deserialize(fromHex("52 03 0A 01 61 5A 02 08 01"));
  EXPECT_EQ(replaced.message_case(), MessageEnvelope::kLoginResponse);
  EXPECT_FALSE(replaced.has_login_request());

  // A case number with another wire type selects nothing and is kept as an unknown record.
  auto wrongType = MessageSerializer::deserialize(fromHex("5A 02 08 01 50 01"));
  // 50 is field 10, the number of login_request, but as a varint. It must not clear the
  // login_response read before it.
  EXPECT_EQ(wrongType.message_case(), MessageEnvelope::kLoginResponse);
  EXPECT_EQ(toHex(MessageSerializer::serialize(wrongType)), "5A 02 08 01 50 01");

  // Records 30 and 35 leave the one-of unchanged and are written back after the known fields.
  auto gaps = MessageSerializer::deserialize(fromHex("F2 01 01 78 9A 02 00 10 01 C2 02 00"));
  // Tag C2 02 is 66 + 2 * 128 = 322, or field 40 with wire type 2. Its length of 0 still selects
  // the case.
  EXPECT_EQ(gaps.message_case(), MessageEnvelope::kGetChannelListRequest);
  EXPECT_EQ(toHex(MessageSerializer::serialize(gaps)), "10 01 C2 02 00 F2 01 01 78 9A 02 00");

  // An unnamed message_type survives as its number.
  auto seven = MessageSerializer::deserialize(fromHex("10 07"));
  EXPECT_EQ(static_cast<int>(seven.message_type()), 7);
  EXPECT_EQ(toHex(MessageSerializer::serialize(seven)), "10 07");

  // Header fields: the later record wins.
  auto twice = MessageSerializer::deserialize(fromHex("0A 01 61 0A 01 62"));
  EXPECT_EQ(twice.request_id(), "b");
}

// Re-encoding a decoded envelope gives the canonical form: known fields ascending, each once,
// defaults left out, unknown records last in arrival order.
TEST(MessageSerializer, ReencodingGivesTheCanonicalForm) {
  const std::string scrambled = fromHex(
      "C8 3E 05"           // unknown field 1001 (varint 5)
      " 2A 01 63"          // correlation_id "c"
      " 5A 02 08 01"       // login_response
      " 10 00"             // message_type 0 written explicitly
      " 0A 01 61"          // request_id "a"
      " D0 3E 06"          // unknown field 1002
      " 0A 01 62");        // request_id again
  const auto envelope = MessageSerializer::deserialize(scrambled);
  // The explicit 10 00 disappears because a field without presence does not remember that its
  // default was sent. Field 1001 arrived first and still ends up behind the declared fields.
  EXPECT_EQ(toHex(MessageSerializer::serialize(envelope)), "0A 01 62 2A 01 63 5A 02 08 01 C8 3E 05 D0 3E 06");
}

// The threads share one envelope and one expected string, which they only read. Failing decodes
// are mixed with good ones, so state left over from an error would show up as a mismatch in a
// neighbouring call.
TEST(MessageSerializer, ConcurrentUseSharesNoState) {
  MessageEnvelope envelope;
  envelope.mutable_video_frame_data()->set_nal_unit_data(std::string(4096, 'x'));
  const std::string expected = MessageSerializer::serialize(envelope);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (MessageSerializer::serialize(envelope) != expected) ++mismatches;
        if (MessageSerializer::deserialize(expected).video_frame_data().nal_unit_data().size() != 4096) ++mismatches;
        // Only the expected error type is caught. Any other exception would leave the thread
        // function and end the process through std::terminate.
        try {
          MessageSerializer::deserialize(fromHex("0A 02 C3 28"));
          ++mismatches;
        } catch (const MessageSerializerError&) {
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the counter
  // is read and the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(MessageText, ShowsTheTypeNameAndNeverFieldContents) {
  ThumbnailRequest request;
  request.set_path("/Films/secret.mkv");
  // Exact equality is what proves that the path is absent: any field content added to the text
  // would make the strings differ.
  EXPECT_EQ(marquelle::textualForm(request), "Marquelle_Server.ThumbnailRequest");
  EXPECT_EQ(fmt::format("Handling thumbnail request = {}", request),
            "Handling thumbnail request = Marquelle_Server.ThumbnailRequest");

  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("hunter2");
  EXPECT_EQ(fmt::format("{}", envelope), "Marquelle_Server.MessageEnvelope");
  // A nested message formatted by itself must hide its fields just as the enclosing envelope does.
  EXPECT_EQ(fmt::format("{}", envelope.login_request()), "Marquelle_Server.LoginRequest");
  EXPECT_EQ(fmt::format("{}", GetChannelListRequest()), "Marquelle_Server.GetChannelListRequest");
}

}  // namespace
