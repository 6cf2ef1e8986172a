// Byte-for-byte encodings that clients depend on: each message is encoded and compared with the
// expected bytes, then those bytes are decoded, compared with the original and encoded again.

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Hex.h"
#include "marquelle.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using marquelle::testing::fromHex;
using marquelle::testing::toHex;

// Calls protobuf directly rather than through MessageSerializer, so these tests pin the schema's
// own encoding: field numbers, types and presence.
std::string encode(const Message& message) { return message.SerializeAsString(); }

// One row of the table. build returns a fresh message on each call through the common base class,
// which lets one loop handle all types. expectedHex must match the output of toHex exactly:
// upper-case pairs with single spaces between them, and an empty string for no bytes.
struct Vector {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  std::string expectedHex;
};

// The bytes of "abc" as hex text, for splicing into expected strings. The length byte written
// before it is therefore 03.
const std::string kAbc = "61 62 63";
// Plain text, unlike kAbc, so the row that uses it passes it through toHex. It has 36 characters,
// which gives the length byte 24 in hex.
const std::string kSessionId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Each row builds its own message, so rows can be added or moved freely. To read the hex, split a
// tag into field number times 8 plus wire type: 0 is a varint, 1 is eight bytes, 2 is a length
// followed by that many bytes. Changing an expected string means changing what existing clients
// have to read.
std::vector<Vector> vectors() {
  std::vector<Vector> v;
  v.push_back({"default LoginResponse", [] { return std::make_unique<LoginResponse>(); }, ""});
  v.push_back({"LoginResponse success", [] {
                 auto m = std::make_unique<LoginResponse>();
                 m->set_success(true);
                 return m;
               },
               "08 01"});
  // A varint holds seven bits per byte, lowest first, with the high bit set on all but the last.
  // 18080 = 32 + 13 * 128 + 1 * 16384, which gives A0 8D 01.
  v.push_back({"LoginResponse wss_port 18080", [] {
                 auto m = std::make_unique<LoginResponse>();
                 m->set_wss_port(18080);
                 return m;
               },
               "20 A0 8D 01"});
  // A plain string field has no presence, so assigning "" equals leaving it unset. Only field 3
  // appears.
  v.push_back({"LoginRequest empty password not written", [] {
                 auto m = std::make_unique<LoginRequest>();
                 m->set_password("");
                 m->set_device_identifier("abc");
                 return m;
               },
               "1A 03 " + kAbc});
  // A negative int32 is sign-extended to 64 bits before encoding. Those 64 bits need ten groups of
  // seven: nine full ones and a last one holding a single bit.
  v.push_back({"StartPlaybackRequest subtitle -1 is a ten-byte varint", [] {
                 auto m = std::make_unique<StartPlaybackRequest>();
                 m->set_subtitle_track_index(-1);
                 return m;
               },
               "28 FF FF FF FF FF FF FF FF FF 01"});
  // Message fields do have presence. Calling mutable_client_capabilities is enough to set the
  // field, and it is written with length 0.
  v.push_back({"StartPlaybackRequest empty client_capabilities is written", [] {
                 auto m = std::make_unique<StartPlaybackRequest>();
                 m->mutable_client_capabilities();
                 return m;
               },
               "42 00"});
  // Each list is one record of tag, byte count and values. The values stay in the order they were
  // added, here 2 before 1, so a list can express a preference.
  v.push_back({"ClientCapabilities packed lists", [] {
                 auto m = std::make_unique<ClientCapabilities>();
                 m->add_supported_video_codecs(VIDEO_CODEC_HEVC);
                 m->add_supported_video_codecs(VIDEO_CODEC_H264);
                 m->add_supported_audio_codecs(AUDIO_CODEC_PCM);
                 m->add_supported_audio_codecs(AUDIO_CODEC_AAC);
                 return m;
               },
               "0A 02 02 01 12 02 05 01"});
  // The nested message takes 8 bytes and sits between tags 38 and 48, although it was filled after
  // both scalar fields were set.
  v.push_back({"ClientCapabilities between fields 7 and 9", [] {
                 auto m = std::make_unique<StartPlaybackRequest>();
                 m->set_output_width(1);
                 m->set_target_bitrate(1);
                 auto* caps = m->mutable_client_capabilities();
                 caps->add_supported_video_codecs(VIDEO_CODEC_HEVC);
                 caps->add_supported_video_codecs(VIDEO_CODEC_H264);
                 caps->add_supported_audio_codecs(AUDIO_CODEC_PCM);
                 caps->add_supported_audio_codecs(AUDIO_CODEC_AAC);
                 return m;
               },
               "38 01 42 08 0A 02 02 01 12 02 05 01 48 01"});
  // H264 is number 2 in this enumeration but number 1 among the video codecs above, so the two
  // must not be cast into each other.
  v.push_back({"codec preference H264 with HLS", [] {
                 auto m = std::make_unique<StartPlaybackRequest>();
                 m->set_codec_preference(CODEC_PREFERENCE_H264);
                 m->set_prefer_hls(true);
                 return m;
               },
               "30 02 60 01"});
  v.push_back({"codec preference UNSPECIFIED not written", [] {
                 auto m = std::make_unique<StartPlaybackRequest>();
                 m->set_codec_preference(CODEC_PREFERENCE_UNSPECIFIED);
                 return m;
               },
               ""});
  // Doubles are stored as eight bytes, lowest first: 5.0 is 4014000000000000 in hex and ends in 14
  // 40. The unset index and start leave nothing, so the record begins at field 3.
  v.push_back({"ChapterInfo index 0, start 0", [] {
                 auto m = std::make_unique<ChapterInfo>();
                 m->set_duration_seconds(5.0);
                 m->set_title("Chapter 1");
                 return m;
               },
               "19 00 00 00 00 00 00 14 40 22 09 43 68 61 70 74 65 72 20 31"});
  // The 32 bits fill four groups of seven and leave four bits for the fifth byte, 0F. An unsigned
  // field is not sign-extended, so it does not grow to ten bytes as the -1 above does.
  v.push_back({"ChapterInfo index is a five-byte uint32 varint", [] {
                 auto m = std::make_unique<ChapterInfo>();
                 m->set_index(4294967295u);
                 return m;
               },
               "08 FF FF FF FF 0F"});
  // Tag 3A is field 7. The fields between the path and the error are at their defaults and leave
  // no placeholder.
  v.push_back({"FileMetadataResponse with an error", [] {
                 auto m = std::make_unique<FileMetadataResponse>();
                 m->set_path("abc");
                 m->set_error_message("abc");
                 return m;
               },
               "0A 03 " + kAbc + " 3A 03 " + kAbc});
  // The data is opaque to the encoder: zero bytes inside it do not end it, and the length 0E
  // counts all 14. The timestamp and sequence number are both 0 here and produce no bytes, so a
  // reader must take their absence as zero.
  v.push_back({"first VideoFrameData of a session", [] {
                 auto m = std::make_unique<VideoFrameData>();
                 m->set_nal_unit_data(fromHex("00 00 00 02 09 F0 00 00 00 04 65 88 84 21"));
                 m->set_frame_type(FRAME_TYPE_KEYFRAME);
                 m->set_presentation_timestamp(0.0);
                 m->set_sequence_number(0);
                 return m;
               },
               "0A 0E 00 00 00 02 09 F0 00 00 00 04 65 88 84 21 10 01"});
  // The lambda can use kSessionId without a capture because the constant lives at namespace scope.
  v.push_back({"natural StreamEndOfStream", [] {
                 auto m = std::make_unique<StreamEndOfStream>();
                 m->set_session_id(kSessionId);
                 m->set_end_reason(STREAM_END_REASON_NATURAL);
                 return m;
               },
               "0A 24 " + toHex(kSessionId) + " 20 01"});
  // A position of 0 is not written, so from the bytes alone a client cannot tell it from a
  // position that was not set.
  v.push_back({"SeekResponse writes session_id and error_message only", [] {
                 auto m = std::make_unique<SeekResponse>();
                 m->set_session_id("abc");
                 m->set_actual_position_seconds(0);
                 m->set_error_message("abc");
                 return m;
               },
               "0A 03 " + kAbc + " 1A 03 " + kAbc});
  // Zero and unset look the same on the wire, so the receiver sees search_fields as 0 for a client
  // that leaves the field out.
  v.push_back({"LibrarySearchRequest search_fields 0", [] {
                 auto m = std::make_unique<LibrarySearchRequest>();
                 m->set_query("abc");
                 return m;
               },
               "0A 03 " + kAbc});
  v.push_back({"LibrarySearchRequest search_fields 5", [] {
                 auto m = std::make_unique<LibrarySearchRequest>();
                 m->set_query("abc");
                 m->set_search_fields(5);
                 return m;
               },
               "0A 03 " + kAbc + " 10 05"});
  v.push_back({"LibraryMovieResult", [] {
                 auto m = std::make_unique<LibraryMovieResult>();
                 m->set_id(7);
                 m->set_title("abc");
                 return m;
               },
               "08 07 12 03 " + kAbc});
  // Lengths nest: the inner record 0A 03 61 62 63 is five bytes long, which is the 05 after the
  // outer tag.
  v.push_back({"LibrarySearchResponse with one genre", [] {
                 auto m = std::make_unique<LibrarySearchResponse>();
                 m->add_genres()->set_name("abc");
                 return m;
               },
               "1A 05 0A 03 " + kAbc});
  // error_message is field 5 and artists_music field 6, so the error comes first even though it is
  // set last.
  v.push_back({"LibrarySearchResponse error before artists", [] {
                 auto m = std::make_unique<LibrarySearchResponse>();
                 m->add_artists_music()->set_id(1);
                 m->set_error_message("abc");
                 return m;
               },
               "2A 03 " + kAbc + " 32 02 08 01"});
  v.push_back({"GetChannelListRequest has no fields", [] { return std::make_unique<GetChannelListRequest>(); }, ""});
  // Negative zero compares equal to zero but has its sign bit set, and the encoder looks at the
  // bits. The sign sits in the last byte, 80. The two integer zeros are left out as usual.
  v.push_back({"ChannelProgramItem -0.0 start_time is written", [] {
                 auto m = std::make_unique<ChannelProgramItem>();
                 m->set_start_time(-0.0);
                 m->set_rotten_tomatoes_score(0);
                 m->set_album_id(0);
                 return m;
               },
               "29 00 00 00 00 00 00 00 80"});
  v.push_back({"CastMember without photo", [] {
                 auto m = std::make_unique<CastMember>();
                 m->set_name("abc");
                 m->set_character("abc");
                 return m;
               },
               "0A 03 " + kAbc + " 1A 03 " + kAbc});
  v.push_back({"GetGenreMediaRequest ALL not written", [] {
                 auto m = std::make_unique<GetGenreMediaRequest>();
                 m->set_media_type(ALL);
                 return m;
               },
               ""});
  // The setter takes the enumeration type, hence the cast. The number is written as it is, so a
  // value unknown to this build is not turned into a default.
  v.push_back({"GetGenreMediaRequest unnamed media_type 7", [] {
                 auto m = std::make_unique<GetGenreMediaRequest>();
                 m->set_media_type(static_cast<GenreMediaType>(7));
                 return m;
               },
               "10 07"});
  v.push_back({"GetAlbumDetailRequest album 0", [] { return std::make_unique<GetAlbumDetailRequest>(); }, ""});
  v.push_back({"GetLibraryStatsResponse of an empty library", [] { return std::make_unique<GetLibraryStatsResponse>(); }, ""});
  // Each element of a repeated message field gets its own tag and length; packing applies only to
  // numbers. The season number is 0 and absent.
  v.push_back({"ShowSeasonGroup of season 0", [] {
                 auto m = std::make_unique<ShowSeasonGroup>();
                 m->add_episodes()->set_id(1);
                 m->add_episodes()->set_id(2);
                 return m;
               },
               "12 02 08 01 12 02 08 02"});
  // Defaults are dropped inside an element, but the element itself is kept as 0A 00. Dropping it
  // would shorten the list and shift the lines after it.
  v.push_back({"SyncedLyricLine at 0 with empty text stays an element", [] {
                 auto m = std::make_unique<LyricsResponse>();
                 m->add_synced_lines();
                 return m;
               },
               "0A 00"});
  v.push_back({"LyricsResponse synced flag without lines", [] {
                 auto m = std::make_unique<LyricsResponse>();
                 m->set_has_synced(true);
                 m->set_plain_lyrics("abc");
                 return m;
               },
               "12 03 " + kAbc + " 18 01"});
  // Only zero is left out, not every value without meaning. -1.0 is BFF0000000000000 in hex,
  // stored lowest byte first.
  v.push_back({"LyricsRequest negative duration is written", [] {
                 auto m = std::make_unique<LyricsRequest>();
                 m->set_duration_seconds(-1.0);
                 return m;
               },
               "29 00 00 00 00 00 00 F0 BF"});
  // The two bytes are what separates an entry that holds only defaults from a response that has no
  // entry.
  v.push_back({"GetPlayHistoryItemResponse with an all-default entry", [] {
                 auto m = std::make_unique<GetPlayHistoryItemResponse>();
                 m->mutable_entry();
                 return m;
               },
               "0A 00"});
  v.push_back({"GetPlayHistoryRequest for every kind", [] { return std::make_unique<GetPlayHistoryRequest>(); }, ""});
  v.push_back({"AddPlayHistoryRequest unnamed media_type 7", [] {
                 auto m = std::make_unique<AddPlayHistoryRequest>();
                 m->set_media_type(static_cast<PlayHistoryMediaType>(7));
                 return m;
               },
               "10 07"});
  // Covers the point where tags grow to two bytes. Field 15 is still the single byte 78, while
  // field 16 gives 16 * 8 = 128 and is written as 80 01. The year shows a two-byte value: CF 0F is
  // 79 + 15 * 128 = 1999.
  v.push_back({"PlayHistoryItem with all 19 fields, ascending", [] {
                 auto m = std::make_unique<PlayHistoryItem>();
                 // Set in reverse to show that the encoding order does not follow assignment.
                 m->set_song_title("s");
                 m->set_album_title("a");
                 m->set_artist_name("r");
                 m->set_episode_number(16);
                 m->set_season_number(15);
                 m->set_show_title("t");
                 m->set_year(1999);
                 m->set_title("x");
                 m->set_song_id(11);
                 m->set_album_id(10);
                 m->set_artist_id(9);
                 m->set_episode_id(8);
                 m->set_show_id(7);
                 m->set_movie_id(6);
                 m->set_played_at_unix(5);
                 m->set_offset_seconds(1.0);
                 m->set_media_type(PLAY_HISTORY_MEDIA_TYPE_MUSIC);
                 m->set_file_path("f");
                 m->set_id(1);
                 return m;
               },
               "08 01 12 01 66 18 03 21 00 00 00 00 00 00 F0 3F 28 05 30 06 38 07 40 08 48 09 50 0A 58 0B "
               "62 01 78 68 CF 0F 72 01 74 78 0F 80 01 10 8A 01 01 72 92 01 01 61 9A 01 01 73"});
  // Both pairs are present but empty, giving 1A 00 and 22 00, while the two counters set to 0
  // leave no trace.
  v.push_back({"round response with all-default pair", [] {
                 auto m = std::make_unique<RecommendationSessionResponse>();
                 m->mutable_pair_a();
                 m->mutable_pair_b();
                 m->set_rounds_completed(0);
                 m->set_estimated_total_rounds(0);
                 return m;
               },
               "1A 00 22 00"});
  // The length 18 in hex is 24, three doubles of eight bytes. The 0 in the middle is written out,
  // because inside a list a default value still takes its place.
  v.push_back({"BatchThumbnailRequest offsets packed", [] {
                 auto m = std::make_unique<BatchThumbnailRequest>();
                 m->add_offset_seconds(1.5);
                 m->add_offset_seconds(0);
                 m->add_offset_seconds(42);
                 return m;
               },
               "12 18 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 45 40"});
  // An empty list writes neither a tag nor a zero length, so it cannot be told from a list that
  // was not set.
  v.push_back({"BatchThumbnailRequest without offsets", [] {
                 auto m = std::make_unique<BatchThumbnailRequest>();
                 m->set_path("abc");
                 return m;
               },
               "0A 03 " + kAbc});
  v.push_back({"ThumbnailResponse with all-default photo metadata", [] {
                 auto m = std::make_unique<ThumbnailResponse>();
                 m->mutable_photo_metadata();
                 return m;
               },
               "3A 00"});
  // The case is chosen by the presence of its record. Without the C2 02 00 this request would be
  // an empty envelope that decodes with no case set.
  v.push_back({"envelope with GetChannelListRequest writes the case with length 0", [] {
                 auto m = std::make_unique<MessageEnvelope>();
                 m->mutable_get_channel_list_request();
                 return m;
               },
               "C2 02 00"});
  v.push_back({"envelope with only payload", [] {
                 auto m = std::make_unique<MessageEnvelope>();
                 m->set_payload("abc");
                 return m;
               },
               "22 03 " + kAbc});
  // Assigned from the last field to the first. The headers have numbers 1 to 5 and login_response
  // is 11, so a reader meets the headers before the case.
  v.push_back({"envelope headers before the case", [] {
                 auto m = std::make_unique<MessageEnvelope>();
                 m->mutable_login_response()->set_success(true);
                 m->set_correlation_id("abc");
                 m->set_is_eof(true);
                 m->set_message_type(MESSAGE_TYPE_CONTROL_RESPONSE);
                 m->set_request_id("abc");
                 return m;
               },
               "0A 03 " + kAbc + " 10 02 18 01 2A 03 " + kAbc + " 5A 02 08 01"});
  // The tag is 34 + 5 * 128 = 674, or field 84 with wire type 2. The 05 that follows is the length
  // of the notification.
  v.push_back({"envelope with server_update_notification", [] {
                 auto m = std::make_unique<MessageEnvelope>();
                 m->mutable_server_update_notification()->set_title("abc");
                 return m;
               },
               "A2 05 05 0A 03 " + kAbc});
  return v;
}

TEST(WireVectors, EncodeAndDecodeByteForByte) {
  for (const auto& vector : vectors()) {
    // Adds the row's name to any failure below, since the loop shares its checks among all rows.
    SCOPED_TRACE(vector.what);
    const auto original = vector.build();
    const std::string bytes = encode(*original);
    EXPECT_EQ(toHex(bytes), vector.expectedHex);

    // The static type is only Message, so New is used to create an empty message of the same
    // concrete type. The caller owns it, hence the unique_ptr.
    std::unique_ptr<Message> decoded(original->New());
    // Decodes the expected bytes, not the ones just produced, so decoding is tested on its own
    // even if encoding went wrong. As an assertion it ends the loop, because a failed parse would
    // make the next checks meaningless.
    ASSERT_TRUE(decoded->ParseFromString(fromHex(vector.expectedHex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*original, *decoded));
    // Encoding once more also catches differences that a comparison by value can miss, such as the
    // sign of a zero.
    EXPECT_EQ(toHex(encode(*decoded)), vector.expectedHex);
  }
}

// Covers a length that needs two bytes: 8192 is 64 * 128, so its low group is 0 and it is written
// as 80 40. The sample count 1024 is 8 * 128, written as 80 08.
TEST(WireVectors, AudioSamplesOfTheFirstMessage) {
  AudioSampleData audio;
  audio.set_audio_data(std::string(8192, '\x01'));
  audio.set_sample_count(1024);
  const std::string bytes = encode(audio);
  // 0A 80 40 <8192 bytes> 20 80 08: neither timestamp nor sequence number of the first message.
  ASSERT_EQ(bytes.size(), 3u + 8192u + 3u);
  EXPECT_EQ(toHex(bytes.substr(0, 3)), "0A 80 40");
  // The size assertion above keeps this offset in range; substr throws when it starts past the
  // end.
  EXPECT_EQ(toHex(bytes.substr(3 + 8192)), "20 80 08");
}

// vps_nal is assigned first but has number 12, so it comes out last, behind the duration. The
// larger values are varints of several bytes: 1920 is 80 0F, 1080 is B8 08 and 48000 is 80 F7 02.
TEST(WireVectors, StreamInitializationWritesFieldsInNumberOrder) {
  StreamInitialization hevc;
  hevc.set_vps_nal(fromHex("40 01"));
  hevc.set_duration_seconds(10);
  hevc.set_bits_per_sample(32);
  hevc.set_channel_count(2);
  hevc.set_sample_rate(48000);
  hevc.set_selected_audio_codec(AUDIO_CODEC_PCM);
  hevc.set_height(1080);
  hevc.set_width(1920);
  hevc.set_pps_nal(fromHex("44 01"));
  hevc.set_sps_nal(fromHex("42 01"));
  hevc.set_selected_video_codec(VIDEO_CODEC_HEVC);
  EXPECT_EQ(toHex(encode(hevc)),
            "08 02 12 02 42 01 1A 02 44 01 20 80 0F 28 B8 08 30 05 38 80 F7 02 40 02 48 20 "
            "51 00 00 00 00 00 00 24 40 62 02 40 01");

  // Without video the codec, the size and the parameter sets are all absent, so the message begins
  // at field 6. A reader sees a width and height of 0.
  StreamInitialization audioOnly;
  audioOnly.set_selected_audio_codec(AUDIO_CODEC_PCM);
  audioOnly.set_sample_rate(44100);
  audioOnly.set_channel_count(2);
  audioOnly.set_bits_per_sample(32);
  EXPECT_EQ(toHex(encode(audioOnly)), "30 05 38 C4 D8 02 40 02 48 20");
}

// Doubles: +0.0 is left out, -0.0 and NaN are written and read back as such.
TEST(WireVectors, DoublesKeepTheirBitPattern) {
  SubtitleData subtitle;
  // Assigning the default explicitly must give the same bytes as not touching the field.
  subtitle.set_presentation_timestamp(+0.0);
  EXPECT_EQ(encode(subtitle), "");

  subtitle.set_presentation_timestamp(-0.0);
  SubtitleData back;
  ASSERT_TRUE(back.ParseFromString(encode(subtitle)));
  // The sign has to be read with signbit, since -0.0 == 0.0 holds, as the next check shows.
  EXPECT_TRUE(std::signbit(back.presentation_timestamp()));
  EXPECT_EQ(back.presentation_timestamp(), 0.0);

  subtitle.set_presentation_timestamp(std::numeric_limits<double>::quiet_NaN());
  const std::string nanBytes = encode(subtitle);
  // One tag byte and eight bytes of value.
  EXPECT_EQ(nanBytes.size(), 9u);
  // ParseFromString clears the message first, so the -0.0 from the previous step cannot survive in
  // back.
  ASSERT_TRUE(back.ParseFromString(nanBytes));
  // NaN is unequal to itself, so an equality check would fail even after a correct round trip.
  EXPECT_TRUE(std::isnan(back.presentation_timestamp()));
}

// A set message field with all defaults differs from an unset one, in bytes and in equality.
TEST(WireVectors, MessageFieldPresenceSurvivesARoundTrip) {
  StartPlaybackRequest withEmpty;
  withEmpty.mutable_client_capabilities();
  StartPlaybackRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(encode(withEmpty)));
  EXPECT_TRUE(decoded.has_client_capabilities());
  EXPECT_FALSE(MessageDifferencer::Equals(decoded, StartPlaybackRequest()));

  // Reading an unset field gives defaults without setting it.
  StartPlaybackRequest unset;
  // The const getter returns a default instance and leaves the message alone. Calling
  // mutable_client_capabilities merely to look would set the field and add 42 00 to the encoding.
  EXPECT_EQ(unset.client_capabilities().supported_video_codecs_size(), 0);
  EXPECT_FALSE(unset.has_client_capabilities());

  GetPlayHistoryItemResponse found;
  found.mutable_entry();
  GetPlayHistoryItemResponse notFound;
  // The difference a client relies on to tell an entry with default values from no entry at all.
  EXPECT_FALSE(MessageDifferencer::Equals(found, notFound));
}

// Tag 12 introduces one record with all values, while tag 11 is repeated before each double. Both
// name field 2, and a protobuf parser accepts either form for a list of numbers.
TEST(WireVectors, PackedAndUnpackedFormsDecodeToTheSameList) {
  BatchThumbnailRequest packed;
  ASSERT_TRUE(packed.ParseFromString(
      fromHex("12 18 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 45 40")));
  BatchThumbnailRequest unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(
      fromHex("11 00 00 00 00 00 00 F8 3F 11 00 00 00 00 00 00 00 00 11 00 00 00 00 00 00 45 40")));
  EXPECT_TRUE(MessageDifferencer::Equals(packed, unpacked));
  ASSERT_EQ(unpacked.offset_seconds_size(), 3);
  EXPECT_EQ(unpacked.offset_seconds(2), 42.0);

  ClientCapabilities caps;
  ASSERT_TRUE(caps.ParseFromString(fromHex("08 02 08 01")));  // unpacked enum list
  // The input form is not remembered: two separate records come back as one packed record.
  EXPECT_EQ(toHex(encode(caps)), "0A 02 02 01");
}

// Unnamed enumeration numbers are kept, also in place within a packed list.
TEST(WireVectors, UnnamedEnumerationNumbersRoundTrip) {
  ClientCapabilities caps;
  // Video codecs 1, 9, 2 and audio codec 99. Number 9 has to stay in the middle; moving it to the
  // unknown records would change the list's length and order.
  ASSERT_TRUE(caps.ParseFromString(fromHex("0A 03 01 09 02 12 01 63")));
  ASSERT_EQ(caps.supported_video_codecs_size(), 3);
  EXPECT_EQ(caps.supported_video_codecs(1), 9);
  EXPECT_EQ(caps.supported_audio_codecs(0), 99);
  EXPECT_EQ(toHex(encode(caps)), "0A 03 01 09 02 12 01 63");

  ClientCapabilities same;
  ASSERT_TRUE(same.ParseFromString(encode(caps)));
  EXPECT_TRUE(MessageDifferencer::Equals(caps, same));

  RecommendationSessionRequest request;
  // An enumeration is encoded like an int32, so -1 takes ten bytes here too.
  ASSERT_TRUE(request.ParseFromString(fromHex("08 07 10 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(request.media_type(), 7);
  EXPECT_EQ(request.discovery_mode(), -1);
  EXPECT_EQ(toHex(encode(request)), "08 07 10 FF FF FF FF FF FF FF FF FF 01");
}

// Unknown records survive, move behind the declared fields, and make messages unequal.
TEST(WireVectors, UnknownFieldsRoundTripAfterTheDeclaredFields) {
  // Keeping unknown records lets a message from a peer with a newer schema be read and passed on
  // without losing fields.
  LoginRequest request;
  // field 9 (string "abc") arrives before field 3.
  ASSERT_TRUE(request.ParseFromString(fromHex("4A 03 61 62 63 1A 01 64")));
  EXPECT_EQ(request.device_identifier(), "d");
  EXPECT_EQ(toHex(encode(request)), "1A 01 64 4A 03 61 62 63");

  LoginRequest plain;
  plain.set_device_identifier("d");
  // The declared fields are equal in both messages, so only the unknown record can make the
  // comparison fail.
  EXPECT_FALSE(MessageDifferencer::Equals(request, plain));

  // A declared number with the wrong wire type is kept as an unknown record too.
  LoginResponse response;
  // Tag 22 is field 4 as a length-delimited record, while wss_port is a varint. The port keeps its
  // default and the field after it is still read.
  ASSERT_TRUE(response.ParseFromString(fromHex("22 01 78 08 01")));
  EXPECT_EQ(response.wss_port(), 0u);
  EXPECT_TRUE(response.success());
  EXPECT_EQ(toHex(encode(response)), "08 01 22 01 78");

  // Nested messages keep their own unknown records inside themselves.
  MessageEnvelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(fromHex("52 05 4A 03 61 62 63")));
  ASSERT_TRUE(envelope.has_login_request());
  // The record stays within the 5 bytes of the login request. Lifting it to the envelope would
  // turn it into a field 9 of another message.
  EXPECT_EQ(toHex(encode(envelope)), "52 05 4A 03 61 62 63");
}

TEST(WireVectors, RepeatedSingularFieldsMergeByTheProtocolRules) {
  LoginResponse response;
  // For a scalar the last record wins, so 2 replaces 1.
  ASSERT_TRUE(response.ParseFromString(fromHex("20 01 20 02")));
  EXPECT_EQ(response.wss_port(), 2u);

  // The same nested message field twice merges field by field.
  StartPlaybackRequest request;
  // The first record adds a video codec and the second an audio codec. Had the second replaced the
  // first, the video list would be empty.
  ASSERT_TRUE(request.ParseFromString(fromHex("42 02 08 01 42 02 10 05")));
  EXPECT_EQ(request.client_capabilities().supported_video_codecs_size(), 1);
  EXPECT_EQ(request.client_capabilities().supported_audio_codecs_size(), 1);

  GetChannelCurrentResponse outOfOrder;
  ASSERT_TRUE(outOfOrder.ParseFromString(fromHex("52 01 61 4A 01 62")));
  // Both fields are declared, so they are sorted by number, 9 before 10, whatever the order of
  // arrival.
  EXPECT_EQ(toHex(encode(outOfOrder)), "4A 01 62 52 01 61");
}

// Response types that share their fields decode from one another's bytes.
TEST(WireVectors, TypesWithTheSameFieldsShareTheirEncoding) {
  // The wire format carries no type name, so only field numbers and types matter. This holds as
  // long as success and error_message keep the same numbers in all three types.
  AddPlayHistoryResponse added;
  added.set_success(true);
  added.set_error_message("abc");
  DeletePlayHistoryResponse deleted;
  ASSERT_TRUE(deleted.ParseFromString(encode(added)));
  EXPECT_TRUE(deleted.success());
  EXPECT_EQ(deleted.error_message(), "abc");
  UpdatePlaybackOffsetResponse updated;
  ASSERT_TRUE(updated.ParseFromString(encode(added)));
  // Comparing bytes shows that nothing ended up among the unknown records under another number or
  // was lost.
  EXPECT_EQ(encode(updated), encode(added));
}

}  // namespace
