/*
 * Checks play history requests from the wire message down to the stored row and back. Small
 * builders make the request envelopes, which go through a fresh harness in each handler test, so
 * no history carries over. Adding, listing, looking up and deleting are answered by dispatch,
 * while offset updates give no answer and are applied later from a queue. A test that reads
 * offsets back therefore has to wait for that queue to drain first. Rows belong to the device
 * behind a connection, not to the connection.
 */
#include <limits>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/PlayHistoryConcern.h"
#include "support/HangCap.h"

namespace marquelle::testing {
namespace {

// Album and song IDs default to 0, which the handlers treat as no album, so film and show requests
// can leave them out.
MessageEnvelope add(const std::string& path, PlayHistoryMediaType type, double offset, std::int64_t albumID = 0,
                    std::int64_t songID = 0) {
  MessageEnvelope envelope;
  AddPlayHistoryRequest* request = envelope.mutable_add_play_history_request();
  request->set_file_path(path);
  request->set_media_type(type);
  request->set_offset_seconds(offset);
  request->set_album_id(albumID);
  request->set_song_id(songID);
  return envelope;
}

// Takes a plain integer so that a test can also send a value the enum does not define, such as 99.
// The default of 0 lists all types.
MessageEnvelope list(int type = 0) {
  MessageEnvelope envelope;
  envelope.mutable_get_play_history_request()->set_media_type(static_cast<PlayHistoryMediaType>(type));
  return envelope;
}

MessageEnvelope item(const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_get_play_history_item_request()->set_file_path(path);
  return envelope;
}

MessageEnvelope remove(const std::string& path) {
  MessageEnvelope envelope;
  envelope.mutable_delete_play_history_request()->set_file_path(path);
  return envelope;
}

// The answer to this request is empty by design, so its effect can be seen only by reading the
// history after the queue has drained.
MessageEnvelope offsetUpdate(const std::string& path, double offset) {
  MessageEnvelope envelope;
  envelope.mutable_update_playback_offset_request()->set_file_path(path);
  envelope.mutable_update_playback_offset_request()->set_offset_seconds(offset);
  return envelope;
}

// Waits until every queued offset update has been applied (they run on the blocking pool).
void settle(HandlerHarness& harness) {
  // A fatal assertion leaves just this helper, so the calling test carries on after a failure here
  // and may report further mismatches.
  ASSERT_TRUE(eventually([&] { return harness.handlers->playHistory()->pendingOffsetUpdates() == 0; }))
      << harness.handlers->playHistory()->pendingOffsetUpdates() << " queued offset updates were never applied";
}

// Goes through the refusals one by one and then lists the history, to show that none of the
// refused requests left a row behind.
TEST(PlayHistoryHandlers, RefusalsCarryTheirTextAndWriteNothing) {
  HandlerHarness harness;
  harness.logIn();
  struct Case {
    MessageEnvelope request;
    std::string text;
  };
  // Strings with a NUL inside are built with an explicit length, since a plain literal would end
  // at the NUL. "/Movies/A.mkv" has 13 characters, the NUL is the 14th and ".srt" brings the total
  // to 18; "/Movies/" with its NUL makes 9.
  const Case cases[] = {
      {add("  \n\t", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 1), "file_path is required"},
      {add("/Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_UNSPECIFIED, 1), "media_type is required"},
      {add("/Movies/A.mkv", static_cast<PlayHistoryMediaType>(42), 1), "media_type is required"},
      {add("/Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, std::numeric_limits<double>::infinity()),
       "offset_seconds must be a finite number"},
      {add("/Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, -std::numeric_limits<double>::infinity()),
       "offset_seconds must be a finite number"},
      {add("/Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_MUSIC, std::numeric_limits<double>::quiet_NaN()),
       "offset_seconds must be a finite number"},
      {item(" "), "file_path is required"},
      {remove(""), "file_path is required"},
      // Escapes that spell UTF-8 are the wire form of no path.
      {add("/Movies/Caf\uEFC3\uEFA9.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 1), "Access denied: invalid virtual path"},
      {item("/Movies/Caf\uEFC3\uEFA9.mkv"), "Access denied: invalid virtual path"},
      {remove("/Movies/Caf\uEFC3\uEFA9.mkv"), "Access denied: invalid virtual path"},
      // A NUL names no file: the file system would read the path only up to it.
      {add(std::string("/Movies/A.mkv\0.srt", 18), PLAY_HISTORY_MEDIA_TYPE_MOVIE, 1),
       "Access denied: invalid virtual path"},
      {item(std::string("/Movies/A.mkv\0.srt", 18)), "Access denied: invalid virtual path"},
      {remove(std::string("/Movies/\0", 9)), "Access denied: invalid virtual path"},
  };
  // Add, item and delete requests share one table, so the kind of answer decides where the error
  // text is read from.
  for (const Case& c : cases) {
    const auto answer = harness.dispatch(c.request);
    ASSERT_TRUE(answer);
    std::string text;
    if (answer->has_add_play_history_response()) {
      EXPECT_FALSE(answer->add_play_history_response().success());
      text = answer->add_play_history_response().error_message();
    } else if (answer->has_get_play_history_item_response()) {
      EXPECT_FALSE(answer->get_play_history_item_response().found());
      text = answer->get_play_history_item_response().error_message();
    } else {
      text = answer->delete_play_history_response().error_message();
    }
    EXPECT_EQ(text, c.text);
  }
  // This listing comes from the logged-in client itself, so a row written by one of the refused
  // adds would show up here.
  EXPECT_EQ(harness.dispatch(list())->get_play_history_response().entries_size(), 0);

  // Not logged in: the request edge refuses every kind.
  const auto refused = harness.dispatch(list(), "stranger");
  EXPECT_EQ(refused->get_play_history_response().error_message(), "Authentication required");

  // Without a store even a logged-in client gets an error, so a missing library cannot be mistaken
  // for an empty history.
  HandlerHarness noStore(false);
  noStore.logIn();
  EXPECT_EQ(noStore.dispatch(list())->get_play_history_response().error_message(), "Library data not available");
}

TEST(PlayHistoryHandlers, AddListItemDeleteFollowTheDeviceNotTheConnection) {
  HandlerHarness harness;
  // Connections a and b belong to one device and c to another. Rows written over a must be visible
  // and deletable over b, and out of reach for c.
  harness.sessions->createSession("conn-a", "device-1", "Phone");
  harness.sessions->createSession("conn-b", "device-1", "Phone again");
  harness.sessions->createSession("conn-c", "device-2", "Tablet");

  // The leading blank is deliberate. A path made up of blanks alone is refused, but a blank in
  // front of a real path is kept as part of the key, and the lookups below depend on that.
  EXPECT_TRUE(harness.dispatch(add(" /Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 12.5), "conn-a")
                  ->add_play_history_response()
                  .success());
  EXPECT_TRUE(
      harness.dispatch(add("/Shows/E1.mkv", PLAY_HISTORY_MEDIA_TYPE_SHOW, 3), "conn-a")->add_play_history_response().success());

  // The other connection of the same device sees both, newest first; another device sees none.
  const auto listed = harness.dispatch(list(), "conn-b")->get_play_history_response();
  ASSERT_EQ(listed.entries_size(), 2);
  EXPECT_EQ(listed.entries(0).file_path(), "/Shows/E1.mkv");
  EXPECT_EQ(listed.entries(0).media_type(), PLAY_HISTORY_MEDIA_TYPE_SHOW);
  EXPECT_EQ(listed.entries(1).offset_seconds(), 12.5);
  EXPECT_GT(listed.entries(1).played_at_unix(), 1700000000);
  EXPECT_EQ(harness.dispatch(list(), "conn-c")->get_play_history_response().entries_size(), 0);
  // The filter leaves the film and drops the show.
  EXPECT_EQ(harness.dispatch(list(PLAY_HISTORY_MEDIA_TYPE_MOVIE), "conn-b")->get_play_history_response().entries_size(),
            1);
  // A type value that is not known does not filter, so both rows come back.
  EXPECT_EQ(harness.dispatch(list(99), "conn-b")->get_play_history_response().entries_size(), 2);

  // The path is an exact key: the leading blank belongs to it.
  EXPECT_FALSE(harness.dispatch(item("/Movies/A.mkv"), "conn-a")->get_play_history_item_response().found());
  const auto found = harness.dispatch(item(" /Movies/A.mkv"), "conn-a")->get_play_history_item_response();
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.error_message(), "");
  EXPECT_EQ(found.entry().offset_seconds(), 12.5);

  // The other device does not own the row, so nothing is deleted, and the next line can still
  // delete it over connection b.
  EXPECT_FALSE(harness.dispatch(remove(" /Movies/A.mkv"), "conn-c")->delete_play_history_response().success());
  EXPECT_TRUE(harness.dispatch(remove(" /Movies/A.mkv"), "conn-b")->delete_play_history_response().success());
  const auto second = harness.dispatch(remove(" /Movies/A.mkv"), "conn-b")->delete_play_history_response();
  EXPECT_FALSE(second.success());
  // Deleting a row that is already gone reports no success but also no error text; error texts are
  // kept for refused requests.
  EXPECT_EQ(second.error_message(), "");
}

// A file whose name is not UTF-8 is filed under its stored path (the library's) and answered by
// that path's wire form; an offset update by the wire form reaches the same entry.
TEST(PlayHistoryHandlers, PathsThatAreNotUtf8AreFiledByTheirBytes) {
  HandlerHarness harness;
  harness.logIn();
  // On the wire the character U+EFE9 stands for the single byte E9, which is not valid UTF-8
  // before a dot. The request is accepted and the row is filed under the path with the raw byte,
  // as the direct store lookup below confirms.
  EXPECT_TRUE(harness.dispatch(add("/Movies/Caf\uEFE9.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 1))
                  ->add_play_history_response()
                  .success());
  EXPECT_TRUE(harness.store->read().getPlayHistoryItem("device-1", "/Movies/Caf\xE9.mkv").has_value());
  EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/Caf\uEFE9.mkv", 7)));
  // The update was only queued by dispatch; listing before it is applied could still show the
  // offset of 1.
  settle(harness);
  const auto listed = harness.dispatch(list())->get_play_history_response();
  ASSERT_EQ(listed.entries_size(), 1);
  EXPECT_EQ(listed.entries(0).file_path(), "/Movies/Caf\uEFE9.mkv");
  EXPECT_EQ(listed.entries(0).title(), "Caf\uFFFD.mkv");  // no film linked: the file's name, made valid
  EXPECT_EQ(listed.entries(0).offset_seconds(), 7);
  EXPECT_TRUE(harness.dispatch(remove("/Movies/Caf\uEFE9.mkv"))->delete_play_history_response().success());
}

// Songs a and b share album 7, so b replaces a and one row is left for that album. Songs x and y
// have the album IDs 0 and -5, which both count as no album, so each keeps its own row. Newest
// first, that gives y, x, b.
TEST(PlayHistoryHandlers, MusicKeepsOneRowPerAlbum) {
  HandlerHarness harness;
  harness.logIn();
  harness.dispatch(add("/Music/a.mp3", PLAY_HISTORY_MEDIA_TYPE_MUSIC, 1, 7, 1));
  harness.dispatch(add("/Music/b.mp3", PLAY_HISTORY_MEDIA_TYPE_MUSIC, 2, 7, 2));
  harness.dispatch(add("/Music/x.mp3", PLAY_HISTORY_MEDIA_TYPE_MUSIC, 3, 0, 3));
  harness.dispatch(add("/Music/y.mp3", PLAY_HISTORY_MEDIA_TYPE_MUSIC, 4, -5, 4));
  const auto listed = harness.dispatch(list())->get_play_history_response();
  std::vector<std::string> paths;
  for (const auto& entry : listed.entries()) paths.push_back(entry.file_path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/Music/y.mp3", "/Music/x.mp3", "/Music/b.mp3"}));
  // The negative album ID sent with y comes back as 0.
  EXPECT_EQ(listed.entries(0).album_id(), 0);
}

TEST(PlayHistoryHandlers, OffsetUpdatesApplyInArrivalOrderAndNeverAnswer) {
  HandlerHarness harness;
  harness.logIn();
  harness.dispatch(add("/Movies/A.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 0));
  harness.dispatch(add("/Movies/B.mkv", PLAY_HISTORY_MEDIA_TYPE_MOVIE, 0));
  // The offsets run from 1 to 50, so a final value of 50 shows that the last one sent was also
  // applied last. Updates running side by side could leave a smaller number.
  for (int i = 1; i <= 50; ++i) EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/A.mkv", i)));
  // Not a finite number: dropped, the resume point stays.
  EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/A.mkv", std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/A.mkv", std::numeric_limits<double>::quiet_NaN())));
  // An update for a path without a row creates none, which is why two entries are expected below.
  // The update after it comes from a connection that is not logged in, so B keeps its offset of 0.
  EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/None.mkv", 9)));
  EXPECT_FALSE(harness.dispatch(offsetUpdate("/Movies/B.mkv", 5), "stranger"));
  settle(harness);
  const auto listed = harness.dispatch(list())->get_play_history_response();
  ASSERT_EQ(listed.entries_size(), 2);
  // A was added before B and yet comes first: an applied offset update makes a row the most recent
  // again.
  EXPECT_EQ(listed.entries(0).file_path(), "/Movies/A.mkv");
  EXPECT_EQ(listed.entries(0).offset_seconds(), 50);
  EXPECT_EQ(listed.entries(1).offset_seconds(), 0);
  // Dispatch returned nothing for the updates; this also rules out an answer pushed through the
  // transport.
  EXPECT_TRUE(harness.transport->sentMessages().empty());
}

TEST(PlayHistoryHandlers, RecordToItemMapsUnknownTypesAndTruncatesTime) {
  PlayHistoryRecord record;
  // The type text is compared with its case, so the capitalised word is not recognised and maps to
  // the unspecified type.
  record.mediaType = "Movie";
  // The fraction is cut off, not rounded: 1700000000.9 becomes 1700000000, where rounding would
  // give 1700000001.
  record.playedAt = Timestamp(std::chrono::duration<double>(1700000000.9));
  record.year = 1999;
  const PlayHistoryItem item = PlayHistoryConcern::toItem(record);
  EXPECT_EQ(item.media_type(), PLAY_HISTORY_MEDIA_TYPE_UNSPECIFIED);
  EXPECT_EQ(item.played_at_unix(), 1700000000);
  EXPECT_EQ(item.year(), 1999);
  // The record has no film ID set, and that reaches the client as 0.
  EXPECT_EQ(item.movie_id(), 0);
}

}  // namespace
}  // namespace marquelle::testing
