// Every message of the protocol, field by field, as clients know it: number, name, wire type,
// label and the enumeration or message type a field names. A renumbered or retyped field breaks
// every client that was built against the published schema, so the compiled schema must match
// this table exactly, and every message of the schema must appear in it.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "marquelle.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// These two names exist for the table: the fifth column would otherwise be a bare true or false in
// each row. They feed FieldRow::repeated, which is compared with is_repeated() in one test and
// decides the expected presence in the other.
constexpr bool kSingular = false;
constexpr bool kRepeated = true;

// One expected field of the schema. The table fills the members by position, so their order here
// has to match the order of the columns; exchanging the two middle strings with each other, or
// moving a member, would change what the rows mean. The strings are literals and live as long as
// the program, so plain pointers are enough.
struct FieldRow {
  // Must be the full name that the descriptor pool knows. The schema has no package, so
  // "LoginRequest" is already complete; with a package, lookups by the bare name would find
  // nothing and the rows would need the prefix. The same text is the key under which the first
  // test groups the rows.
  const char* message;
  // The number identifies the field on the wire, which is why the lookup starts from it and the
  // other columns are then compared with what is found. Numbers need not be consecutive:
  // StreamInitialization goes from 10 to 12, and a field numbered 11 would be noticed because the
  // message would then have 12 fields against 11 rows.
  int number;
  // Compared only after the field was found by number, so a renamed field is reported as a wrong
  // name and not as a missing field. The binary encoding does not carry names, but generated
  // accessors and the JSON form are built from them.
  const char* name;
  // The type as declared in the schema, not the C++ type it maps to. The difference matters:
  // int32, sint32 and sfixed32 all become the same C++ integer but are encoded differently, so a
  // comparison of C++ types would miss a change that breaks clients.
  FieldDescriptor::Type type;
  // Part of the contract as well: a reader that expects one value keeps only the last when it is
  // sent several, so turning a singular field into a repeated one loses data in older clients
  // without any decoding error.
  bool repeated;
  // For an enumeration or message field, the full name of the type it names; empty otherwise.
  const char* typeName;
};

// Short names for the type column. Each has the type FieldDescriptor::Type, the same as the member
// it initialises, so no conversion takes place and a row with its columns in the wrong order does
// not compile.
constexpr auto DOUBLE = FieldDescriptor::TYPE_DOUBLE;
// int32 and int64 are both sent as varints, so a change from one to the other still decodes; large
// values would merely be cut to 32 bits on the narrower side. Only the comparison of declared
// types brings such a change to light.
constexpr auto INT32 = FieldDescriptor::TYPE_INT32;
constexpr auto INT64 = FieldDescriptor::TYPE_INT64;
// Unsigned and signed fields of the same width also share the varint form. A -1 written as int32
// takes ten bytes and reads back as 4294967295 in a uint32 field, so the two must not be exchanged
// in the table to make a failing row pass.
constexpr auto UINT32 = FieldDescriptor::TYPE_UINT32;
constexpr auto UINT64 = FieldDescriptor::TYPE_UINT64;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;
// Proto3 requires the content of a string field to be valid UTF-8. The field is otherwise encoded
// exactly like bytes, as a length followed by the content.
constexpr auto STRING = FieldDescriptor::TYPE_STRING;
// For content that is not text, such as image_data or nal_unit_data. Declaring one of these as a
// string would keep the encoding but make parsers that check UTF-8 reject ordinary binary values.
constexpr auto BYTES = FieldDescriptor::TYPE_BYTES;
// Rows of this type must also fill the last column. On the wire an enumeration is only a varint,
// so the name of the enumeration is the sole sign that a field was switched to a different set of
// values.
constexpr auto ENUM = FieldDescriptor::TYPE_ENUM;
// Rows of this type name the nested message in the last column. It is also the one type for which
// the presence test expects has_presence() to be true, provided the row is singular.
constexpr auto MESSAGE = FieldDescriptor::TYPE_MESSAGE;

// The envelope's one-of cases are checked on their own (SchemaTests); here only its header.
const std::vector<FieldRow> kFields = {
    // MessageEnvelope
    {"MessageEnvelope", 1, "request_id", STRING, kSingular, ""},
    {"MessageEnvelope", 2, "message_type", ENUM, kSingular, "MessageType"},
    {"MessageEnvelope", 3, "is_eof", BOOL, kSingular, ""},
    {"MessageEnvelope", 4, "payload", BYTES, kSingular, ""},
    {"MessageEnvelope", 5, "correlation_id", STRING, kSingular, ""},
    // LoginRequest
    {"LoginRequest", 1, "password", STRING, kSingular, ""},
    {"LoginRequest", 2, "device_name", STRING, kSingular, ""},
    {"LoginRequest", 3, "device_identifier", STRING, kSingular, ""},
    // LoginResponse
    {"LoginResponse", 1, "success", BOOL, kSingular, ""},
    {"LoginResponse", 2, "error_message", STRING, kSingular, ""},
    {"LoginResponse", 3, "server_name", STRING, kSingular, ""},
    {"LoginResponse", 4, "wss_port", UINT32, kSingular, ""},
    {"LoginResponse", 5, "plain_ws_port", UINT32, kSingular, ""},
    {"LoginResponse", 6, "hls_port", UINT32, kSingular, ""},
    {"LoginResponse", 7, "http_poll_port", UINT32, kSingular, ""},
    // ServerUpdateNotification
    {"ServerUpdateNotification", 1, "title", STRING, kSingular, ""},
    {"ServerUpdateNotification", 2, "message", STRING, kSingular, ""},
    // VideoTrackInfo
    {"VideoTrackInfo", 1, "index", INT32, kSingular, ""},
    {"VideoTrackInfo", 2, "width", INT32, kSingular, ""},
    {"VideoTrackInfo", 3, "height", INT32, kSingular, ""},
    {"VideoTrackInfo", 4, "codec", STRING, kSingular, ""},
    {"VideoTrackInfo", 5, "bitrate", INT64, kSingular, ""},
    {"VideoTrackInfo", 6, "frame_rate", DOUBLE, kSingular, ""},
    // AudioTrackInfo
    {"AudioTrackInfo", 1, "index", INT32, kSingular, ""},
    {"AudioTrackInfo", 2, "language", STRING, kSingular, ""},
    {"AudioTrackInfo", 3, "codec", STRING, kSingular, ""},
    {"AudioTrackInfo", 4, "channel_count", INT32, kSingular, ""},
    {"AudioTrackInfo", 5, "bitrate", INT64, kSingular, ""},
    // SubtitleTrackInfo
    {"SubtitleTrackInfo", 1, "index", INT32, kSingular, ""},
    {"SubtitleTrackInfo", 2, "language", STRING, kSingular, ""},
    {"SubtitleTrackInfo", 3, "format", STRING, kSingular, ""},
    {"SubtitleTrackInfo", 4, "is_text_format", BOOL, kSingular, ""},
    // ChapterInfo
    {"ChapterInfo", 1, "index", UINT32, kSingular, ""},
    {"ChapterInfo", 2, "start_seconds", DOUBLE, kSingular, ""},
    {"ChapterInfo", 3, "duration_seconds", DOUBLE, kSingular, ""},
    {"ChapterInfo", 4, "title", STRING, kSingular, ""},
    // FileMetadataRequest
    {"FileMetadataRequest", 1, "path", STRING, kSingular, ""},
    // FileMetadataResponse
    {"FileMetadataResponse", 1, "path", STRING, kSingular, ""},
    {"FileMetadataResponse", 2, "video_tracks", MESSAGE, kRepeated, "VideoTrackInfo"},
    {"FileMetadataResponse", 3, "audio_tracks", MESSAGE, kRepeated, "AudioTrackInfo"},
    {"FileMetadataResponse", 4, "subtitle_tracks", MESSAGE, kRepeated, "SubtitleTrackInfo"},
    {"FileMetadataResponse", 5, "duration_seconds", DOUBLE, kSingular, ""},
    {"FileMetadataResponse", 6, "file_size", INT64, kSingular, ""},
    {"FileMetadataResponse", 7, "error_message", STRING, kSingular, ""},
    {"FileMetadataResponse", 8, "overview", STRING, kSingular, ""},
    {"FileMetadataResponse", 9, "content_rating", STRING, kSingular, ""},
    {"FileMetadataResponse", 10, "rotten_tomatoes_score", INT32, kSingular, ""},
    {"FileMetadataResponse", 11, "year", INT32, kSingular, ""},
    {"FileMetadataResponse", 12, "actors", STRING, kRepeated, ""},
    {"FileMetadataResponse", 13, "genres", STRING, kRepeated, ""},
    {"FileMetadataResponse", 14, "chapters", MESSAGE, kRepeated, "ChapterInfo"},
    // ClientCapabilities
    {"ClientCapabilities", 1, "supported_video_codecs", ENUM, kRepeated, "VideoCodec"},
    {"ClientCapabilities", 2, "supported_audio_codecs", ENUM, kRepeated, "AudioCodec"},
    // StartPlaybackRequest
    {"StartPlaybackRequest", 1, "path", STRING, kSingular, ""},
    {"StartPlaybackRequest", 2, "offset_seconds", DOUBLE, kSingular, ""},
    {"StartPlaybackRequest", 3, "video_track_index", INT32, kSingular, ""},
    {"StartPlaybackRequest", 4, "audio_track_index", INT32, kSingular, ""},
    {"StartPlaybackRequest", 5, "subtitle_track_index", INT32, kSingular, ""},
    {"StartPlaybackRequest", 6, "codec_preference", ENUM, kSingular, "CodecPreference"},
    {"StartPlaybackRequest", 7, "target_bitrate", INT64, kSingular, ""},
    {"StartPlaybackRequest", 8, "client_capabilities", MESSAGE, kSingular, "ClientCapabilities"},
    {"StartPlaybackRequest", 9, "output_width", INT32, kSingular, ""},
    {"StartPlaybackRequest", 10, "output_height", INT32, kSingular, ""},
    {"StartPlaybackRequest", 11, "quality", DOUBLE, kSingular, ""},
    {"StartPlaybackRequest", 12, "prefer_hls", BOOL, kSingular, ""},
    // StartPlaybackResponse
    {"StartPlaybackResponse", 1, "session_id", STRING, kSingular, ""},
    {"StartPlaybackResponse", 2, "duration_seconds", DOUBLE, kSingular, ""},
    {"StartPlaybackResponse", 3, "video_width", INT32, kSingular, ""},
    {"StartPlaybackResponse", 4, "video_height", INT32, kSingular, ""},
    {"StartPlaybackResponse", 5, "error_message", STRING, kSingular, ""},
    {"StartPlaybackResponse", 6, "stream_initialization", MESSAGE, kSingular, "StreamInitialization"},
    {"StartPlaybackResponse", 7, "client_side_subtitles", BOOL, kSingular, ""},
    {"StartPlaybackResponse", 8, "hls_url", STRING, kSingular, ""},
    // StreamInitialization
    {"StreamInitialization", 1, "selected_video_codec", ENUM, kSingular, "VideoCodec"},
    {"StreamInitialization", 2, "sps_nal", BYTES, kSingular, ""},
    {"StreamInitialization", 3, "pps_nal", BYTES, kSingular, ""},
    {"StreamInitialization", 4, "width", INT32, kSingular, ""},
    {"StreamInitialization", 5, "height", INT32, kSingular, ""},
    {"StreamInitialization", 6, "selected_audio_codec", ENUM, kSingular, "AudioCodec"},
    {"StreamInitialization", 7, "sample_rate", INT32, kSingular, ""},
    {"StreamInitialization", 8, "channel_count", INT32, kSingular, ""},
    {"StreamInitialization", 9, "bits_per_sample", INT32, kSingular, ""},
    {"StreamInitialization", 10, "duration_seconds", DOUBLE, kSingular, ""},
    {"StreamInitialization", 12, "vps_nal", BYTES, kSingular, ""},
    // VideoFrameData
    {"VideoFrameData", 1, "nal_unit_data", BYTES, kSingular, ""},
    {"VideoFrameData", 2, "frame_type", ENUM, kSingular, "FrameType"},
    {"VideoFrameData", 3, "presentation_timestamp", DOUBLE, kSingular, ""},
    {"VideoFrameData", 4, "sequence_number", UINT64, kSingular, ""},
    // AudioSampleData
    {"AudioSampleData", 1, "audio_data", BYTES, kSingular, ""},
    {"AudioSampleData", 2, "presentation_timestamp", DOUBLE, kSingular, ""},
    {"AudioSampleData", 3, "sequence_number", UINT64, kSingular, ""},
    {"AudioSampleData", 4, "sample_count", INT32, kSingular, ""},
    // SubtitleData
    {"SubtitleData", 1, "track_index", INT32, kSingular, ""},
    {"SubtitleData", 2, "text", STRING, kSingular, ""},
    {"SubtitleData", 3, "presentation_timestamp", DOUBLE, kSingular, ""},
    {"SubtitleData", 4, "duration_seconds", DOUBLE, kSingular, ""},
    {"SubtitleData", 5, "original_format", STRING, kSingular, ""},
    // StreamError
    {"StreamError", 1, "error_code", ENUM, kSingular, "StreamErrorCode"},
    {"StreamError", 2, "error_message", STRING, kSingular, ""},
    {"StreamError", 3, "ffmpeg_stderr", STRING, kSingular, ""},
    // StreamEndOfStream
    {"StreamEndOfStream", 1, "session_id", STRING, kSingular, ""},
    {"StreamEndOfStream", 2, "final_pts_seconds", DOUBLE, kSingular, ""},
    {"StreamEndOfStream", 3, "total_frames", UINT64, kSingular, ""},
    {"StreamEndOfStream", 4, "end_reason", ENUM, kSingular, "StreamEndReason"},
    {"StreamEndOfStream", 5, "end_message", STRING, kSingular, ""},
    // PlaybackStatusReport
    {"PlaybackStatusReport", 1, "session_id", STRING, kSingular, ""},
    {"PlaybackStatusReport", 2, "video_buffer_seconds", DOUBLE, kSingular, ""},
    {"PlaybackStatusReport", 3, "audio_buffer_seconds", DOUBLE, kSingular, ""},
    {"PlaybackStatusReport", 4, "estimated_throughput_bps", INT64, kSingular, ""},
    {"PlaybackStatusReport", 5, "frames_dropped_since_last_report", UINT32, kSingular, ""},
    // BitrateChangeNotification
    {"BitrateChangeNotification", 1, "session_id", STRING, kSingular, ""},
    {"BitrateChangeNotification", 2, "new_bitrate_bps", INT64, kSingular, ""},
    // PausePlaybackRequest
    {"PausePlaybackRequest", 1, "session_id", STRING, kSingular, ""},
    // PausePlaybackResponse
    {"PausePlaybackResponse", 1, "session_id", STRING, kSingular, ""},
    {"PausePlaybackResponse", 2, "position_seconds", DOUBLE, kSingular, ""},
    {"PausePlaybackResponse", 3, "error_message", STRING, kSingular, ""},
    // ResumePlaybackRequest
    {"ResumePlaybackRequest", 1, "session_id", STRING, kSingular, ""},
    // ResumePlaybackResponse
    {"ResumePlaybackResponse", 1, "session_id", STRING, kSingular, ""},
    {"ResumePlaybackResponse", 2, "error_message", STRING, kSingular, ""},
    // StopPlaybackRequest
    {"StopPlaybackRequest", 1, "session_id", STRING, kSingular, ""},
    // StopPlaybackResponse
    {"StopPlaybackResponse", 1, "session_id", STRING, kSingular, ""},
    {"StopPlaybackResponse", 2, "final_position_seconds", DOUBLE, kSingular, ""},
    {"StopPlaybackResponse", 3, "error_message", STRING, kSingular, ""},
    // SeekRequest
    {"SeekRequest", 1, "session_id", STRING, kSingular, ""},
    {"SeekRequest", 2, "position_seconds", DOUBLE, kSingular, ""},
    // SeekResponse
    {"SeekResponse", 1, "session_id", STRING, kSingular, ""},
    {"SeekResponse", 2, "actual_position_seconds", DOUBLE, kSingular, ""},
    {"SeekResponse", 3, "error_message", STRING, kSingular, ""},
    // DirectoryEntry
    {"DirectoryEntry", 1, "name", STRING, kSingular, ""},
    {"DirectoryEntry", 2, "is_directory", BOOL, kSingular, ""},
    {"DirectoryEntry", 3, "path", STRING, kSingular, ""},
    {"DirectoryEntry", 4, "size_bytes", INT64, kSingular, ""},
    {"DirectoryEntry", 5, "duration_seconds", DOUBLE, kSingular, ""},
    {"DirectoryEntry", 6, "media_type", ENUM, kSingular, "MediaType"},
    {"DirectoryEntry", 7, "display_name", STRING, kSingular, ""},
    {"DirectoryEntry", 8, "metadata_title", STRING, kSingular, ""},
    {"DirectoryEntry", 9, "icon_name", STRING, kSingular, ""},
    {"DirectoryEntry", 10, "movie_id", INT64, kSingular, ""},
    {"DirectoryEntry", 11, "show_id", INT64, kSingular, ""},
    {"DirectoryEntry", 12, "episode_id", INT64, kSingular, ""},
    {"DirectoryEntry", 13, "album_id", INT64, kSingular, ""},
    // ListDirectoryRequest
    {"ListDirectoryRequest", 1, "path", STRING, kSingular, ""},
    {"ListDirectoryRequest", 2, "offset", INT32, kSingular, ""},
    {"ListDirectoryRequest", 3, "limit", INT32, kSingular, ""},
    // ListDirectoryResponse
    {"ListDirectoryResponse", 1, "path", STRING, kSingular, ""},
    {"ListDirectoryResponse", 2, "entries", MESSAGE, kRepeated, "DirectoryEntry"},
    {"ListDirectoryResponse", 3, "error_message", STRING, kSingular, ""},
    {"ListDirectoryResponse", 4, "total_count", INT32, kSingular, ""},
    // ChannelInfo
    {"ChannelInfo", 1, "id", STRING, kSingular, ""},
    {"ChannelInfo", 2, "name", STRING, kSingular, ""},
    {"ChannelInfo", 3, "channel_type", STRING, kSingular, ""},
    // ChannelProgramItem
    {"ChannelProgramItem", 1, "id", STRING, kSingular, ""},
    {"ChannelProgramItem", 2, "channel_id", STRING, kSingular, ""},
    {"ChannelProgramItem", 3, "title", STRING, kSingular, ""},
    {"ChannelProgramItem", 4, "file_path", STRING, kSingular, ""},
    {"ChannelProgramItem", 5, "start_time", DOUBLE, kSingular, ""},
    {"ChannelProgramItem", 6, "end_time", DOUBLE, kSingular, ""},
    {"ChannelProgramItem", 7, "media_type", STRING, kSingular, ""},
    {"ChannelProgramItem", 8, "media_id", INT64, kSingular, ""},
    {"ChannelProgramItem", 9, "overview", STRING, kSingular, ""},
    {"ChannelProgramItem", 10, "content_rating", STRING, kSingular, ""},
    {"ChannelProgramItem", 11, "rotten_tomatoes_score", INT32, kSingular, ""},
    {"ChannelProgramItem", 12, "artist_name", STRING, kSingular, ""},
    {"ChannelProgramItem", 13, "album_title", STRING, kSingular, ""},
    {"ChannelProgramItem", 14, "album_id", INT64, kSingular, ""},
    {"ChannelProgramItem", 15, "show_id", INT64, kSingular, ""},
    // GetChannelListResponse
    {"GetChannelListResponse", 1, "channels", MESSAGE, kRepeated, "ChannelInfo"},
    {"GetChannelListResponse", 2, "error_message", STRING, kSingular, ""},
    // GetChannelProgramRequest
    {"GetChannelProgramRequest", 1, "channel_id", STRING, kSingular, ""},
    {"GetChannelProgramRequest", 2, "start_time", DOUBLE, kSingular, ""},
    {"GetChannelProgramRequest", 3, "end_time", DOUBLE, kSingular, ""},
    // GetChannelProgramResponse
    {"GetChannelProgramResponse", 1, "channel_id", STRING, kSingular, ""},
    {"GetChannelProgramResponse", 2, "items", MESSAGE, kRepeated, "ChannelProgramItem"},
    {"GetChannelProgramResponse", 3, "error_message", STRING, kSingular, ""},
    // GetChannelCurrentRequest
    {"GetChannelCurrentRequest", 1, "channel_id", STRING, kSingular, ""},
    // GetChannelCurrentResponse
    {"GetChannelCurrentResponse", 1, "channel_id", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 2, "file_path", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 3, "title", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 4, "offset_seconds", DOUBLE, kSingular, ""},
    {"GetChannelCurrentResponse", 5, "remaining_seconds", DOUBLE, kSingular, ""},
    {"GetChannelCurrentResponse", 6, "duration_seconds", DOUBLE, kSingular, ""},
    {"GetChannelCurrentResponse", 7, "media_type", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 8, "media_id", INT64, kSingular, ""},
    {"GetChannelCurrentResponse", 9, "error_message", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 10, "artist_name", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 11, "album_title", STRING, kSingular, ""},
    {"GetChannelCurrentResponse", 12, "album_id", INT64, kSingular, ""},
    {"GetChannelCurrentResponse", 13, "show_id", INT64, kSingular, ""},
    // GetChannelThumbnailRequest
    {"GetChannelThumbnailRequest", 1, "channel_id", STRING, kSingular, ""},
    {"GetChannelThumbnailRequest", 2, "max_width", INT32, kSingular, ""},
    {"GetChannelThumbnailRequest", 3, "max_height", INT32, kSingular, ""},
    {"GetChannelThumbnailRequest", 4, "quality", INT32, kSingular, ""},
    // GetChannelThumbnailResponse
    {"GetChannelThumbnailResponse", 1, "channel_id", STRING, kSingular, ""},
    {"GetChannelThumbnailResponse", 2, "image_data", BYTES, kSingular, ""},
    {"GetChannelThumbnailResponse", 3, "width", INT32, kSingular, ""},
    {"GetChannelThumbnailResponse", 4, "height", INT32, kSingular, ""},
    {"GetChannelThumbnailResponse", 5, "offset_seconds", DOUBLE, kSingular, ""},
    {"GetChannelThumbnailResponse", 6, "error_message", STRING, kSingular, ""},
    // LibraryMovieResult
    {"LibraryMovieResult", 1, "id", INT64, kSingular, ""},
    {"LibraryMovieResult", 2, "title", STRING, kSingular, ""},
    {"LibraryMovieResult", 3, "year", INT32, kSingular, ""},
    {"LibraryMovieResult", 4, "thumbnail_path", STRING, kSingular, ""},
    // LibraryShowResult
    {"LibraryShowResult", 1, "id", INT64, kSingular, ""},
    {"LibraryShowResult", 2, "title", STRING, kSingular, ""},
    {"LibraryShowResult", 3, "thumbnail_path", STRING, kSingular, ""},
    // LibraryGenreResult
    {"LibraryGenreResult", 1, "name", STRING, kSingular, ""},
    // LibraryActorResult
    {"LibraryActorResult", 1, "name", STRING, kSingular, ""},
    {"LibraryActorResult", 2, "photo_url", STRING, kSingular, ""},
    // LibraryArtistResult
    {"LibraryArtistResult", 1, "id", INT64, kSingular, ""},
    {"LibraryArtistResult", 2, "name", STRING, kSingular, ""},
    // LibraryAlbumResult
    {"LibraryAlbumResult", 1, "id", INT64, kSingular, ""},
    {"LibraryAlbumResult", 2, "title", STRING, kSingular, ""},
    {"LibraryAlbumResult", 3, "artist_name", STRING, kSingular, ""},
    {"LibraryAlbumResult", 4, "year", INT32, kSingular, ""},
    {"LibraryAlbumResult", 5, "thumbnail_path", STRING, kSingular, ""},
    // LibrarySongResult
    {"LibrarySongResult", 1, "id", INT64, kSingular, ""},
    {"LibrarySongResult", 2, "title", STRING, kSingular, ""},
    {"LibrarySongResult", 3, "artist_name", STRING, kSingular, ""},
    {"LibrarySongResult", 4, "album_title", STRING, kSingular, ""},
    {"LibrarySongResult", 5, "duration_seconds", DOUBLE, kSingular, ""},
    {"LibrarySongResult", 6, "file_path", STRING, kSingular, ""},
    // LibraryPhotoAlbumResult
    {"LibraryPhotoAlbumResult", 1, "id", STRING, kSingular, ""},
    {"LibraryPhotoAlbumResult", 2, "title", STRING, kSingular, ""},
    {"LibraryPhotoAlbumResult", 3, "count", INT32, kSingular, ""},
    {"LibraryPhotoAlbumResult", 4, "album_type", STRING, kSingular, ""},
    // LibrarySearchRequest
    {"LibrarySearchRequest", 1, "query", STRING, kSingular, ""},
    {"LibrarySearchRequest", 2, "search_fields", UINT32, kSingular, ""},
    // LibrarySearchResponse
    {"LibrarySearchResponse", 1, "movies", MESSAGE, kRepeated, "LibraryMovieResult"},
    {"LibrarySearchResponse", 2, "shows", MESSAGE, kRepeated, "LibraryShowResult"},
    {"LibrarySearchResponse", 3, "genres", MESSAGE, kRepeated, "LibraryGenreResult"},
    {"LibrarySearchResponse", 4, "actors", MESSAGE, kRepeated, "LibraryActorResult"},
    {"LibrarySearchResponse", 5, "error_message", STRING, kSingular, ""},
    {"LibrarySearchResponse", 6, "artists_music", MESSAGE, kRepeated, "LibraryArtistResult"},
    {"LibrarySearchResponse", 7, "albums", MESSAGE, kRepeated, "LibraryAlbumResult"},
    {"LibrarySearchResponse", 8, "songs", MESSAGE, kRepeated, "LibrarySongResult"},
    {"LibrarySearchResponse", 9, "photo_albums", MESSAGE, kRepeated, "LibraryPhotoAlbumResult"},
    // CastMember
    {"CastMember", 1, "name", STRING, kSingular, ""},
    {"CastMember", 2, "photo_url", STRING, kSingular, ""},
    {"CastMember", 3, "character", STRING, kSingular, ""},
    // GetMovieDetailRequest
    {"GetMovieDetailRequest", 1, "movie_id", INT64, kSingular, ""},
    // GetMovieDetailResponse
    {"GetMovieDetailResponse", 1, "title", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 2, "year", INT32, kSingular, ""},
    {"GetMovieDetailResponse", 3, "rating", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 4, "rotten_tomatoes_score", INT32, kSingular, ""},
    {"GetMovieDetailResponse", 5, "overview", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 6, "poster_url", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 7, "backdrop_url", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 8, "genres", STRING, kRepeated, ""},
    {"GetMovieDetailResponse", 9, "cast", STRING, kRepeated, ""},
    {"GetMovieDetailResponse", 10, "file_path", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 11, "error_message", STRING, kSingular, ""},
    {"GetMovieDetailResponse", 12, "cast_members", MESSAGE, kRepeated, "CastMember"},
    // ShowEpisodeItem
    {"ShowEpisodeItem", 1, "id", INT64, kSingular, ""},
    {"ShowEpisodeItem", 2, "episode_number", INT32, kSingular, ""},
    {"ShowEpisodeItem", 3, "title", STRING, kSingular, ""},
    // ShowSeasonGroup
    {"ShowSeasonGroup", 1, "season_number", INT32, kSingular, ""},
    {"ShowSeasonGroup", 2, "episodes", MESSAGE, kRepeated, "ShowEpisodeItem"},
    // GetShowDetailRequest
    {"GetShowDetailRequest", 1, "show_id", INT64, kSingular, ""},
    // GetShowDetailResponse
    {"GetShowDetailResponse", 1, "title", STRING, kSingular, ""},
    {"GetShowDetailResponse", 2, "rating", STRING, kSingular, ""},
    {"GetShowDetailResponse", 3, "overview", STRING, kSingular, ""},
    {"GetShowDetailResponse", 4, "poster_url", STRING, kSingular, ""},
    {"GetShowDetailResponse", 5, "backdrop_url", STRING, kSingular, ""},
    {"GetShowDetailResponse", 6, "genres", STRING, kRepeated, ""},
    {"GetShowDetailResponse", 7, "cast", STRING, kRepeated, ""},
    {"GetShowDetailResponse", 8, "seasons", MESSAGE, kRepeated, "ShowSeasonGroup"},
    {"GetShowDetailResponse", 9, "error_message", STRING, kSingular, ""},
    {"GetShowDetailResponse", 10, "cast_members", MESSAGE, kRepeated, "CastMember"},
    // GetEpisodeDetailRequest
    {"GetEpisodeDetailRequest", 1, "episode_id", INT64, kSingular, ""},
    // GetEpisodeDetailResponse
    {"GetEpisodeDetailResponse", 1, "title", STRING, kSingular, ""},
    {"GetEpisodeDetailResponse", 2, "season_number", INT32, kSingular, ""},
    {"GetEpisodeDetailResponse", 3, "episode_number", INT32, kSingular, ""},
    {"GetEpisodeDetailResponse", 4, "duration_seconds", DOUBLE, kSingular, ""},
    {"GetEpisodeDetailResponse", 5, "overview", STRING, kSingular, ""},
    {"GetEpisodeDetailResponse", 6, "file_path", STRING, kSingular, ""},
    {"GetEpisodeDetailResponse", 7, "error_message", STRING, kSingular, ""},
    // GetGenreMediaRequest
    {"GetGenreMediaRequest", 1, "genre_name", STRING, kSingular, ""},
    {"GetGenreMediaRequest", 2, "media_type", ENUM, kSingular, "GenreMediaType"},
    // GetGenreMediaResponse
    {"GetGenreMediaResponse", 1, "movies", MESSAGE, kRepeated, "LibraryMovieResult"},
    {"GetGenreMediaResponse", 2, "shows", MESSAGE, kRepeated, "LibraryShowResult"},
    {"GetGenreMediaResponse", 3, "error_message", STRING, kSingular, ""},
    {"GetGenreMediaResponse", 4, "artists", MESSAGE, kRepeated, "LibraryArtistResult"},
    {"GetGenreMediaResponse", 5, "albums", MESSAGE, kRepeated, "LibraryAlbumResult"},
    {"GetGenreMediaResponse", 6, "songs", MESSAGE, kRepeated, "LibrarySongResult"},
    // GetActorMediaRequest
    {"GetActorMediaRequest", 1, "actor_name", STRING, kSingular, ""},
    // GetActorMediaResponse
    {"GetActorMediaResponse", 1, "movies", MESSAGE, kRepeated, "LibraryMovieResult"},
    {"GetActorMediaResponse", 2, "shows", MESSAGE, kRepeated, "LibraryShowResult"},
    {"GetActorMediaResponse", 3, "error_message", STRING, kSingular, ""},
    {"GetActorMediaResponse", 4, "photo_url", STRING, kSingular, ""},
    // GetGenreListsResponse
    {"GetGenreListsResponse", 1, "movie_genres", STRING, kRepeated, ""},
    {"GetGenreListsResponse", 2, "show_genres", STRING, kRepeated, ""},
    {"GetGenreListsResponse", 3, "music_genres", STRING, kRepeated, ""},
    {"GetGenreListsResponse", 4, "error_message", STRING, kSingular, ""},
    // AlbumSongItem
    {"AlbumSongItem", 1, "id", INT64, kSingular, ""},
    {"AlbumSongItem", 2, "title", STRING, kSingular, ""},
    {"AlbumSongItem", 3, "track_number", INT32, kSingular, ""},
    {"AlbumSongItem", 4, "disc_number", INT32, kSingular, ""},
    {"AlbumSongItem", 5, "duration_seconds", DOUBLE, kSingular, ""},
    {"AlbumSongItem", 6, "file_path", STRING, kSingular, ""},
    // GetAlbumDetailRequest
    {"GetAlbumDetailRequest", 1, "album_id", INT64, kSingular, ""},
    // GetAlbumDetailResponse
    {"GetAlbumDetailResponse", 1, "title", STRING, kSingular, ""},
    {"GetAlbumDetailResponse", 2, "artist_name", STRING, kSingular, ""},
    {"GetAlbumDetailResponse", 3, "year", INT32, kSingular, ""},
    {"GetAlbumDetailResponse", 4, "art_url", STRING, kSingular, ""},
    {"GetAlbumDetailResponse", 5, "songs", MESSAGE, kRepeated, "AlbumSongItem"},
    {"GetAlbumDetailResponse", 6, "error_message", STRING, kSingular, ""},
    // ArtistAlbumItem
    {"ArtistAlbumItem", 1, "id", INT64, kSingular, ""},
    {"ArtistAlbumItem", 2, "title", STRING, kSingular, ""},
    {"ArtistAlbumItem", 3, "year", INT32, kSingular, ""},
    {"ArtistAlbumItem", 4, "track_count", INT32, kSingular, ""},
    // GetArtistDetailRequest
    {"GetArtistDetailRequest", 1, "artist_id", INT64, kSingular, ""},
    // GetArtistDetailResponse
    {"GetArtistDetailResponse", 1, "name", STRING, kSingular, ""},
    {"GetArtistDetailResponse", 2, "art_url", STRING, kSingular, ""},
    {"GetArtistDetailResponse", 3, "albums", MESSAGE, kRepeated, "ArtistAlbumItem"},
    {"GetArtistDetailResponse", 4, "error_message", STRING, kSingular, ""},
    // GetLibraryStatsResponse
    {"GetLibraryStatsResponse", 1, "movie_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 2, "show_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 3, "episode_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 4, "artist_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 5, "album_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 6, "song_count", INT32, kSingular, ""},
    {"GetLibraryStatsResponse", 7, "error_message", STRING, kSingular, ""},
    // LyricsRequest
    {"LyricsRequest", 1, "file_path", STRING, kSingular, ""},
    {"LyricsRequest", 2, "title", STRING, kSingular, ""},
    {"LyricsRequest", 3, "artist_name", STRING, kSingular, ""},
    {"LyricsRequest", 4, "album_name", STRING, kSingular, ""},
    {"LyricsRequest", 5, "duration_seconds", DOUBLE, kSingular, ""},
    // SyncedLyricLine
    {"SyncedLyricLine", 1, "time_seconds", DOUBLE, kSingular, ""},
    {"SyncedLyricLine", 2, "text", STRING, kSingular, ""},
    // LyricsResponse
    {"LyricsResponse", 1, "synced_lines", MESSAGE, kRepeated, "SyncedLyricLine"},
    {"LyricsResponse", 2, "plain_lyrics", STRING, kSingular, ""},
    {"LyricsResponse", 3, "has_synced", BOOL, kSingular, ""},
    {"LyricsResponse", 4, "source", STRING, kSingular, ""},
    {"LyricsResponse", 5, "error_message", STRING, kSingular, ""},
    // AddPlayHistoryRequest
    {"AddPlayHistoryRequest", 1, "file_path", STRING, kSingular, ""},
    {"AddPlayHistoryRequest", 2, "media_type", ENUM, kSingular, "PlayHistoryMediaType"},
    {"AddPlayHistoryRequest", 3, "offset_seconds", DOUBLE, kSingular, ""},
    {"AddPlayHistoryRequest", 4, "movie_id", INT64, kSingular, ""},
    {"AddPlayHistoryRequest", 5, "show_id", INT64, kSingular, ""},
    {"AddPlayHistoryRequest", 6, "episode_id", INT64, kSingular, ""},
    {"AddPlayHistoryRequest", 7, "artist_id", INT64, kSingular, ""},
    {"AddPlayHistoryRequest", 8, "album_id", INT64, kSingular, ""},
    {"AddPlayHistoryRequest", 9, "song_id", INT64, kSingular, ""},
    // AddPlayHistoryResponse
    {"AddPlayHistoryResponse", 1, "success", BOOL, kSingular, ""},
    {"AddPlayHistoryResponse", 2, "error_message", STRING, kSingular, ""},
    // GetPlayHistoryRequest
    {"GetPlayHistoryRequest", 1, "media_type", ENUM, kSingular, "PlayHistoryMediaType"},
    // PlayHistoryItem
    {"PlayHistoryItem", 1, "id", INT64, kSingular, ""},
    {"PlayHistoryItem", 2, "file_path", STRING, kSingular, ""},
    {"PlayHistoryItem", 3, "media_type", ENUM, kSingular, "PlayHistoryMediaType"},
    {"PlayHistoryItem", 4, "offset_seconds", DOUBLE, kSingular, ""},
    {"PlayHistoryItem", 5, "played_at_unix", INT64, kSingular, ""},
    {"PlayHistoryItem", 6, "movie_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 7, "show_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 8, "episode_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 9, "artist_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 10, "album_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 11, "song_id", INT64, kSingular, ""},
    {"PlayHistoryItem", 12, "title", STRING, kSingular, ""},
    {"PlayHistoryItem", 13, "year", INT32, kSingular, ""},
    {"PlayHistoryItem", 14, "show_title", STRING, kSingular, ""},
    {"PlayHistoryItem", 15, "season_number", INT32, kSingular, ""},
    {"PlayHistoryItem", 16, "episode_number", INT32, kSingular, ""},
    {"PlayHistoryItem", 17, "artist_name", STRING, kSingular, ""},
    {"PlayHistoryItem", 18, "album_title", STRING, kSingular, ""},
    {"PlayHistoryItem", 19, "song_title", STRING, kSingular, ""},
    // GetPlayHistoryResponse
    {"GetPlayHistoryResponse", 1, "entries", MESSAGE, kRepeated, "PlayHistoryItem"},
    {"GetPlayHistoryResponse", 2, "error_message", STRING, kSingular, ""},
    // GetPlayHistoryItemRequest
    {"GetPlayHistoryItemRequest", 1, "file_path", STRING, kSingular, ""},
    // GetPlayHistoryItemResponse
    {"GetPlayHistoryItemResponse", 1, "entry", MESSAGE, kSingular, "PlayHistoryItem"},
    {"GetPlayHistoryItemResponse", 2, "found", BOOL, kSingular, ""},
    {"GetPlayHistoryItemResponse", 3, "error_message", STRING, kSingular, ""},
    // DeletePlayHistoryRequest
    {"DeletePlayHistoryRequest", 1, "file_path", STRING, kSingular, ""},
    // DeletePlayHistoryResponse
    {"DeletePlayHistoryResponse", 1, "success", BOOL, kSingular, ""},
    {"DeletePlayHistoryResponse", 2, "error_message", STRING, kSingular, ""},
    // UpdatePlaybackOffsetRequest
    {"UpdatePlaybackOffsetRequest", 1, "file_path", STRING, kSingular, ""},
    {"UpdatePlaybackOffsetRequest", 2, "offset_seconds", DOUBLE, kSingular, ""},
    // UpdatePlaybackOffsetResponse
    {"UpdatePlaybackOffsetResponse", 1, "success", BOOL, kSingular, ""},
    {"UpdatePlaybackOffsetResponse", 2, "error_message", STRING, kSingular, ""},
    // RecommendationCandidate
    {"RecommendationCandidate", 1, "media_id", INT64, kSingular, ""},
    {"RecommendationCandidate", 2, "title", STRING, kSingular, ""},
    {"RecommendationCandidate", 3, "year", INT32, kSingular, ""},
    {"RecommendationCandidate", 4, "thumbnail_path", STRING, kSingular, ""},
    {"RecommendationCandidate", 5, "genres", STRING, kRepeated, ""},
    {"RecommendationCandidate", 6, "overview_snippet", STRING, kSingular, ""},
    {"RecommendationCandidate", 7, "vote_average", DOUBLE, kSingular, ""},
    {"RecommendationCandidate", 8, "similarity_score", DOUBLE, kSingular, ""},
    // RecommendationSessionRequest
    {"RecommendationSessionRequest", 1, "media_type", ENUM, kSingular, "RecommendationMediaType"},
    {"RecommendationSessionRequest", 2, "discovery_mode", ENUM, kSingular, "DiscoveryMode"},
    {"RecommendationSessionRequest", 3, "seed_media_id", INT64, kSingular, ""},
    {"RecommendationSessionRequest", 4, "mood", ENUM, kSingular, "MoodType"},
    {"RecommendationSessionRequest", 5, "time_commitment", ENUM, kSingular, "TimeCommitment"},
    {"RecommendationSessionRequest", 6, "genre_name", STRING, kSingular, ""},
    // RecommendationSessionResponse
    {"RecommendationSessionResponse", 1, "session_id", STRING, kSingular, ""},
    {"RecommendationSessionResponse", 2, "candidates", MESSAGE, kRepeated, "RecommendationCandidate"},
    {"RecommendationSessionResponse", 3, "pair_a", MESSAGE, kSingular, "RecommendationCandidate"},
    {"RecommendationSessionResponse", 4, "pair_b", MESSAGE, kSingular, "RecommendationCandidate"},
    {"RecommendationSessionResponse", 5, "is_final", BOOL, kSingular, ""},
    {"RecommendationSessionResponse", 6, "rounds_completed", INT32, kSingular, ""},
    {"RecommendationSessionResponse", 7, "estimated_total_rounds", INT32, kSingular, ""},
    {"RecommendationSessionResponse", 8, "error_message", STRING, kSingular, ""},
    // RecommendationPickRequest
    {"RecommendationPickRequest", 1, "session_id", STRING, kSingular, ""},
    {"RecommendationPickRequest", 2, "picked_media_id", INT64, kSingular, ""},
    // RecommendationPickResponse
    {"RecommendationPickResponse", 1, "session_id", STRING, kSingular, ""},
    {"RecommendationPickResponse", 2, "candidates", MESSAGE, kRepeated, "RecommendationCandidate"},
    {"RecommendationPickResponse", 3, "pair_a", MESSAGE, kSingular, "RecommendationCandidate"},
    {"RecommendationPickResponse", 4, "pair_b", MESSAGE, kSingular, "RecommendationCandidate"},
    {"RecommendationPickResponse", 5, "is_final", BOOL, kSingular, ""},
    {"RecommendationPickResponse", 6, "rounds_completed", INT32, kSingular, ""},
    {"RecommendationPickResponse", 7, "estimated_total_rounds", INT32, kSingular, ""},
    {"RecommendationPickResponse", 8, "error_message", STRING, kSingular, ""},
    // RecommendationSkipRequest
    {"RecommendationSkipRequest", 1, "session_id", STRING, kSingular, ""},
    // RecommendationSkipResponse
    {"RecommendationSkipResponse", 1, "candidates", MESSAGE, kRepeated, "RecommendationCandidate"},
    {"RecommendationSkipResponse", 2, "error_message", STRING, kSingular, ""},
    // ThumbnailRequest
    {"ThumbnailRequest", 1, "path", STRING, kSingular, ""},
    {"ThumbnailRequest", 2, "offset_seconds", DOUBLE, kSingular, ""},
    {"ThumbnailRequest", 3, "max_width", INT32, kSingular, ""},
    {"ThumbnailRequest", 4, "max_height", INT32, kSingular, ""},
    {"ThumbnailRequest", 5, "quality", INT32, kSingular, ""},
    {"ThumbnailRequest", 6, "include_photo_metadata", BOOL, kSingular, ""},
    // ThumbnailResponse
    {"ThumbnailResponse", 1, "path", STRING, kSingular, ""},
    {"ThumbnailResponse", 2, "offset_seconds", DOUBLE, kSingular, ""},
    {"ThumbnailResponse", 3, "image_data", BYTES, kSingular, ""},
    {"ThumbnailResponse", 4, "width", INT32, kSingular, ""},
    {"ThumbnailResponse", 5, "height", INT32, kSingular, ""},
    {"ThumbnailResponse", 6, "error_message", STRING, kSingular, ""},
    {"ThumbnailResponse", 7, "photo_metadata", MESSAGE, kSingular, "PhotoMetadata"},
    // PhotoMetadata
    {"PhotoMetadata", 1, "date_taken", DOUBLE, kSingular, ""},
    {"PhotoMetadata", 2, "latitude", DOUBLE, kSingular, ""},
    {"PhotoMetadata", 3, "longitude", DOUBLE, kSingular, ""},
    {"PhotoMetadata", 4, "has_location", BOOL, kSingular, ""},
    // BatchThumbnailRequest
    {"BatchThumbnailRequest", 1, "path", STRING, kSingular, ""},
    {"BatchThumbnailRequest", 2, "offset_seconds", DOUBLE, kRepeated, ""},
    {"BatchThumbnailRequest", 3, "max_width", INT32, kSingular, ""},
    {"BatchThumbnailRequest", 4, "max_height", INT32, kSingular, ""},
    {"BatchThumbnailRequest", 5, "quality", INT32, kSingular, ""},
    // BatchThumbnailResponse
    {"BatchThumbnailResponse", 1, "path", STRING, kSingular, ""},
    {"BatchThumbnailResponse", 2, "offset_seconds", DOUBLE, kSingular, ""},
    {"BatchThumbnailResponse", 3, "image_data", BYTES, kSingular, ""},
    {"BatchThumbnailResponse", 4, "width", INT32, kSingular, ""},
    {"BatchThumbnailResponse", 5, "height", INT32, kSingular, ""},
    {"BatchThumbnailResponse", 6, "error_message", STRING, kSingular, ""},
};

// Messages that declare no field at all.
const std::set<std::string> kEmptyMessages = {"GetChannelListRequest", "GetGenreListsRequest",
                                              "GetLibraryStatsRequest"};

// Gives the value to compare with the last column of the table. Enumeration and message fields
// yield the full name of the type they refer to, so FileMetadataResponse.video_tracks gives
// "VideoTrackInfo"; other fields yield an empty string, which matches the "" in their rows.
std::string typeNameOf(const FieldDescriptor* field) {
  // The field's type is tested first because enum_type() has a descriptor to return only for an
  // enumeration field; on a string field there would be nothing to take the name from.
  if (field->type() == FieldDescriptor::TYPE_ENUM) return field->enum_type()->full_name();
  // Singular and repeated message fields are treated alike here, as the descriptor refers to the
  // element type in both cases. Whether the field is repeated is checked separately by the caller.
  if (field->type() == FieldDescriptor::TYPE_MESSAGE) return field->message_type()->full_name();
  // A scalar row that names a type by mistake therefore fails, because its text is compared with
  // this empty string.
  return "";
}

// Compares table and schema in both directions. The first loop starts from the rows and proves
// that each describes an existing field. The second starts from the schema file and proves that no
// message or field lacks a row. Neither is enough alone: the first cannot see an added field, and
// the second compares only names of messages and numbers of fields. To extend the schema, add the
// message or field to the table in the same change.
TEST(MessageFields, EveryFieldOfEveryMessageMatchesTheTable) {
  // Holds pointers into the table rather than copies, which stay valid because the table is
  // constant and never grows. The keys are strings and not the row's char pointers, so rows are
  // grouped by the text of the name even if equal literals have different addresses.
  std::map<std::string, std::vector<const FieldRow*>> byMessage;
  // The first row of a message creates its empty list and the following ones extend it, so
  // LoginRequest ends with three entries and LoginResponse with seven. Rows of one message need
  // not stand next to each other for this to work.
  for (const auto& row : kFields) byMessage[row.message].push_back(&row);

  // From table to schema: each row must find its field and agree with it in all columns.
  for (const auto& row : kFields) {
    // The checks below are the same lines for hundreds of rows, so a failure has to say which row
    // it belongs to, for example "LoginResponse.wss_port". The trace ends with the iteration and
    // does not leak into the next row.
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    // The generated pool holds the descriptors compiled into this program, so the test looks at
    // the schema the code really uses and not at a schema file read at run time.
    const Descriptor* message = DescriptorPool::generated_pool()->FindMessageTypeByName(row.message);
    // This has to be an assertion, because the next line dereferences the pointer. It ends the
    // whole test, so one misspelt or deleted message hides the results of the rows after it.
    ASSERT_NE(message, nullptr);
    // Looking up by number instead of by name is what detects renumbering. If wss_port and
    // plain_ws_port exchanged their numbers 4 and 5, both rows would still find a field, and both
    // would then fail on the name.
    const FieldDescriptor* field = message->FindFieldByNumber(row.number);
    // Also fatal because the field is dereferenced next. A field that was moved to a new number is
    // usually reported here first, under its old number.
    ASSERT_NE(field, nullptr) << "no field numbered " << row.number;
    // From here on the checks are expectations, so all differences of a field are reported
    // together and the loop goes on to the next row.
    EXPECT_EQ(field->name(), row.name);
    // The values compared are enumerators, which print as bare numbers; the added type_name()
    // gives the schema's real type in words, such as "int64".
    EXPECT_EQ(field->type(), row.type) << field->type_name();
    // The type alone does not tell a list from a single value:
    // BatchThumbnailRequest.offset_seconds and BatchThumbnailResponse.offset_seconds are both
    // double, and only the first is repeated.
    EXPECT_EQ(field->is_repeated(), row.repeated);
    // Catches a field that is still a message or an enumeration but refers to another one, for
    // example entries changing from DirectoryEntry to a type with different fields. The type check
    // above would pass in that case.
    EXPECT_EQ(typeNameOf(field), row.typeName);
    // Rows describe fields outside any one-of, and the count further down relies on it. A proto3
    // scalar marked optional would fail here too, because the compiler places it in a one-of of
    // its own.
    EXPECT_EQ(field->containing_oneof(), nullptr);
  }

  // Nothing beyond the table: every message of the schema is listed, with no extra field.
  const auto* file = MessageEnvelope::descriptor()->file();
  // Collects the names met in the schema file, so that the two loops at the end can look for names
  // that are listed in this test but not declared there.
  std::set<std::string> seen;
  // From schema to table. The walk covers the file that declares MessageEnvelope, so messages that
  // other files add to the generated pool, such as protobuf's own, need no rows.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    // Here the message name is enough for the trace, since the checks below concern the message as
    // a whole.
    SCOPED_TRACE(message->full_name());
    // Must come before the branch for empty messages, which leaves the iteration early. Recorded
    // any later, the three empty messages would be missing from the set and the last loop would
    // fail.
    seen.insert(message->full_name());
    // Counted by hand because field_count() includes the members of a one-of. For MessageEnvelope
    // that would add all payload cases to the five header fields the table lists.
    int plainFields = 0;
    for (int f = 0; f < message->field_count(); ++f) {
      if (message->field(f)->containing_oneof() == nullptr) ++plainFields;
    }
    // These messages have no rows, so looking them up in the map would fail. They are listed by
    // name instead, which makes a message without fields a deliberate entry and not an omission
    // from the table.
    if (kEmptyMessages.contains(message->full_name())) {
      // Uses the full field count, so even a field inside a one-of breaks the expectation. When
      // such a message gains its first field, its name has to leave the set and its rows have to
      // be added to the table.
      EXPECT_EQ(message->field_count(), 0);
      continue;
    }
    // find() is used because operator[] would insert an empty list for an unlisted message, and
    // the missing entry could no longer be told from a listed one.
    const auto rows = byMessage.find(message->full_name());
    // Guards the dereference on the next line. As it ends the test, only the first unlisted
    // message is reported per run.
    ASSERT_NE(rows, byMessage.end()) << "message missing from the table";
    // Comparing counts is sufficient because the first loop has already tied each row to an
    // existing field by its number. If LoginResponse gained an eighth field, the result would be 8
    // against 7 rows. A row entered twice passes the first loop but fails here, with 7 fields
    // against 8 rows. The cast avoids comparing signed with unsigned.
    EXPECT_EQ(plainFields, static_cast<int>(rows->second.size()));
  }
  // The first loop only proved that these names exist somewhere in the pool. This one requires
  // them to be declared in the protocol's own file.
  for (const auto& [name, rows] : byMessage) EXPECT_TRUE(seen.contains(name)) << name;
  // The names in this set are not looked up anywhere else, so without this loop an entry for a
  // renamed or deleted message would stay in the list unnoticed.
  for (const auto& name : kEmptyMessages) EXPECT_TRUE(seen.contains(name)) << name;
}

// Fields with presence are exactly the singular message fields: proto3 scalars carry none.
TEST(MessageFields, OnlySingularMessageFieldsTrackPresence) {
  // Uses the same rows for a rule about all of them, so a new row is covered here without further
  // work.
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.name);
    const FieldDescriptor* field =
        DescriptorPool::generated_pool()->FindMessageTypeByName(row.message)->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    // StartPlaybackRequest.client_capabilities is a singular message, so a receiver can ask
    // whether it was sent. For offset_seconds in the same message the expected value is false: an
    // offset of 0 and an offset that was left out look the same to the receiver. Repeated messages
    // such as DirectoryEntry lists are false as well, since they are only ever empty or not.
    // Marking a scalar optional in the schema would turn its has_presence() to true and fail here.
    EXPECT_EQ(field->has_presence(), !row.repeated && row.type == FieldDescriptor::TYPE_MESSAGE);
  }
}

}  // namespace
