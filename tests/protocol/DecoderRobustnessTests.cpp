// Random and mutated inputs for the decoder: whatever arrives, deserialize either returns an
// envelope that encodes again or throws decodingFailed. It never crashes or throws anything else.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "marquelle.pb.h"
#include "protocol/MessageSerializer.h"

namespace {

using marquelle::MessageSerializer;
using marquelle::MessageSerializerError;
using marquelle::MessageSerializerErrorCode;

// Returns true when the bytes decoded.
bool decodeOrFail(const std::string& bytes) {
  try {
    const MessageEnvelope envelope = MessageSerializer::deserialize(bytes);
    // What decoded must encode and decode again to the same bytes.
    const std::string again = MessageSerializer::serialize(envelope);
    EXPECT_EQ(MessageSerializer::serialize(MessageSerializer::deserialize(again)), again);
    return true;
  } catch (const MessageSerializerError& error) {
    EXPECT_EQ(error.code(), MessageSerializerErrorCode::decodingFailed);
    return false;
  }
}

MessageEnvelope richEnvelope() {
  MessageEnvelope envelope;
  envelope.set_request_id("R-1");
  envelope.set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
  envelope.set_correlation_id("C-1");
  auto* show = envelope.mutable_get_show_detail_response();
  show->set_title("Show");
  show->add_genres("Drama");
  for (int s = 0; s < 3; ++s) {
    auto* season = show->add_seasons();
    season->set_season_number(s);
    for (int e = 1; e < 4; ++e) {
      auto* episode = season->add_episodes();
      episode->set_id(s * 10 + e);
      episode->set_episode_number(e);
      episode->set_title("Episode");
    }
  }
  show->add_cast_members()->set_name("Actor");
  return envelope;
}

TEST(DecoderRobustness, RandomBytes) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : bytes) c = static_cast<char>(byte(random));
    if (decodeOrFail(bytes)) ++decoded;
  }
  // Both outcomes occur: the loop exercises the success and the failure paths.
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, 20000);
}

// Mutations of a valid deep envelope reach further into the nested decoders than random bytes.
TEST(DecoderRobustness, MutatedValidEnvelopes) {
  const std::string valid = MessageSerializer::serialize(richEnvelope());
  ASSERT_TRUE(decodeOrFail(valid));
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> position(0, valid.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> edits(1, 4);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes = valid;
    for (int e = edits(random); e > 0; --e) bytes[position(random)] = static_cast<char>(byte(random));
    decodeOrFail(bytes);
  }
  // Every truncation of a valid encoding is handled too.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) decodeOrFail(valid.substr(0, cut));
}

}  // namespace
