// Checks the compiled schema against the protocol's tables: the envelope's one-of, the header
// fields, the enumerations and the few fields whose number or type is easy to get wrong.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

#include "marquelle.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// Compares the descriptors that protobuf's generated code carries at run time with tables written
// out by hand, so a schema edit that renumbers, renames or retypes something listed here fails a
// test instead of silently changing the wire format. The tests start from the envelope's
// descriptor and reach the rest through its file or through the generated pool, looking messages
// up by bare name, which works because the schema has no package. The envelope table is shared by
// the first two tests, which take its size as the expected number of one-of members; the other
// tables are local to their test. ASSERT guards pointers and sizes that later lines rely on and
// ends the test, while EXPECT records a mismatch and carries on.
struct CaseRow {
  int number;
  const char* caseName;
  // Compared with the descriptor's full name, which would include a package or an enclosing
  // message, so the bare name matches only a top-level type in a schema without a package.
  const char* typeName;
};

// Every case of the envelope's one-of, as clients know it.
const std::vector<CaseRow> kEnvelopeCases = {
    {10, "login_request", "LoginRequest"},
    {11, "login_response", "LoginResponse"},
    {12, "list_directory_request", "ListDirectoryRequest"},
    {13, "list_directory_response", "ListDirectoryResponse"},
    {14, "file_metadata_request", "FileMetadataRequest"},
    {15, "file_metadata_response", "FileMetadataResponse"},
    {16, "thumbnail_request", "ThumbnailRequest"},
    {17, "thumbnail_response", "ThumbnailResponse"},
    {20, "start_playback_request", "StartPlaybackRequest"},
    {21, "start_playback_response", "StartPlaybackResponse"},
    {22, "pause_playback_request", "PausePlaybackRequest"},
    {23, "pause_playback_response", "PausePlaybackResponse"},
    {24, "resume_playback_request", "ResumePlaybackRequest"},
    {25, "resume_playback_response", "ResumePlaybackResponse"},
    {26, "stop_playback_request", "StopPlaybackRequest"},
    {27, "stop_playback_response", "StopPlaybackResponse"},
    {28, "seek_request", "SeekRequest"},
    {29, "seek_response", "SeekResponse"},
    {31, "stream_error", "StreamError"},
    {32, "stream_initialization", "StreamInitialization"},
    {33, "video_frame_data", "VideoFrameData"},
    {34, "audio_sample_data", "AudioSampleData"},
    {36, "stream_end_of_stream", "StreamEndOfStream"},
    {37, "subtitle_data", "SubtitleData"},
    {40, "get_channel_list_request", "GetChannelListRequest"},
    {41, "get_channel_list_response", "GetChannelListResponse"},
    {42, "get_channel_program_request", "GetChannelProgramRequest"},
    {43, "get_channel_program_response", "GetChannelProgramResponse"},
    {44, "get_channel_current_request", "GetChannelCurrentRequest"},
    {45, "get_channel_current_response", "GetChannelCurrentResponse"},
    {46, "get_channel_thumbnail_request", "GetChannelThumbnailRequest"},
    {47, "get_channel_thumbnail_response", "GetChannelThumbnailResponse"},
    {50, "library_search_request", "LibrarySearchRequest"},
    {51, "library_search_response", "LibrarySearchResponse"},
    {52, "get_movie_detail_request", "GetMovieDetailRequest"},
    {53, "get_movie_detail_response", "GetMovieDetailResponse"},
    {54, "get_show_detail_request", "GetShowDetailRequest"},
    {55, "get_show_detail_response", "GetShowDetailResponse"},
    {56, "get_episode_detail_request", "GetEpisodeDetailRequest"},
    {57, "get_episode_detail_response", "GetEpisodeDetailResponse"},
    {58, "get_genre_media_request", "GetGenreMediaRequest"},
    {59, "get_genre_media_response", "GetGenreMediaResponse"},
    {60, "get_actor_media_request", "GetActorMediaRequest"},
    {61, "get_actor_media_response", "GetActorMediaResponse"},
    {62, "get_genre_lists_request", "GetGenreListsRequest"},
    {63, "get_genre_lists_response", "GetGenreListsResponse"},
    {70, "get_album_detail_request", "GetAlbumDetailRequest"},
    {71, "get_album_detail_response", "GetAlbumDetailResponse"},
    {72, "get_artist_detail_request", "GetArtistDetailRequest"},
    {73, "get_artist_detail_response", "GetArtistDetailResponse"},
    {74, "lyrics_request", "LyricsRequest"},
    {75, "lyrics_response", "LyricsResponse"},
    {82, "batch_thumbnail_request", "BatchThumbnailRequest"},
    {83, "batch_thumbnail_response", "BatchThumbnailResponse"},
    {84, "server_update_notification", "ServerUpdateNotification"},
    {85, "playback_status_report", "PlaybackStatusReport"},
    {86, "bitrate_change_notification", "BitrateChangeNotification"},
    {87, "get_library_stats_request", "GetLibraryStatsRequest"},
    {88, "get_library_stats_response", "GetLibraryStatsResponse"},
    {90, "recommendation_session_request", "RecommendationSessionRequest"},
    {91, "recommendation_session_response", "RecommendationSessionResponse"},
    {92, "recommendation_pick_request", "RecommendationPickRequest"},
    {93, "recommendation_pick_response", "RecommendationPickResponse"},
    {94, "recommendation_skip_request", "RecommendationSkipRequest"},
    {95, "recommendation_skip_response", "RecommendationSkipResponse"},
    {100, "add_play_history_request", "AddPlayHistoryRequest"},
    {101, "add_play_history_response", "AddPlayHistoryResponse"},
    {102, "get_play_history_request", "GetPlayHistoryRequest"},
    {103, "get_play_history_response", "GetPlayHistoryResponse"},
    {104, "delete_play_history_request", "DeletePlayHistoryRequest"},
    {105, "delete_play_history_response", "DeletePlayHistoryResponse"},
    {106, "update_playback_offset_request", "UpdatePlaybackOffsetRequest"},
    {107, "update_playback_offset_response", "UpdatePlaybackOffsetResponse"},
    {108, "get_play_history_item_request", "GetPlayHistoryItemRequest"},
    {109, "get_play_history_item_response", "GetPlayHistoryItemResponse"},
};

// Equality is shown from two sides: the one-of has as many members as the table has rows, and each
// row is found in the one-of. A new case in the schema therefore needs a row in the table and a
// new literal count below.
TEST(Schema, EnvelopeOneOfHoldsExactlyTheProtocolCases) {
  const Descriptor* envelope = MessageEnvelope::descriptor();
  ASSERT_EQ(envelope->full_name(), "MessageEnvelope");  // no package
  // This count includes the synthetic one-of that protobuf creates for each proto3 optional field,
  // so an optional field added to the envelope would fail here too. With exactly one declaration,
  // index 0 below is valid and unambiguous.
  ASSERT_EQ(envelope->oneof_decl_count(), 1);
  const auto* oneof = envelope->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "message");
  // The literal pins the table itself. If a case were removed from both the schema and the table,
  // the size comparison below would still agree, but this line would fail.
  ASSERT_EQ(kEnvelopeCases.size(), 75u);
  EXPECT_EQ(oneof->field_count(), static_cast<int>(kEnvelopeCases.size()));

  for (const auto& row : kEnvelopeCases) {
    // Adds the case name to any failure reported in this iteration, since the assertions alone
    // would not tell which row was being checked.
    SCOPED_TRACE(row.caseName);
    const FieldDescriptor* field = envelope->FindFieldByNumber(row.number);
    // A missing number yields null, and the lines below dereference the field, so the test has to
    // stop here rather than continue with the next row.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.caseName);
    // Finding the number in the envelope is not enough, because a plain field outside the one-of
    // would be found as well. Descriptors are unique objects within their pool, so comparing
    // pointers is sufficient.
    EXPECT_EQ(field->containing_oneof(), oneof);
    // Fatal because message_type() is null for a field that is not a message, and the next line
    // dereferences it.
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(field->message_type()->full_name(), row.typeName);
  }
  // Each message type is carried by one case only, so a type names its case unambiguously.
  std::set<std::string> types;
  // The set holds std::string, so duplicates are found by content and not by pointer. Distinct
  // types also mean distinct fields, as a field has a single type: 75 different types, each
  // matched above, account for 75 different members, so no member can hide behind a row listed
  // twice.
  for (const auto& row : kEnvelopeCases) types.insert(row.typeName);
  EXPECT_EQ(types.size(), kEnvelopeCases.size());
}

// Headers are the fields outside the one-of, so they can be set whichever case the envelope
// carries. Adding one means extending the table and the literal 5 in the count below.
TEST(Schema, EnvelopeHeaderFieldsAndNothingElse) {
  struct Header {
    int number;
    const char* name;
    FieldDescriptor::Type type;
  };
  const Header headers[] = {{1, "request_id", FieldDescriptor::TYPE_STRING},
                            {2, "message_type", FieldDescriptor::TYPE_ENUM},
                            {3, "is_eof", FieldDescriptor::TYPE_BOOL},
                            {4, "payload", FieldDescriptor::TYPE_BYTES},
                            {5, "correlation_id", FieldDescriptor::TYPE_STRING}};
  const Descriptor* envelope = MessageEnvelope::descriptor();
  // A message's field count includes the members of its one-ofs, so the expected total is 5 + 75 =
  // 80. Together with the lookups below, this leaves no room for an unlisted field.
  EXPECT_EQ(envelope->field_count(), 5 + static_cast<int>(kEnvelopeCases.size()));
  for (const auto& h : headers) {
    const FieldDescriptor* field = envelope->FindFieldByNumber(h.number);
    ASSERT_NE(field, nullptr) << h.name;
    EXPECT_EQ(field->name(), h.name);
    EXPECT_EQ(field->type(), h.type);
    EXPECT_FALSE(field->is_repeated());
    // A proto3 optional field sits in a synthetic one-of, so marking a header optional would fail
    // here as well as moving it into the real one-of.
    EXPECT_EQ(field->containing_oneof(), nullptr);
  }
  // The type check in the loop only says that the field is some enumeration; this ties it to the
  // particular one.
  EXPECT_EQ(envelope->FindFieldByName("message_type")->enum_type()->full_name(), "MessageType");
  // 30 and 35 are gaps: records with those numbers are unknown fields.
  EXPECT_EQ(envelope->FindFieldByNumber(30), nullptr);
  EXPECT_EQ(envelope->FindFieldByNumber(35), nullptr);
}

// The whole-schema conventions: no package, a single one-of, no proto3 optional, no maps,
// no groups, no extensions, no float/zigzag/fixed types, and every enumeration names 0..N-1.
TEST(Schema, WholeSchemaFollowsTheConventions) {
  // The file is reached through the envelope. The check below that it imports nothing is what lets
  // loops over this single file stand for the whole schema.
  const auto* file = MessageEnvelope::descriptor()->file();
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  int oneofs = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    SCOPED_TRACE(message->full_name());
    // Protobuf represents a map field by a generated nested entry type, so a map would trip this
    // check as well as the one on the field.
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    oneofs += message->real_oneof_decl_count();
    // The real count leaves out the synthetic one-ofs made for proto3 optional fields, so the two
    // numbers differ exactly when a message has such a field.
    EXPECT_EQ(message->oneof_decl_count(), message->real_oneof_decl_count()) << "proto3 optional";
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      SCOPED_TRACE(field->name());
      EXPECT_FALSE(field->is_map());
      EXPECT_FALSE(field->is_required());
      // An explicit json_name is accepted only if it equals the name derived from the field name,
      // such as requestId for request_id.
      EXPECT_FALSE(field->has_json_name() && field->json_name() != field->camelcase_name());
      // Works as an allow list: a type not named here, such as float, sint32 or fixed64, reaches
      // the default branch. That failure is not fatal, so one run reports every offending field.
      switch (field->type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_ENUM:
        case FieldDescriptor::TYPE_MESSAGE:
          break;
        default:
          ADD_FAILURE() << "field type not used by the protocol: " << field->type_name();
      }
      // Only repeated numeric, bool and enum fields can be packed; strings, bytes and messages
      // cannot and are skipped. Proto3 packs by default, so offset_seconds in
      // BatchThumbnailRequest passes unless someone writes packed = false, which would change its
      // encoding.
      if (field->is_repeated() && field->is_packable()) {
        EXPECT_TRUE(field->is_packed());
      }
    }
  }
  // Summed over all messages. As the envelope already has one, a total of 1 means that no other
  // message declares a one-of.
  EXPECT_EQ(oneofs, 1);

  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    SCOPED_TRACE(e->full_name());
    for (int v = 0; v < e->value_count(); ++v) {
      // The index is the declaration position, so numbers must run from 0 in order, without gaps,
      // negatives or aliases. The enumeration test below relies on this when it compares names by
      // position alone.
      EXPECT_EQ(e->value(v)->number(), v);
    }
  }

  // These requests carry no data, so a field added to any of them is a protocol change that must
  // show up here.
  for (const char* empty : {"GetChannelListRequest", "GetGenreListsRequest", "GetLibraryStatsRequest"}) {
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(empty);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->field_count(), 0) << empty;
  }
}

// Names are listed in declaration order, and the preceding test ties that order to the numbers.
// MESSAGE_TYPE_HEARTBEAT, for instance, stands at index 5 and so must have the number 5.
TEST(Schema, EnumerationsNameTheirValues) {
  struct Row {
    const char* enumName;
    std::vector<const char*> values;
  };
  const Row rows[] = {
      {"MessageType",
       {"MESSAGE_TYPE_UNSPECIFIED", "MESSAGE_TYPE_CONTROL_REQUEST", "MESSAGE_TYPE_CONTROL_RESPONSE",
        "MESSAGE_TYPE_STREAM_DATA", "MESSAGE_TYPE_STREAM_CONTROL", "MESSAGE_TYPE_HEARTBEAT"}},
      {"CodecPreference", {"CODEC_PREFERENCE_UNSPECIFIED", "CODEC_PREFERENCE_HEVC", "CODEC_PREFERENCE_H264"}},
      {"VideoCodec", {"VIDEO_CODEC_UNSPECIFIED", "VIDEO_CODEC_H264", "VIDEO_CODEC_HEVC"}},
      {"AudioCodec",
       {"AUDIO_CODEC_UNSPECIFIED", "AUDIO_CODEC_AAC", "AUDIO_CODEC_OPUS", "AUDIO_CODEC_FLAC",
        "AUDIO_CODEC_PASSTHROUGH", "AUDIO_CODEC_PCM"}},
      {"FrameType", {"FRAME_TYPE_UNSPECIFIED", "FRAME_TYPE_KEYFRAME", "FRAME_TYPE_DELTA"}},
      {"StreamErrorCode",
       {"STREAM_ERROR_UNSPECIFIED", "STREAM_ERROR_FFMPEG_FAILED", "STREAM_ERROR_INVALID_TRACK",
        "STREAM_ERROR_FILE_NOT_FOUND"}},
      {"StreamEndReason", {"STREAM_END_REASON_UNSPECIFIED", "STREAM_END_REASON_NATURAL"}},
      {"MediaType", {"MEDIA_TYPE_UNSPECIFIED", "MEDIA_TYPE_VIDEO", "MEDIA_TYPE_AUDIO", "MEDIA_TYPE_IMAGE"}},
      {"GenreMediaType", {"ALL", "MOVIES", "SHOWS", "MUSIC"}},
      {"PlayHistoryMediaType",
       {"PLAY_HISTORY_MEDIA_TYPE_UNSPECIFIED", "PLAY_HISTORY_MEDIA_TYPE_MOVIE", "PLAY_HISTORY_MEDIA_TYPE_SHOW",
        "PLAY_HISTORY_MEDIA_TYPE_MUSIC"}},
      {"RecommendationMediaType",
       {"RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED", "RECOMMENDATION_MEDIA_TYPE_MOVIES",
        "RECOMMENDATION_MEDIA_TYPE_SHOWS"}},
      {"DiscoveryMode",
       {"DISCOVERY_MODE_UNSPECIFIED", "DISCOVERY_MODE_BY_FEEL", "DISCOVERY_MODE_BY_GENRE",
        "DISCOVERY_MODE_SIMILAR_TO"}},
      {"MoodType",
       {"MOOD_TYPE_UNSPECIFIED", "MOOD_TYPE_LIGHT_FUN", "MOOD_TYPE_INTENSE_GRIPPING",
        "MOOD_TYPE_THOUGHT_PROVOKING", "MOOD_TYPE_HEARTWARMING", "MOOD_TYPE_DARK_EDGY", "MOOD_TYPE_ANY"}},
      {"TimeCommitment",
       {"TIME_COMMITMENT_UNSPECIFIED", "TIME_COMMITMENT_QUICK", "TIME_COMMITMENT_STANDARD",
        "TIME_COMMITMENT_EPIC", "TIME_COMMITMENT_ANY"}},
  };
  const auto* file = MessageEnvelope::descriptor()->file();
  // Catches an enumeration added to the schema without a row here; the lookups below would only
  // notice one that is missing or renamed.
  EXPECT_EQ(file->enum_type_count(), static_cast<int>(std::size(rows)));
  for (const auto& row : rows) {
    const EnumDescriptor* e = file->FindEnumTypeByName(row.enumName);
    ASSERT_NE(e, nullptr) << row.enumName;
    // Fatal because the loop below runs to the descriptor's count and indexes the row's vector
    // with it; an extra value in the schema would otherwise read past the vector's end.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size())) << row.enumName;
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), row.values[v]) << row.enumName;
    }
  }
}

// Fields whose number, type or presence sets them apart from their neighbours.
TEST(Schema, FieldsThatAreEasyToGetWrong) {
  struct Row {
    const char* message;
    int number;
    const char* name;
    FieldDescriptor::Type type;
    // Kept apart from the type because type() gives the element type only: supported_video_codecs
    // is TYPE_ENUM whether or not it is repeated.
    bool repeated;
  };
  const Row rows[] = {
      {"LoginResponse", 4, "wss_port", FieldDescriptor::TYPE_UINT32, false},
      {"ChapterInfo", 1, "index", FieldDescriptor::TYPE_UINT32, false},
      {"VideoTrackInfo", 5, "bitrate", FieldDescriptor::TYPE_INT64, false},
      {"StreamInitialization", 12, "vps_nal", FieldDescriptor::TYPE_BYTES, false},
      {"VideoFrameData", 4, "sequence_number", FieldDescriptor::TYPE_UINT64, false},
      {"PlaybackStatusReport", 5, "frames_dropped_since_last_report", FieldDescriptor::TYPE_UINT32, false},
      {"ClientCapabilities", 1, "supported_video_codecs", FieldDescriptor::TYPE_ENUM, true},
      {"ClientCapabilities", 2, "supported_audio_codecs", FieldDescriptor::TYPE_ENUM, true},
      {"BatchThumbnailRequest", 2, "offset_seconds", FieldDescriptor::TYPE_DOUBLE, true},
      {"LibraryShowResult", 3, "thumbnail_path", FieldDescriptor::TYPE_STRING, false},
      {"LibraryMovieResult", 3, "year", FieldDescriptor::TYPE_INT32, false},
      {"LibrarySearchRequest", 2, "search_fields", FieldDescriptor::TYPE_UINT32, false},
      {"LibrarySearchResponse", 5, "error_message", FieldDescriptor::TYPE_STRING, false},
      {"GetMovieDetailResponse", 4, "rotten_tomatoes_score", FieldDescriptor::TYPE_INT32, false},
      {"GetShowDetailResponse", 4, "poster_url", FieldDescriptor::TYPE_STRING, false},
      {"CastMember", 2, "photo_url", FieldDescriptor::TYPE_STRING, false},
      {"CastMember", 3, "character", FieldDescriptor::TYPE_STRING, false},
      {"GetChannelCurrentResponse", 9, "error_message", FieldDescriptor::TYPE_STRING, false},
      {"GetChannelCurrentResponse", 13, "show_id", FieldDescriptor::TYPE_INT64, false},
      {"PlayHistoryItem", 5, "played_at_unix", FieldDescriptor::TYPE_INT64, false},
      {"PlayHistoryItem", 19, "song_title", FieldDescriptor::TYPE_STRING, false},
      {"GetPlayHistoryItemResponse", 1, "entry", FieldDescriptor::TYPE_MESSAGE, false},
      {"RecommendationPickResponse", 4, "pair_b", FieldDescriptor::TYPE_MESSAGE, false},
      {"ThumbnailResponse", 7, "photo_metadata", FieldDescriptor::TYPE_MESSAGE, false},
      {"StartPlaybackRequest", 8, "client_capabilities", FieldDescriptor::TYPE_MESSAGE, false},
      {"StartPlaybackResponse", 6, "stream_initialization", FieldDescriptor::TYPE_MESSAGE, false},
  };
  for (const auto& row : rows) {
    // Labels failures with message and field, for example LoginResponse.wss_port. The explicit
    // std::string is needed because two C strings cannot be joined with +.
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* field = d->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    // Some wrong types would still parse: string and bytes share a wire format, as do int32,
    // uint32 and enum. Such a slip can go unnoticed in an exchange of messages, so the declared
    // type is compared directly.
    EXPECT_EQ(field->type(), row.type);
    EXPECT_EQ(field->is_repeated(), row.repeated);
  }
  // Number 11 must stay undeclared even though vps_nal follows at 12, so closing the gap by
  // renumbering or reusing it fails here.
  EXPECT_EQ(StreamInitialization::descriptor()->FindFieldByNumber(11), nullptr);
}

}  // namespace
