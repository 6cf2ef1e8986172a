#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "support/LogCapture.h"
#include "server/ServerErrors.h"

namespace marquelle {
namespace {

using testing::HandlerHarness;

TEST(DispatchTest, AnEnvelopeWithoutMessageIsARoutingFailure) {
  HandlerHarness harness(false);
  testing::LogCapture log;
  try {
    harness.dispatch(MessageEnvelope{});
    FAIL() << "expected a routing failure";
  } catch (const NetworkingCoordinatorError& error) {
    EXPECT_EQ(error.code(), NetworkingCoordinatorErrorCode::messageRoutingFailed);
    EXPECT_STREQ(error.what(), "Message routing failed: No message in envelope");
  }
  EXPECT_TRUE(log.contains("Envelope has no message in oneof"));
}

TEST(DispatchTest, ResponsesAndStreamMessagesFromClientsAreIgnored) {
  HandlerHarness harness(false);
  harness.logIn();
  testing::LogCapture log;
  MessageEnvelope loginResponse;
  loginResponse.mutable_login_response()->set_success(true);
  MessageEnvelope streamError;
  streamError.mutable_stream_error();
  MessageEnvelope notification;
  notification.mutable_server_update_notification();
  MessageEnvelope bitrate;
  bitrate.mutable_bitrate_change_notification();
  for (const MessageEnvelope& envelope : {loginResponse, streamError, notification, bitrate}) {
    EXPECT_FALSE(harness.dispatch(envelope).has_value());
  }
  EXPECT_EQ(log.count("Client sent a response/data message type, ignoring"), 4u);
}

TEST(DispatchTest, EveryKindButLoginNeedsALoggedInClient) {
  HandlerHarness harness(false);
  // One request of each answered kind; each answer must carry "Authentication required".
  std::vector<MessageEnvelope> requests(31);
  int i = 0;
  requests[i++].mutable_list_directory_request()->set_path("/");
  requests[i++].mutable_file_metadata_request()->set_path("/Movies/a.mkv");
  requests[i++].mutable_thumbnail_request()->set_path("/Movies/a.mkv");
  requests[i++].mutable_start_playback_request()->set_path("/Movies/a.mkv");
  requests[i++].mutable_pause_playback_request()->set_session_id("S");
  requests[i++].mutable_resume_playback_request()->set_session_id("S");
  requests[i++].mutable_stop_playback_request()->set_session_id("S");
  requests[i++].mutable_seek_request()->set_session_id("S");
  requests[i++].mutable_get_channel_list_request();
  requests[i++].mutable_get_channel_program_request();
  requests[i++].mutable_get_channel_current_request();
  requests[i++].mutable_get_channel_thumbnail_request();
  requests[i++].mutable_library_search_request()->set_query("x");
  requests[i++].mutable_get_movie_detail_request();
  requests[i++].mutable_get_show_detail_request();
  requests[i++].mutable_get_episode_detail_request();
  requests[i++].mutable_get_genre_media_request();
  requests[i++].mutable_get_actor_media_request();
  requests[i++].mutable_get_genre_lists_request();
  requests[i++].mutable_get_album_detail_request();
  requests[i++].mutable_get_artist_detail_request();
  requests[i++].mutable_lyrics_request();
  requests[i++].mutable_batch_thumbnail_request();
  requests[i++].mutable_get_library_stats_request();
  requests[i++].mutable_recommendation_session_request();
  requests[i++].mutable_recommendation_pick_request();
  requests[i++].mutable_recommendation_skip_request();
  requests[i++].mutable_add_play_history_request();
  requests[i++].mutable_get_play_history_request();
  requests[i++].mutable_delete_play_history_request();
  requests.resize(static_cast<std::size_t>(i));
  MessageEnvelope item;
  item.mutable_get_play_history_item_request();
  requests.push_back(item);

  for (const MessageEnvelope& request : requests) {
    const std::optional<MessageEnvelope> answer = harness.dispatch(request);
    ASSERT_TRUE(answer.has_value()) << request.ShortDebugString();
    EXPECT_EQ(answer->correlation_id(), "request-1");
    EXPECT_EQ(answer->message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
    // Every response message names its failure in a field called error_message.
    const google::protobuf::Reflection* reflection = answer->GetReflection();
    const google::protobuf::FieldDescriptor* caseField =
        reflection->GetOneofFieldDescriptor(*answer, MessageEnvelope::descriptor()->FindOneofByName("message"));
    ASSERT_NE(caseField, nullptr);
    const google::protobuf::Message& response = reflection->GetMessage(*answer, caseField);
    const google::protobuf::FieldDescriptor* error = response.GetDescriptor()->FindFieldByName("error_message");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(response.GetReflection()->GetString(response, error), "Authentication required")
        << request.ShortDebugString();
  }

  // Reports and offset updates are never answered, logged in or not.
  MessageEnvelope report;
  report.mutable_playback_status_report()->set_session_id("S");
  EXPECT_FALSE(harness.dispatch(report).has_value());
  MessageEnvelope offset;
  offset.mutable_update_playback_offset_request()->set_file_path("/Movies/a.mkv");
  EXPECT_FALSE(harness.dispatch(offset).has_value());
}

TEST(DispatchTest, RefusedThumbnailRequestsNameThePathTheyAskedFor) {
  HandlerHarness harness(false);
  MessageEnvelope single;
  single.mutable_thumbnail_request()->set_path("/Movies/a.mkv");
  MessageEnvelope batch;
  batch.mutable_batch_thumbnail_request()->set_path("/Movies/b.mkv");
  batch.mutable_batch_thumbnail_request()->add_offset_seconds(10);

  const std::optional<MessageEnvelope> singleAnswer = harness.dispatch(single);
  ASSERT_TRUE(singleAnswer.has_value());
  EXPECT_EQ(singleAnswer->thumbnail_response().path(), "/Movies/a.mkv");
  EXPECT_EQ(singleAnswer->thumbnail_response().error_message(), "Authentication required");

  // The refusal closes the batch: it names the path, carries no offset and ends the stream.
  const std::optional<MessageEnvelope> batchAnswer = harness.dispatch(batch);
  ASSERT_TRUE(batchAnswer.has_value());
  const BatchThumbnailResponse& refused = batchAnswer->batch_thumbnail_response();
  EXPECT_EQ(refused.path(), "/Movies/b.mkv");
  EXPECT_EQ(refused.error_message(), "Authentication required");
  EXPECT_EQ(refused.offset_seconds(), 0);
  EXPECT_TRUE(refused.image_data().empty());
  EXPECT_TRUE(batchAnswer->is_eof());
}

TEST(DispatchTest, RetiredPlaybackKindsGetTheirFixedAnswers) {
  HandlerHarness harness(false);
  harness.logIn();
  MessageEnvelope resume;
  resume.mutable_resume_playback_request()->set_session_id("SESSION");
  const MessageEnvelope resumed = *harness.dispatch(resume);
  EXPECT_EQ(resumed.resume_playback_response().session_id(), "SESSION");
  EXPECT_EQ(resumed.resume_playback_response().error_message(),
            "Resume is no longer supported. Use StartPlaybackRequest with offset_seconds instead.");

  MessageEnvelope seek;
  seek.mutable_seek_request()->set_session_id("SESSION");
  seek.mutable_seek_request()->set_position_seconds(42);
  const MessageEnvelope sought = *harness.dispatch(seek);
  EXPECT_EQ(sought.seek_response().session_id(), "SESSION");
  EXPECT_EQ(sought.seek_response().actual_position_seconds(), 0);
  EXPECT_EQ(sought.seek_response().error_message(),
            "Seek is no longer supported. Use StopPlaybackRequest followed by StartPlaybackRequest with "
            "offset_seconds.");

  // A pause is carried out as a stop: the answer is a stop response for the same session.
  MessageEnvelope pause;
  pause.mutable_pause_playback_request()->set_session_id("SESSION");
  const MessageEnvelope paused = *harness.dispatch(pause);
  ASSERT_TRUE(paused.has_stop_playback_response());
  EXPECT_EQ(paused.stop_playback_response().session_id(), "SESSION");
  EXPECT_EQ(paused.stop_playback_response().error_message(), "Session not found");
}

TEST(DispatchTest, KindsWithoutTheirServiceAreAnsweredNotDropped) {
  HandlerHarness harness(false);
  harness.logIn();
  MessageEnvelope search;
  search.mutable_library_search_request()->set_query("x");
  EXPECT_EQ(harness.dispatch(search)->library_search_response().error_message(), "Library data not available");
  MessageEnvelope channels;
  channels.mutable_get_channel_list_request();
  EXPECT_EQ(harness.dispatch(channels)->get_channel_list_response().error_message(), "Channels not available");
  MessageEnvelope lyrics;
  lyrics.mutable_lyrics_request();
  EXPECT_EQ(harness.dispatch(lyrics)->lyrics_response().error_message(), "No lyrics provider configured");
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

// A concern whose directory listing fails as a write on a full disk does.
class FullDiskConcern : public HandlerConcern {
 public:
  explicit FullDiskConcern(std::filesystem::path file) : file_(std::move(file)) {}
  void registerHandlers(RequestHandlerRegistry& registry) override {
    registry.add(MessageEnvelope::kListDirectoryRequest,
                 [file = file_](const MessageEnvelope&, const RequestContext&) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
                   throw std::filesystem::filesystem_error("Cannot write file", file, file.parent_path(),
                                                           std::make_error_code(std::errc::no_space_on_device));
                   co_return std::nullopt;
                 });
  }

 private:
  std::filesystem::path file_;
};

// Answers name files only by their virtual path: a file error keeps its reason, not the server's
// paths (they stay in the log).
TEST(DispatchTest, AFileErrorIsAnsweredWithoutTheServersPaths) {
  const std::filesystem::path file = "/srv/private/.config/Marquelle/.defaults.json.tmp-123";
  HandlerHarness harness(false, [&](ServerMessageHandlers::Dependencies& dependencies) {
    dependencies.additionalConcerns.push_back(std::make_shared<FullDiskConcern>(file));
  });
  harness.logIn();
  testing::LogCapture log;
  const MessageEnvelope answer = *harness.dispatch(HandlerHarness::listRequest("/Movies"));
  const std::string& error = answer.list_directory_response().error_message();
  EXPECT_EQ(error, "filesystem error: Cannot write file: No space left on device");
  EXPECT_EQ(answer.SerializeAsString().find("/srv/private"), std::string::npos);
  EXPECT_TRUE(log.contains(file.string()));
}

}  // namespace
}  // namespace marquelle
