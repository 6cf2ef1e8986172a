/*
 * Sends envelopes through a real message router and handler object and checks what comes back for
 * each kind: an answer, a refusal, an exception or nothing. Each test builds its own harness
 * without a data store, and a client counts as logged in once the harness has created a session
 * for it. `dispatch` stamps the envelope as a control request before routing, while
 * `dispatchAsSent` keeps the type the test chose, which the tests of mistyped envelopes depend on.
 * Both block until the routing coroutine has ended on the harness's I/O thread, so the answer can
 * be checked at once.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "support/LogCapture.h"
#include "server/ServerErrors.h"

namespace marquelle {
namespace {

using testing::HandlerHarness;

// Envelopes that ask for nothing get no answer and a log line; nothing else happens (clients send
// such envelopes as keep-alives, so they must not end anything).
TEST(DispatchTest, EnvelopesThatAskForNothingAreLoggedAndIgnored) {
  HandlerHarness harness(false);
  harness.logIn();
  // The type and the message are set apart from each other, since the cases are about pairs that
  // do not belong together. Filling the oneof leaves message_type as it was set here.
  const auto with = [](MessageType type, const std::function<void(MessageEnvelope&)>& fill) {
    MessageEnvelope envelope;
    envelope.set_message_type(type);
    fill(envelope);
    return envelope;
  };
  // The expected line shows which check stopped the envelope. Under the control request type a
  // response is recognised by its message; under other types the line gives the number of the
  // type, so the same sort of response sent as MESSAGE_TYPE_CONTROL_RESPONSE is logged with a 2.
  const struct {
    const char* name;
    MessageEnvelope envelope;
    const char* logged;
  } cases[] = {
      {"an empty message", MessageEnvelope{}, "No handler registered for message type: 0"},
      {"a response", with(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_login_response()->set_success(true); }),
       "Client sent a response/data message type, ignoring"},
      {"a stream message", with(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_stream_error(); }),
       "Client sent a response/data message type, ignoring"},
      {"a notification", with(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_bitrate_change_notification(); }),
       "Client sent a response/data message type, ignoring"},
      {"a server update", with(MESSAGE_TYPE_CONTROL_REQUEST, [](MessageEnvelope& e) { e.mutable_server_update_notification(); }),
       "Client sent a response/data message type, ignoring"},
      {"a report under another type",
       with(MESSAGE_TYPE_UNSPECIFIED, [](MessageEnvelope& e) { e.mutable_playback_status_report()->set_session_id("S"); }),
       "No handler registered for message type: 0"},
      {"an offset update under another type",
       with(MESSAGE_TYPE_STREAM_DATA,
            [](MessageEnvelope& e) { e.mutable_update_playback_offset_request()->set_file_path("/Media/a.mkv"); }),
       "No handler registered for message type: 3"},
      {"an empty stream control envelope", with(MESSAGE_TYPE_STREAM_CONTROL, [](MessageEnvelope&) {}),
       "No handler registered for message type: 4"},
      {"an empty heartbeat", with(MESSAGE_TYPE_HEARTBEAT, [](MessageEnvelope&) {}), "Ignoring a heartbeat"},
      {"a type the schema does not name", with(static_cast<MessageType>(42), [](MessageEnvelope&) {}),
       "No handler registered for message type: 42"},
      {"a response under a response type",
       with(MESSAGE_TYPE_CONTROL_RESPONSE, [](MessageEnvelope& e) { e.mutable_list_directory_response(); }),
       "No handler registered for message type: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the count of one below from including lines of earlier
    // cases, several of which expect the same text.
    testing::LogCapture log;
    // `dispatch` would overwrite the type with MESSAGE_TYPE_CONTROL_REQUEST and so undo the case.
    EXPECT_FALSE(harness.dispatchAsSent(c.envelope).has_value());
    EXPECT_EQ(log.count(c.logged), 1u);
  }
  // The client is still logged in and served.
  MessageEnvelope listing;
  // A client whose session had ended would get "Authentication required" here, so an empty error
  // shows that none of the envelopes above logged it out.
  listing.mutable_list_directory_request()->set_path("/");
  EXPECT_EQ(harness.dispatch(listing)->list_directory_response().error_message(), "");
}

// A request envelope without a message is a failed request: logged, not answered.
TEST(DispatchTest, ARequestEnvelopeWithoutAMessageIsARoutingFailure) {
  HandlerHarness harness(false);
  harness.logIn();
  testing::LogCapture log;
  MessageEnvelope empty;
  // The type is the right one for a request, so the envelope passes the type check and fails only
  // because its oneof is unset. The same empty envelope under type 0 is merely ignored, as the
  // test above shows.
  empty.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  try {
    // The exception leaves the routing coroutine, is stored in the future that the harness waits
    // on, and is thrown again by get() on the test's own thread, where it can be caught. If
    // nothing is thrown, FAIL() ends the test.
    harness.dispatchAsSent(empty);
    FAIL() << "expected a routing failure";
  } catch (const NetworkingCoordinatorError& error) {
    EXPECT_EQ(error.code(), NetworkingCoordinatorErrorCode::messageRoutingFailed);
    // The text is made of a fixed part for the error code and the reason after the colon. The log
    // line checked below words the same reason differently.
    EXPECT_STREQ(error.what(), "Message routing failed: No message in envelope");
  }
  EXPECT_EQ(log.count("Envelope has no message in oneof"), 1u);
}

// A mistyped request still gets the response that belongs to its kind, with the failure in
// error_message, so that a client waiting for that response is not left hanging.
TEST(DispatchTest, ARequestUnderAnotherTypeIsAnsweredWithItsFailureAndNotActedOn) {
  HandlerHarness harness(false);
  // Two clients are used: this one has a session, so its listing cannot be refused for lack of a
  // login, while "client-new" has none and tries to log in.
  harness.logIn("client-logged-in");
  const MessageType types[] = {MESSAGE_TYPE_UNSPECIFIED, MESSAGE_TYPE_CONTROL_RESPONSE, MESSAGE_TYPE_STREAM_DATA,
                               MESSAGE_TYPE_STREAM_CONTROL, MESSAGE_TYPE_HEARTBEAT, static_cast<MessageType>(42)};
  for (const MessageType type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    // The number is the type as it was sent: an envelope of type 42 expects "Invalid message type
    // 42: requests must have ...".
    const std::string expected = fmt::format(
        "Invalid message type {}: requests must have message_type MESSAGE_TYPE_CONTROL_REQUEST (1)", static_cast<int>(type));

    MessageEnvelope login;
    login.set_message_type(type);
    // The harness fills in "request-1" only when the id is empty. An id of its own shows that the
    // answer's correlation_id is taken from the request.
    login.set_request_id("login-1");
    login.mutable_login_request()->set_password("secret");
    const std::optional<MessageEnvelope> loginAnswer = harness.dispatchAsSent(login, "client-new");
    ASSERT_TRUE(loginAnswer.has_value());
    EXPECT_EQ(loginAnswer->message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
    EXPECT_EQ(loginAnswer->correlation_id(), "login-1");
    EXPECT_FALSE(loginAnswer->login_response().success());
    // The text speaks of the type and not of the password, so the login was turned down before the
    // password decided anything.
    EXPECT_EQ(loginAnswer->login_response().error_message(), expected);

    MessageEnvelope listing;
    listing.set_message_type(type);
    listing.mutable_list_directory_request()->set_path("/");
    const std::optional<MessageEnvelope> listingAnswer = harness.dispatchAsSent(listing, "client-logged-in");
    ASSERT_TRUE(listingAnswer.has_value());
    // The refusal repeats the path asked for but holds no entries, so the folder was not listed
    // although the client is logged in.
    EXPECT_EQ(listingAnswer->list_directory_response().path(), "/");
    EXPECT_EQ(listingAnswer->list_directory_response().entries_size(), 0);
    EXPECT_EQ(listingAnswer->list_directory_response().error_message(), expected);
  }
}

TEST(DispatchTest, AnEmptyHeartbeatIsIgnored) {
  HandlerHarness harness(false);
  // There is no logIn here, unlike in the table above: a heartbeat from a client without a session
  // is met with silence too, not with "Authentication required".
  MessageEnvelope heartbeat;
  heartbeat.set_message_type(MESSAGE_TYPE_HEARTBEAT);
  EXPECT_FALSE(harness.dispatchAsSent(heartbeat).has_value());
}

TEST(DispatchTest, EveryKindButLoginNeedsALoggedInClient) {
  HandlerHarness harness(false);
  // One request of each answered kind; each answer must carry "Authentication required".
  std::vector<MessageEnvelope> requests(31);
  int i = 0;
  // Calling a mutable_ accessor is enough to select that message in the oneof, so the kinds below
  // that set no field are still requests of their kind. The login check has to come before any
  // check of their fields.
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
    // None of these requests sets an id, so this is the one the harness gave them.
    EXPECT_EQ(answer->correlation_id(), "request-1");
    EXPECT_EQ(answer->message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
    // Every response message names its failure in a field called error_message.
    const google::protobuf::Reflection* reflection = answer->GetReflection();
    // Reflection finds whichever response the oneof holds, so one loop can check all the kinds
    // without naming each response type. The result is null when no message is set, and GetMessage
    // must not be called with that.
    const google::protobuf::FieldDescriptor* caseField =
        reflection->GetOneofFieldDescriptor(*answer, MessageEnvelope::descriptor()->FindOneofByName("message"));
    ASSERT_NE(caseField, nullptr);
    const google::protobuf::Message& response = reflection->GetMessage(*answer, caseField);
    // The lookup goes by name and gives null for a response type without such a field. A new
    // response kind needs error_message as a string field to pass here.
    const google::protobuf::FieldDescriptor* error = response.GetDescriptor()->FindFieldByName("error_message");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(response.GetReflection()->GetString(response, error), "Authentication required")
        << request.ShortDebugString();
  }

  // Reports and offset updates are never answered, logged in or not.
  MessageEnvelope report;
  // No client has logged in during this test, so these two are dropped without even the refusal
  // that the requests above receive.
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
  // One offset is asked for, so that the 0 expected in the refusal below differs from the
  // request's value of 10.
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
  // Zero is also what an unset number reads as, so this shows that the 10 asked for was not copied
  // into the refusal.
  EXPECT_EQ(refused.offset_seconds(), 0);
  EXPECT_TRUE(refused.image_data().empty());
  // The end marker is a field of the envelope, not of the batch response. It is how the client
  // learns that no further pictures will follow for this request.
  EXPECT_TRUE(batchAnswer->is_eof());
}

TEST(DispatchTest, RetiredPlaybackKindsGetTheirFixedAnswers) {
  HandlerHarness harness(false);
  // Without a session each of these requests would be answered with "Authentication required" and
  // the fixed texts would never show.
  harness.logIn();
  MessageEnvelope resume;
  resume.mutable_resume_playback_request()->set_session_id("SESSION");
  const MessageEnvelope resumed = *harness.dispatch(resume);
  EXPECT_EQ(resumed.resume_playback_response().session_id(), "SESSION");
  EXPECT_EQ(resumed.resume_playback_response().error_message(),
            "Resume is no longer supported. Use StartPlaybackRequest with offset_seconds instead.");

  MessageEnvelope seek;
  seek.mutable_seek_request()->set_session_id("SESSION");
  // The position asked for is 42 and the answer must say 0, since no seek takes place.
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
  // Reading a oneof member that is not set gives an empty default message. Checking the case first
  // makes a wrong kind of answer fail here, and not as a puzzling empty string below.
  ASSERT_TRUE(paused.has_stop_playback_response());
  EXPECT_EQ(paused.stop_playback_response().session_id(), "SESSION");
  // No playback was started, so the stop that replaces the pause finds no session called
  // "SESSION". The resume and seek answers above come without such a lookup showing.
  EXPECT_EQ(paused.stop_playback_response().error_message(), "Session not found");
}

TEST(DispatchTest, KindsWithoutTheirServiceAreAnsweredNotDropped) {
  // The harness gets neither a store nor a `customize` function, so library, channels and lyrics
  // have nothing behind them. Each has its own text, which tells a client what is lacking.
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
    // The handler keeps its own copy of the path, so it does not need the concern object to
    // outlive the registration.
    registry.add(MessageEnvelope::kListDirectoryRequest,
                 [file = file_](const MessageEnvelope&, const RequestContext&) -> boost::asio::awaitable<std::optional<MessageEnvelope>> {
                   // This form of the exception carries two paths, the file and its parent folder,
                   // so both have to be kept out of the answer.
                   throw std::filesystem::filesystem_error("Cannot write file", file, file.parent_path(),
                                                           std::make_error_code(std::errc::no_space_on_device));
                   // Never reached, but the co_return makes the lambda a coroutine. The exception
                   // is therefore raised when the handler is awaited, as it would be in a handler
                   // that does real work, and not while it is being called.
                   co_return std::nullopt;
                 });
  }

 private:
  std::filesystem::path file_;
};

// Answers name files only by their virtual path: a file error keeps its reason, not the server's
// paths (they stay in the log).
TEST(DispatchTest, AFileErrorIsAnsweredWithoutTheServersPaths) {
  // The file is never created; the path only travels inside the exception.
  const std::filesystem::path file = "/srv/private/.config/Marquelle/.defaults.json.tmp-123";
  HandlerHarness harness(false, [&](ServerMessageHandlers::Dependencies& dependencies) {
    // The harness runs this function before it creates the handler object, which is the moment for
    // adding a concern. The listing below then reaches the throwing handler.
    dependencies.additionalConcerns.push_back(std::make_shared<FullDiskConcern>(file));
  });
  harness.logIn();
  testing::LogCapture log;
  const MessageEnvelope answer = *harness.dispatch(HandlerHarness::listRequest("/Movies"));
  const std::string& error = answer.list_directory_response().error_message();
  // What stays is the operation and the system's reason: "Cannot write file" and "No space left on
  // device", without the bracketed paths a filesystem_error usually puts in its text.
  EXPECT_EQ(error, "filesystem error: Cannot write file: No space left on device");
  // The whole serialized envelope is searched, so a path in some other field would be found too.
  // Protobuf stores strings as plain bytes, which makes this search work.
  EXPECT_EQ(answer.SerializeAsString().find("/srv/private"), std::string::npos);
  EXPECT_TRUE(log.contains(file.string()));
}

}  // namespace
}  // namespace marquelle
