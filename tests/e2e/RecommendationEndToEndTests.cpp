/*
 * Plays recommendation sessions against a running server whose store holds 60 seeded films. The
 * fixture starts the server, fills its store, waits for the port and hands out logged-in clients.
 * A by-feel session answers with a pair of films and goes on through picks, under the session id
 * from the first answer, until a final list or a skip ends it; genre and similar-to requests get
 * their final list in the first answer. All clients log in as the same device, so the ownership
 * test shows that a shared device is not enough to reach a session.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;
using testing::WebSocketTestClient;

// 60 films with distinct years, two genres, mood keywords on some and a text embedding each.
std::vector<std::int64_t> seedFilms(SQLiteDataStore& store) {
  // All values follow from the index, so the counts the tests expect can be worked out from the
  // loop. The ids are returned in the order of creation: element 0 is "Film 100".
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    Movie film;
    film.title = "Film " + std::to_string(100 + i);
    film.year = 1960 + i;
    // Runs from 0.5 to 9.5 and repeats every ten films, so equal averages occur and a sorted list
    // has ties.
    film.voteAverage = (i % 10) + 0.5;
    film.overview = "An overview of film " + std::to_string(i);
    const auto id = *store.write().createMovie(film).id;
    // Every third film, 0 to 57, is a comedy: 20 in all, the number the genre test expects. The
    // other 40 are dramas.
    store.write().linkGenresToMovie(id, {i % 3 == 0 ? "Comedy" : "Drama"});
    if (i % 4 == 0) store.write().linkKeywordsToMovie(id, {{"heist", std::nullopt}});
    // Only the middle value varies, so there are seven different embeddings. Film 0 shares its own
    // with films 7, 14 and so on up to 56, which gives the similar-to request eight exact matches.
    store.write().storeEmbedding("movie", id, {1.0, static_cast<double>(i % 7), 0.5}, std::nullopt);
    MediaFile file;
    file.path = "/Films/" + film.title + ".mkv";
    store.write().linkMovieToFile(id, *store.write().createOrGetFile(file).id);
    ids.push_back(id);
  }
  return ids;
}

MessageEnvelope login() {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name("E2E Phone");
  envelope.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  return envelope;
}

// fill adds what a single mode needs, such as a genre name or a seed film. It is empty by default
// and is tested before use, since calling an empty std::function throws.
MessageEnvelope sessionRequest(DiscoveryMode mode, std::function<void(RecommendationSessionRequest&)> fill = {}) {
  MessageEnvelope envelope;
  auto& request = *envelope.mutable_recommendation_session_request();
  request.set_media_type(RECOMMENDATION_MEDIA_TYPE_MOVIES);
  request.set_discovery_mode(mode);
  if (fill) fill(request);
  return envelope;
}

MessageEnvelope pickRequest(const std::string& session, std::int64_t mediaId) {
  MessageEnvelope envelope;
  envelope.mutable_recommendation_pick_request()->set_session_id(session);
  envelope.mutable_recommendation_pick_request()->set_picked_media_id(mediaId);
  return envelope;
}

MessageEnvelope skipRequest(const std::string& session) {
  MessageEnvelope envelope;
  envelope.mutable_recommendation_skip_request()->set_session_id(session);
  return envelope;
}

// Each test gets its own server and its own freshly seeded store, so sessions and picks do not
// carry over from one test to the next.
class RecommendationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.settingsManager()->setPassword("open sesame");
    server_.start();
    // The store is taken from the started server. A fatal failure here also keeps the test body
    // from running, so the tests can rely on films_ and port_ being filled.
    ASSERT_NE(server_.dataStore(), nullptr);
    films_ = seedFilms(*server_.dataStore());
    port_ = testing::waitForWebSocketPort(server_);
  }

  std::unique_ptr<WebSocketTestClient> loggedInClient() {
    auto client = std::make_unique<WebSocketTestClient>(port_);
    const MessageEnvelope answer = client->request(login());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return the client.
    EXPECT_TRUE(answer.login_response().success()) << answer.login_response().error_message();
    return client;
  }

  // Declared before server_, so the home exists when the server is built and goes away only after
  // the server has been destroyed.
  testing::TempHome home_;
  ServerComposition server_{ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2}};
  std::vector<std::int64_t> films_;
  std::uint16_t port_ = 0;
};

TEST_F(RecommendationEndToEnd, ByFeelRunsThroughRoundsToItsFinalList) {
  auto client = loggedInClient();
  MessageEnvelope answer = client->request(sessionRequest(DISCOVERY_MODE_BY_FEEL));
  ASSERT_EQ(answer.message_case(), MessageEnvelope::kRecommendationSessionResponse);
  EXPECT_EQ(answer.message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
  EXPECT_TRUE(answer.is_eof());
  const RecommendationSessionResponse& started = answer.recommendation_session_response();
  ASSERT_TRUE(started.error_message().empty()) << started.error_message();
  ASSERT_FALSE(started.is_final());
  EXPECT_EQ(started.estimated_total_rounds(), 3);  // 60 titles
  ASSERT_TRUE(started.has_pair_a() && started.has_pair_b());
  EXPECT_FALSE(started.pair_a().title().empty());
  EXPECT_FALSE(started.pair_a().thumbnail_path().empty());
  // Copied, because started refers into answer, which the loop below overwrites with every pick.
  const std::string sessionID = started.session_id();

  std::int64_t picked = started.pair_a().media_id();
  int rounds = 0;
  RecommendationPickResponse pick;
  do {
    answer = client->request(pickRequest(sessionID, picked));
    ASSERT_EQ(answer.message_case(), MessageEnvelope::kRecommendationPickResponse);
    pick = answer.recommendation_pick_response();
    ASSERT_TRUE(pick.error_message().empty()) << pick.error_message();
    EXPECT_EQ(pick.session_id(), sessionID);
    // The increment sits inside the check, which evaluates it once: the first pick has to report
    // 1, the second 2.
    EXPECT_EQ(pick.rounds_completed(), ++rounds);
    EXPECT_LE(pick.estimated_total_rounds(), 8);
    if (!pick.is_final()) {
      ASSERT_TRUE(pick.has_pair_a() && pick.has_pair_b());
      // Picks alternate between the sides: B after round 1, A after round 2. When the answer is
      // final nothing is assigned, so picked still names the last film chosen, which the final
      // list has to contain.
      picked = rounds % 2 ? pick.pair_b().media_id() : pick.pair_a().media_id();
    }
  } while (!pick.is_final() && rounds < 8);
  // Also catches the case where the loop gave up after eight rounds without a final list.
  ASSERT_TRUE(pick.is_final());
  EXPECT_GE(rounds, 2);
  EXPECT_FALSE(pick.has_pair_a());
  ASSERT_GT(pick.candidates_size(), 0);
  EXPECT_LE(pick.candidates_size(), 10);
  bool pickedIsThere = false;
  for (const auto& candidate : pick.candidates()) pickedIsThere |= candidate.media_id() == picked;
  EXPECT_TRUE(pickedIsThere);

  // The finished session is gone.
  answer = client->request(skipRequest(sessionID));
  EXPECT_EQ(answer.recommendation_skip_response().error_message(), "Session not found: " + sessionID);
}

TEST_F(RecommendationEndToEnd, ByGenreAndSimilarToAnswerAtOnce) {
  auto client = loggedInClient();
  MessageEnvelope answer = client->request(sessionRequest(DISCOVERY_MODE_BY_GENRE, [](auto& request) {
    // The spaces are deliberate: the name has to match the stored "Comedy" in spite of them.
    request.set_genre_name(" Comedy ");
  }));
  const RecommendationSessionResponse& genre = answer.recommendation_session_response();
  ASSERT_TRUE(genre.error_message().empty()) << genre.error_message();
  EXPECT_TRUE(genre.is_final());
  // Nothing remains to pick or skip, so no session is opened and no id is given.
  EXPECT_TRUE(genre.session_id().empty());
  ASSERT_EQ(genre.candidates_size(), 20);
  for (int i = 1; i < genre.candidates_size(); ++i) {
    // Neighbours may be equal: films 0 and 30 are both comedies with an average of 0.5.
    EXPECT_GE(genre.candidates(i - 1).vote_average(), genre.candidates(i).vote_average());
  }

  answer = client->request(sessionRequest(DISCOVERY_MODE_SIMILAR_TO, [&](auto& request) {
    request.set_seed_media_id(films_[0]);
  }));
  const RecommendationSessionResponse& similar = answer.recommendation_session_response();
  ASSERT_TRUE(similar.error_message().empty()) << similar.error_message();
  EXPECT_TRUE(similar.is_final());
  ASSERT_EQ(similar.candidates_size(), 10);
  // The seed would be its own best match, so it has to be left out of the list.
  for (const auto& candidate : similar.candidates()) EXPECT_NE(candidate.media_id(), films_[0]);
  for (int i = 1; i < similar.candidates_size(); ++i) {
    EXPECT_GE(similar.candidates(i - 1).similarity_score(), similar.candidates(i).similarity_score());
  }
  EXPECT_GT(similar.candidates(0).similarity_score(), 0);

  answer = client->request(sessionRequest(DISCOVERY_MODE_UNSPECIFIED));
  EXPECT_EQ(answer.recommendation_session_response().error_message(), "Invalid or unspecified discovery mode");
}

TEST_F(RecommendationEndToEnd, ASecondClientCannotPickInTheFirstClientsSession) {
  auto owner = loggedInClient();
  const MessageEnvelope answer = owner->request(sessionRequest(DISCOVERY_MODE_BY_FEEL));
  const RecommendationSessionResponse& started = answer.recommendation_session_response();
  ASSERT_FALSE(started.is_final()) << started.error_message();
  const std::string sessionID = started.session_id();

  // Before logging in, nothing; after, the session is still not theirs.
  WebSocketTestClient stranger(port_);
  MessageEnvelope refused = stranger.request(pickRequest(sessionID, started.pair_a().media_id()));
  EXPECT_EQ(refused.recommendation_pick_response().error_message(), "Authentication required");
  // The same password and device as the owner, over another connection.
  ASSERT_TRUE(stranger.request(login()).login_response().success());
  refused = stranger.request(pickRequest(sessionID, started.pair_a().media_id()));
  EXPECT_EQ(refused.recommendation_pick_response().error_message(), "Session not found: " + sessionID);
  // A refusal still repeats the session id it was asked about, but gives away neither a pair nor,
  // for the skip, candidates.
  EXPECT_EQ(refused.recommendation_pick_response().session_id(), sessionID);
  EXPECT_FALSE(refused.recommendation_pick_response().has_pair_a());
  refused = stranger.request(skipRequest(sessionID));
  EXPECT_EQ(refused.recommendation_skip_response().error_message(), "Session not found: " + sessionID);
  EXPECT_EQ(refused.recommendation_skip_response().candidates_size(), 0);

  // The owner's session went on untouched: its first pick counts as round 1.
  const MessageEnvelope own = owner->request(pickRequest(sessionID, started.pair_b().media_id()));
  EXPECT_TRUE(own.recommendation_pick_response().error_message().empty());
  // Had the stranger's pick been counted, this would be 2.
  EXPECT_EQ(own.recommendation_pick_response().rounds_completed(), 1);
  // And the skip gives the owner what is left.
  const MessageEnvelope skipped = owner->request(skipRequest(sessionID));
  EXPECT_TRUE(skipped.recommendation_skip_response().error_message().empty());
  // A skip in the middle of a session ends it with a list instead of an empty answer.
  EXPECT_GT(skipped.recommendation_skip_response().candidates_size(), 0);
}

}  // namespace
}  // namespace marquelle
