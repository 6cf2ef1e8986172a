/*
 * Sends request messages through answerSession, answerPick and answerSkip, each with a client
 * name, and checks the replies against a real library fixture. The engine under the request layer
 * is shared with the tests, so they can also look at what a reply does not show: how many sessions
 * are stored, and what pool and split a live one holds. The usual path is a by-feel request, then
 * picks that narrow the pool, then a final list or a skip, after which the session id names
 * nothing. The last test leaves sessions aside and checks how one record becomes a message.
 */
#include <cctype>
#include <fmt/format.h>
#include <limits>

#include "RecommendationTestSupport.h"
#include "recommendations/RecommendationRequests.h"
#include "store/SQLiteStatement.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

// With the defaults neither mood nor time is limited, so the answer depends only on the media type
// and the library. No seed or genre name is set, since the by-feel tests get their answers without
// them.
RecommendationSessionRequest byFeel(RecommendationMediaType type, MoodType mood = MOOD_TYPE_ANY,
                                    TimeCommitment time = TIME_COMMITMENT_ANY) {
  RecommendationSessionRequest request;
  request.set_discovery_mode(DISCOVERY_MODE_BY_FEEL);
  request.set_media_type(type);
  request.set_mood(mood);
  request.set_time_commitment(time);
  return request;
}

// The media id is passed on unchecked, so a test can send one that is in neither side of the
// split, such as -1.
RecommendationPickRequest pick(const std::string& session, std::int64_t mediaId) {
  RecommendationPickRequest request;
  request.set_session_id(session);
  request.set_picked_media_id(mediaId);
  return request;
}

RecommendationSkipRequest skip(const std::string& session) {
  RecommendationSkipRequest request;
  request.set_session_id(session);
  return request;
}

// A template because the session, pick and skip replies are different message types that all have
// candidates(). The ids keep the order of the reply, so comparing with a vector checks the ranking
// as well as the content.
template <typename Response>
std::vector<std::int64_t> candidateIds(const Response& response) {
  std::vector<std::int64_t> ids;
  for (const auto& c : response.candidates()) ids.push_back(c.media_id());
  return ids;
}

// Member order matters here: requests_ is built from engine_ and library_, so both must be
// declared before it. GoogleTest makes a new fixture object for each test, so engine_ starts
// without sessions.
class Requests : public ::testing::Test {
 protected:
  // `count` films with distinct years, named and dated so every round has a split.
  std::vector<std::int64_t> addFilms(int count, const std::vector<std::string>& keywords = {}) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // Padding to three digits makes title order the same as insertion order, up to 999: "Film
      // 002" sorts before "Film 010". The returned ids are in insertion order too, which is what
      // the tests compare with.
      ids.push_back(library_.addMovie({.title = fmt::format("Film {:03}", i), .year = 1950 + i, .keywords = keywords}));
    }
    return ids;
  }

  LibraryFixture library_;
  std::shared_ptr<RecommendationEngine> engine_ = std::make_shared<RecommendationEngine>();
  RecommendationRequests requests_{engine_, library_.sharedStore()};
};

// Pins both sides of the limit of ten. Ten titles are answered at once with the whole pool in load
// order; one more opens a round with a pair and no candidates.
TEST_F(Requests, ByFeelIsFinalAtOnceForTenTitlesAndARoundForEleven) {
  auto films = addFilms(10);
  auto response = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  EXPECT_TRUE(response.is_final());
  EXPECT_EQ(candidateIds(response), films);
  EXPECT_EQ(response.session_id().size(), 36U);
  EXPECT_FALSE(response.has_pair_a() || response.has_pair_b());
  EXPECT_EQ(response.estimated_total_rounds(), 0);
  // A final answer carries an id of 36 characters, but nothing was stored under it.
  EXPECT_EQ(engine_->sessionCount(), 0U);
  // The id of a session that was final at once names nothing.
  EXPECT_EQ(requests_.answerPick(pick(response.session_id(), films[0]), "a").error_message(),
            "Session not found: " + response.session_id());

  // The same requests_ object must see this film in its next answer, so the pool may not be kept
  // from the first request.
  films.push_back(library_.addMovie({.title = "Eleventh", .year = 2030}));
  response = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  EXPECT_FALSE(response.is_final());
  EXPECT_TRUE(response.has_pair_a() && response.has_pair_b());
  EXPECT_NE(response.pair_a().media_id(), response.pair_b().media_id());
  EXPECT_EQ(response.candidates_size(), 0);
  // The estimate is the base-2 logarithm of titles divided by ten, rounded up: 11 / 10 = 1.1,
  // whose logarithm is about 0.14, gives 1 round.
  EXPECT_EQ(response.estimated_total_rounds(), 1);
  EXPECT_EQ(response.rounds_completed(), 0);
  EXPECT_TRUE(response.error_message().empty());
  EXPECT_TRUE(engine_->getSession(response.session_id(), "a"));
}

// No titles is an answer, not an error. The two ids must differ, so an id is made for each request
// even when there is nothing to choose from.
TEST_F(Requests, AnEmptyLibraryGivesAFinalAnswerWithAFreshId) {
  const auto first = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_SHOWS), "a");
  const auto second = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_SHOWS), "a");
  EXPECT_TRUE(first.is_final());
  EXPECT_EQ(first.candidates_size(), 0);
  EXPECT_NE(first.session_id(), second.session_id());
  EXPECT_TRUE(first.error_message().empty());
}

TEST_F(Requests, EveryMediaTypeButFilmsRecommendsShows) {
  // The films are here so that a wrong turn shows: a request answered from the films would list
  // three ids instead of the one show.
  addFilms(3);
  const auto show = library_.addShow({.title = "Show"});
  for (const auto type : {RECOMMENDATION_MEDIA_TYPE_SHOWS, RECOMMENDATION_MEDIA_TYPE_UNSPECIFIED,
                          static_cast<RecommendationMediaType>(7)}) {
    EXPECT_EQ(candidateIds(requests_.answerSession(byFeel(type), "a")), (std::vector<std::int64_t>{show})) << type;
  }
}

// All pools here stay under the limit of ten, so the answer is final at once and its candidates
// are exactly the filtered pool. "Any" has neither runtime nor keywords: an unknown runtime passes
// each time limit used here, but a title without keywords drops out as soon as the mood matches
// something else.
TEST_F(Requests, MoodAndTimeNarrowThePool) {
  const auto funny = library_.addMovie({.title = "Funny", .runtime = 90, .keywords = {"Comedy"}});
  const auto grim = library_.addMovie({.title = "Grim", .runtime = 95, .keywords = {"murder"}});
  // Spelled in lower case while "Funny" has "Comedy": both must match the light mood, so keyword
  // case may not count.
  const auto epic = library_.addMovie({.title = "Epic", .runtime = 200, .keywords = {"comedy"}});
  const auto any = library_.addMovie({.title = "Any"});
  const struct {
    MoodType mood;
    TimeCommitment time;
    // In load order. The last row shows that time is applied before mood: at 95 minutes "Grim" is
    // already out, neither "Epic" nor "Any" fits the dark mood, and the fallback returns those two
    // rather than the unfiltered library.
    std::vector<std::int64_t> expected;
  } cases[] = {
      {MOOD_TYPE_ANY, TIME_COMMITMENT_ANY, {funny, grim, epic, any}},
      {MOOD_TYPE_UNSPECIFIED, TIME_COMMITMENT_UNSPECIFIED, {funny, grim, epic, any}},
      {MOOD_TYPE_LIGHT_FUN, TIME_COMMITMENT_ANY, {funny, epic}},
      {MOOD_TYPE_LIGHT_FUN, TIME_COMMITMENT_QUICK, {funny}},
      {MOOD_TYPE_HEARTWARMING, TIME_COMMITMENT_QUICK, {funny, grim, any}},  // no match: the whole pool
      {MOOD_TYPE_DARK_EDGY, TIME_COMMITMENT_EPIC, {epic, any}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateIds(requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES, c.mood, c.time), "a")),
              c.expected)
        << c.mood << "/" << c.time;
  }
}

TEST_F(Requests, RefusedRequestsCarryOnlyTheirErrorText) {
  RecommendationSessionRequest genre;
  genre.set_discovery_mode(DISCOVERY_MODE_BY_GENRE);
  // Only whitespace, which must count as no name at all once trimmed.
  genre.set_genre_name(" \n\t ");
  // The seed is never set here, and an unset protobuf integer reads as 0, so this covers a missing
  // seed as well as a zero one.
  RecommendationSessionRequest seedZero;
  seedZero.set_discovery_mode(DISCOVERY_MODE_SIMILAR_TO);
  RecommendationSessionRequest seedNegative = seedZero;
  seedNegative.set_seed_media_id(-4);
  RecommendationSessionRequest unspecified;
  RecommendationSessionRequest unknownMode;
  unknownMode.set_discovery_mode(static_cast<DiscoveryMode>(9));
  const std::pair<RecommendationSessionRequest, std::string> cases[] = {
      {genre, "BY_GENRE mode requires a genre_name"},
      {seedZero, "SIMILAR_TO mode requires a valid seed_media_id"},
      {seedNegative, "SIMILAR_TO mode requires a valid seed_media_id"},
      {unspecified, "Invalid or unspecified discovery mode"},
      {unknownMode, "Invalid or unspecified discovery mode"},
  };
  for (const auto& [request, text] : cases) {
    const auto response = requests_.answerSession(request, "a");
    RecommendationSessionResponse expected;
    expected.set_error_message(text);
    // Comparing the serialized bytes covers the fields not named here: a stray session id, final
    // flag or candidate would add bytes and fail the test.
    EXPECT_EQ(response.SerializeAsString(), expected.SerializeAsString()) << text;
  }
  // The request itself is valid, so only the null store can be the reason for the error.
  RecommendationRequests withoutLibrary(engine_, nullptr);
  EXPECT_EQ(withoutLibrary.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a").error_message(),
            "Library data not available");
}

// These two modes answer in one step: the reply is final, its session id is empty and nothing is
// stored, unlike a by-feel answer, which has an id even when it is final.
TEST_F(Requests, ByGenreTrimsTheNameAndSimilarToAcceptsSeedOne) {
  const auto first = library_.addMovie({.title = "First", .vote = 5, .genres = {"Sci-Fi"}});
  const auto second = library_.addMovie({.title = "Second", .vote = 9, .genres = {"Sci-Fi"}});
  // The literal seed 1 below relies on this. One is also the smallest seed accepted, next to the
  // refused 0 and -4 of the test above.
  ASSERT_EQ(first, 1);
  RecommendationSessionRequest genre;
  genre.set_discovery_mode(DISCOVERY_MODE_BY_GENRE);
  genre.set_media_type(RECOMMENDATION_MEDIA_TYPE_MOVIES);
  genre.set_genre_name("  Sci-Fi\n");
  auto response = requests_.answerSession(genre, "a");
  EXPECT_TRUE(response.is_final());
  EXPECT_TRUE(response.session_id().empty());
  // The better vote comes first, 9 before 5, although it was added later. Load order would give
  // the reverse.
  EXPECT_EQ(candidateIds(response), (std::vector<std::int64_t>{second, first}));
  EXPECT_EQ(response.candidates(0).vote_average(), 9);

  // Has to exist before the request is answered, so that the line logged on the way is caught.
  LogCapture log;
  RecommendationSessionRequest similar;
  similar.set_discovery_mode(DISCOVERY_MODE_SIMILAR_TO);
  similar.set_media_type(RECOMMENDATION_MEDIA_TYPE_MOVIES);
  similar.set_seed_media_id(1);
  response = requests_.answerSession(similar, "a");
  EXPECT_TRUE(response.is_final());
  EXPECT_TRUE(response.session_id().empty());
  // The seed is not listed as similar to itself, which leaves one of the two films. Their shared
  // genre gives it a score above 0.
  EXPECT_EQ(candidateIds(response), (std::vector<std::int64_t>{second}));
  EXPECT_GT(response.candidates(0).similarity_score(), 0);
  EXPECT_TRUE(log.contains("Similar To returned 1 candidates for seed 1"));
  EXPECT_EQ(engine_->sessionCount(), 0U);
}

TEST_F(Requests, AStoreFailureIsAnsweredAndLogged) {
  addFilms(3);
  {
    // A second connection to the library's own file removes a table behind the store's back. The
    // block closes this connection again before the request is made.
    SQLiteConnection raw((AppPaths::applicationSupportDirectory() / "media.db").string());
    raw.execute("DROP TABLE movie_genres");
  }
  LogCapture log;
  const auto response = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  // rfind with start position 0 can match only at the beginning, so this is a prefix check. What
  // follows the prefix comes from the database and is left open.
  EXPECT_EQ(response.error_message().rfind("Recommendation failed: Query failed: Failed to batch get genres for movies: ",
                                           0),
            0U)
      << response.error_message();
  EXPECT_TRUE(response.session_id().empty());
  EXPECT_TRUE(log.contains("Recommendation session failed: Query failed: Failed to batch get genres for movies: "));
}

// Plays a whole session the way a client would, picking one title of each pair until the reply is
// final, and compares each reply with the session the engine holds. A pick has to shrink the pool
// in each round that goes on.
TEST_F(Requests, ASessionRunsThroughItsRoundsToAFinalList) {
  addFilms(300);
  auto start = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  ASSERT_FALSE(start.is_final());
  EXPECT_EQ(start.estimated_total_rounds(), 5);  // log2(30) rounded up
  std::int64_t nextPick = start.pair_b().media_id();
  std::int32_t rounds = 0;
  std::size_t lastSize = 300;
  RecommendationPickResponse response;
  do {
    response = requests_.answerPick(pick(start.session_id(), nextPick), "a");
    ASSERT_TRUE(response.error_message().empty()) << response.error_message();
    ++rounds;
    EXPECT_EQ(response.session_id(), start.session_id());
    EXPECT_EQ(response.rounds_completed(), rounds);
    EXPECT_LE(response.estimated_total_rounds(), 8);
    // The estimate counts the rounds already done, so it may not fall below them, and the limit of
    // eight rounds caps it.
    EXPECT_GE(response.estimated_total_rounds(), rounds);
    if (!response.is_final()) {
      const auto live = engine_->getSession(start.session_id(), "a");
      ASSERT_TRUE(live);
      EXPECT_LT(live->candidatePool.size(), lastSize);
      lastSize = live->candidatePool.size();
      // Title A of the pair must come from side A of the stored split, or picking it would keep
      // the wrong half.
      EXPECT_TRUE(live->lastSplit->sideA.contains(response.pair_a().media_id()));
      // Odd rounds choose A and even rounds B, so both sides are followed. The final round does
      // not get here, so nextPick still holds the last title picked when the loop ends.
      nextPick = (rounds % 2) ? response.pair_a().media_id() : response.pair_b().media_id();
    }
  } while (!response.is_final() && rounds < 20);
  ASSERT_TRUE(response.is_final());
  EXPECT_FALSE(response.has_pair_a());
  // A session has two ways to end: ten titles or fewer are left, or eight rounds are done. Only
  // the second may leave a longer list.
  EXPECT_TRUE(response.candidates_size() <= 10 || rounds == 8) << response.candidates_size();
  EXPECT_GT(response.candidates_size(), 0);
  // The chosen title stayed in the running.
  const auto finalIds = candidateIds(response);
  EXPECT_NE(std::find(finalIds.begin(), finalIds.end(), nextPick), finalIds.end());
  // The final answer also ended the session, so even its owner can no longer pick in it.
  EXPECT_EQ(requests_.answerPick(pick(start.session_id(), nextPick), "a").error_message(),
            "Session not found: " + start.session_id());
}

TEST_F(Requests, EightPicksEndASessionWhateverItsSize) {
  addFilms(60);
  const auto start = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  ASSERT_FALSE(start.is_final());
  RecommendationPickResponse response;
  for (int round = 1; round <= 8; ++round) {
    response = requests_.answerPick(pick(start.session_id(), -1), "a");  // in neither side
    EXPECT_EQ(response.rounds_completed(), round);
    // Rounds done plus rounds expected, capped at eight: after the first pick 1 + 3 = 4, after the
    // fifth 5 + 3 = 8, and it stays 8 from there on.
    EXPECT_EQ(response.estimated_total_rounds(), std::min(8, round + 3));  // 60 titles: 3 more rounds expected
    EXPECT_EQ(response.is_final(), round == 8);
  }
  // None of the picks named a title of either side, so no title was dropped and the full pool
  // comes back.
  EXPECT_EQ(response.candidates_size(), 60);
}

TEST_F(Requests, SkipReturnsTheRemainingPoolOnceAndOnlyToItsClient) {
  // Twelve is above the limit of ten, so the session stays open and there is something to skip.
  const auto films = addFilms(12);
  const auto start = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  ASSERT_FALSE(start.is_final());
  const std::string notFound = "Session not found: " + start.session_id();

  // Another client can neither pick nor skip in it, and its tries change nothing.
  const auto foreignPick = requests_.answerPick(pick(start.session_id(), start.pair_a().media_id()), "b");
  // The text is the same as for an id that does not exist, so the reply does not tell client "b"
  // that the session is real.
  EXPECT_EQ(foreignPick.error_message(), notFound);
  EXPECT_EQ(foreignPick.session_id(), start.session_id());
  EXPECT_FALSE(foreignPick.has_pair_a());
  const auto foreignSkip = requests_.answerSkip(skip(start.session_id()), "b");
  EXPECT_EQ(foreignSkip.error_message(), notFound);
  EXPECT_EQ(foreignSkip.candidates_size(), 0);

  const auto skipped = requests_.answerSkip(skip(start.session_id()), "a");
  EXPECT_TRUE(skipped.error_message().empty());
  // No pick has narrowed the pool, so all twelve come back in load order. The first skip ends the
  // session, which is why the second one finds nothing.
  EXPECT_EQ(candidateIds(skipped), films);
  EXPECT_EQ(requests_.answerSkip(skip(start.session_id()), "a").error_message(), notFound);
  EXPECT_EQ(engine_->sessionCount(), 0U);
}

// A session id is client text. Only an id of the server's own form (an upper-case UUID, 36
// characters) can name a session; any other names none, and the answer repeats no more of it than
// that form's length, in its session_id as in its error (which says how long the id was): a 1 MiB
// id would otherwise come back whole.
TEST_F(Requests, AnUnknownSessionIdIsRepeatedNoLongerThanTheServersOwnForm) {
  addFilms(12);
  const auto live = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  ASSERT_EQ(live.session_id().size(), 36u);
  std::string lowerCase = live.session_id();
  // std::tolower needs a value that fits an unsigned char. A plain char may be negative, hence the
  // cast on the way in.
  for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 40 characters make 80 bytes. The limit counts bytes, so the first 36 bytes are 18 whole
  // characters.
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\u00e9";  // 2 bytes each
    return text;
  }();
  const struct {
    const char* name;
    std::string id;
    // What the reply's session_id must hold: the first 36 bytes of a longer id, or the id
    // unchanged when it is no longer than that.
    std::string echoed;
    std::string error;
  } cases[] = {
      {"1 MiB", std::string(1024 * 1024, 'A'), std::string(36, 'A'),
       "Session not found: " + std::string(36, 'A') + "\u2026[cut, 1048576 bytes]"},
      {"37 characters", std::string(37, 'B'), std::string(36, 'B'),
       "Session not found: " + std::string(36, 'B') + "\u2026[cut, 37 bytes]"},
      {"cut between whole characters", accents, accents.substr(0, 36),
       "Session not found: " + accents.substr(0, 36) + "\u2026[cut, 80 bytes]"},
      {"short and of another form", "NO-SUCH-SESSION", "NO-SUCH-SESSION", "Session not found: NO-SUCH-SESSION"},
      {"of the form, but no session's", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
       "3F2504E0-4F89-41D3-9A0C-0305E82C3301", "Session not found: 3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
      {"a live session's in lower case", lowerCase, lowerCase, "Session not found: " + lowerCase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The media id is a real one from the live pair, so only the session id can be why the pick
    // fails.
    const auto picked = requests_.answerPick(pick(c.id, live.pair_a().media_id()), "a");
    EXPECT_EQ(picked.session_id(), c.echoed);
    EXPECT_EQ(picked.error_message(), c.error);
    EXPECT_FALSE(picked.has_pair_a());
    const auto skipped = requests_.answerSkip(skip(c.id), "a");
    EXPECT_EQ(skipped.error_message(), c.error);
    EXPECT_EQ(skipped.candidates_size(), 0);
  }
  // None of them touched the live session.
  EXPECT_EQ(engine_->sessionCount(), 1U);
  EXPECT_EQ(requests_.answerPick(pick(live.session_id(), live.pair_a().media_id()), "a").error_message(), "");
}

TEST_F(Requests, TooManySessionsOfOneClientAreRefusedClearly) {
  addFilms(12);
  // The limit is read from the engine's options, so the test still fits if the default changes.
  // Twelve films keep each session open, so each one takes up a place.
  for (std::size_t i = 0; i < engine_->options().maxSessionsPerClient; ++i) {
    ASSERT_FALSE(requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a").is_final());
  }
  const auto refused = requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "a");
  EXPECT_EQ(refused.error_message().rfind("Recommendation failed: Too many recommendation sessions: ", 0), 0U)
      << refused.error_message();
  // A refused start names no session, so the client gets no id that it could pick with.
  EXPECT_TRUE(refused.session_id().empty());
  // Another client still gets its own.
  EXPECT_FALSE(requests_.answerSession(byFeel(RECOMMENDATION_MEDIA_TYPE_MOVIES), "b").is_final());
}

// Checks the conversion twice on one record: first without vote and score, which must arrive as 0,
// then with both set and a year that does not fit.
TEST(RecommendationCandidateConversion, SendsWhatTheClientShowsWithAbsentNumbersAsZero) {
  CandidateRecord record = candidate(42).withYear(1999).withGenres({"B", "A"}).withKeywords({"k"}).withRuntime(90);
  record.thumbnailPath = "/Films/x.mkv";
  record.overviewSnippet = "Short.";
  record.cast = {"Someone"};
  record.embedding = std::vector<double>{1.0};
  // From here on this local hides the helper function candidate(), which is why the record had to
  // be built first.
  auto candidate = RecommendationRequests::makeRecommendationCandidate(record);
  EXPECT_EQ(candidate.media_id(), 42);
  EXPECT_EQ(candidate.title(), "Title 42");
  EXPECT_EQ(candidate.year(), 1999);
  EXPECT_EQ(candidate.thumbnail_path(), "/Films/x.mkv");
  // "B" before "A" shows that the genres keep the record's order and are not sorted.
  EXPECT_EQ(std::vector<std::string>(candidate.genres().begin(), candidate.genres().end()),
            (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(candidate.overview_snippet(), "Short.");
  EXPECT_EQ(candidate.vote_average(), 0);
  EXPECT_EQ(candidate.similarity_score(), 0);
  record.voteAverage = 7.5;
  record.similarityScore = 0.25;
  // The message's year has 32 bits, so 2147483648 is one too many. It must become 0 rather than
  // wrap round to a negative year.
  record.year = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;  // cannot be carried: unknown
  candidate = RecommendationRequests::makeRecommendationCandidate(record);
  EXPECT_EQ(candidate.vote_average(), 7.5);
  EXPECT_EQ(candidate.similarity_score(), 0.25);
  EXPECT_EQ(candidate.year(), 0);
}

}  // namespace
}  // namespace marquelle::testing
