/*
 * Checks how embedding vectors are turned into bytes, stored per media type and id, and read back
 * singly or in batches. The codec test works on bytes alone; the others write through the store
 * and use raw() to inspect rows or plant ones the encoder would not produce. A stored empty vector
 * is distinct from no vector, and a value that is not a blob reads as absent. Storing again under
 * the same type and id replaces the earlier row.
 */
#include "LibraryFixture.h"
#include "support/LogCapture.h"
#include "store/EmbeddingCodec.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

// Gives two uppercase digits per byte, the same form as SQLite's hex(), so expected strings look
// alike for encoded vectors and stored blobs.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const auto byte : bytes) text += fmt::format("{:02X}", byte);
  return text;
}

TEST(EmbeddingCodec, LittleEndianDoublesWithNothingElse) {
  const struct {
    // An element takes eight bytes, lowest byte first: 1.0 is 3FF0000000000000 as a 64-bit pattern
    // and so appears as 000000000000F03F. There is no length header, which is why the empty vector
    // gives no bytes.
    std::vector<double> vector;
    std::string bytes;
  } cases[] = {
      {{1.0, -2.5}, "000000000000F03F00000000000004C0"},
      {{}, ""},
      {{0.0}, "0000000000000000"},
      {{-0.0}, "0000000000000080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encodeEmbedding(c.vector)), c.bytes);
    const auto decoded = decodeEmbedding(encodeEmbedding(c.vector));
    ASSERT_EQ(decoded.size(), c.vector.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      // Bit patterns are compared because -0.0 == 0.0 holds for doubles, so a plain comparison
      // would miss a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded[i]), std::bit_cast<std::uint64_t>(c.vector[i]));
    }
  }
  // Trailing bytes that make no whole element are ignored.
  auto twelve = encodeEmbedding({3.25});
  // Twelve bytes hold one whole double and four left over; the seven bytes tried next hold none,
  // so they decode to an empty vector.
  twelve.insert(twelve.end(), {1, 2, 3, 4});
  EXPECT_EQ(decodeEmbedding(twelve), std::vector<double>{3.25});
  EXPECT_TRUE(decodeEmbedding({1, 2, 3, 4, 5, 6, 7}).empty());
}

class Embeddings : public StoreTest {};

TEST_F(Embeddings, StoredAsABlobAndReadBack) {
  LogCapture logs;
  store().write().storeEmbedding("movie", 5, {1.0, -2.5}, "v1");
  EXPECT_EQ(raw().texts("SELECT hex(embedding) FROM media_embeddings"),
            std::vector<std::string>{"000000000000F03F00000000000004C0"});
  EXPECT_EQ(raw().texts("SELECT typeof(embedding) || ' ' || model_version FROM media_embeddings"),
            std::vector<std::string>{"blob v1"});
  // Each underscore in LIKE matches exactly one character, so this checks the shape of the
  // timestamp and not its value.
  EXPECT_EQ(raw().integer("SELECT created_at LIKE '____-__-__ __:__:__' FROM media_embeddings"), 1);
  EXPECT_EQ(store().read().getEmbedding("movie", 5), (std::vector<double>{1.0, -2.5}));
  EXPECT_TRUE(logs.contains("Stored embedding for movie 5 (2 dimensions)"));

  // Type and id together form the key: neither another id of the same type nor the same id under
  // another type finds the vector.
  EXPECT_EQ(store().read().getEmbedding("movie", 6), std::nullopt);
  EXPECT_EQ(store().read().getEmbedding("show", 5), std::nullopt);
}

TEST_F(Embeddings, TheStoredVectorComesWithItsModelLabel) {
  store().write().storeEmbedding("movie", 5, {1.0, -2.5}, "hashed-v1");
  // Neither an empty vector nor a missing label makes the row absent: the read below must return a
  // value with both parts empty.
  store().write().storeEmbedding("show", 5, {}, std::nullopt);
  const auto movie = store().read().getStoredEmbedding("movie", 5);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->embedding, (std::vector<double>{1.0, -2.5}));
  EXPECT_EQ(movie->modelVersion, "hashed-v1");
  const auto show = store().read().getStoredEmbedding("show", 5);
  ASSERT_TRUE(show);
  EXPECT_TRUE(show->embedding.empty());
  EXPECT_EQ(show->modelVersion, std::nullopt);
  EXPECT_FALSE(store().read().getStoredEmbedding("movie", 6));
  raw().exec("UPDATE media_embeddings SET embedding = 'text' WHERE media_type = 'movie'");
  EXPECT_FALSE(store().read().getStoredEmbedding("movie", 5));  // not a BLOB: as if none were stored
}

TEST_F(Embeddings, StoringAgainReplacesTheRow) {
  store().write().storeEmbedding("movie", 5, {1.0}, std::nullopt);
  // Kept to show that storing again inserts a new row with a higher id instead of updating in
  // place, so a row id does not survive a second store.
  const auto firstId = raw().integer("SELECT id FROM media_embeddings");
  store().write().storeEmbedding("movie", 5, {2.0, 3.0}, "v2");
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM media_embeddings"), 1);
  EXPECT_GT(raw().integer("SELECT id FROM media_embeddings"), firstId);
  EXPECT_EQ(store().read().getEmbedding("movie", 5), (std::vector<double>{2.0, 3.0}));

  store().write().storeEmbedding("show", 5, {9.0}, std::nullopt);
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM media_embeddings"), 2) << "kinds are independent";
  EXPECT_EQ(store().read().getEmbedding("show", 5), std::vector<double>{9.0});
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM media_embeddings WHERE media_type = 'show' AND model_version IS NULL"),
            1);
}

TEST_F(Embeddings, EmptyAndForeignBlobs) {
  LogCapture logs;
  store().write().storeEmbedding("movie", 1, {}, std::nullopt);
  // An empty vector must be stored as a blob of length zero; were it NULL, typeof would not give
  // blob.
  EXPECT_EQ(raw().texts("SELECT typeof(embedding) || ':' || length(embedding) FROM media_embeddings"),
            std::vector<std::string>{"blob:0"});
  EXPECT_EQ(store().read().getEmbedding("movie", 1), std::vector<double>{}) << "empty, not absent";
  EXPECT_TRUE(logs.contains("Stored embedding for movie 1 (0 dimensions)"));

  // Written past the encoder to plant odd values: twelve bytes decode to 1.0 with four ignored,
  // seven bytes to an empty vector, and text counts as no embedding.
  raw().exec("INSERT INTO media_embeddings (media_type, media_id, embedding) VALUES "
             "('movie', 2, X'000000000000F03F01020304'), ('movie', 3, X'01020304050607'), ('movie', 4, 'text')");
  EXPECT_EQ(store().read().getEmbedding("movie", 2), std::vector<double>{1.0});
  EXPECT_EQ(store().read().getEmbedding("movie", 3), std::vector<double>{});
  EXPECT_EQ(store().read().getEmbedding("movie", 4), std::nullopt) << "not a blob";
}

TEST_F(Embeddings, BatchReturnsOnlyIdsWithAVectorOfTheKind) {
  store().write().storeEmbedding("movie", 1, {1.0}, std::nullopt);
  store().write().storeEmbedding("movie", 3, {3.0}, std::nullopt);
  store().write().storeEmbedding("show", 2, {2.0}, std::nullopt);
  raw().exec("INSERT INTO media_embeddings (media_type, media_id, embedding) VALUES ('movie', 4, 'text')");
  // Of the five ids, 2 exists only as a show, 4 holds text and 99 has no row. They are left out of
  // the map without failing the batch, which leaves 1 and 3.
  const auto batch = store().read().getEmbeddingsBatch("movie", {1, 2, 3, 4, 99});
  const std::unordered_map<std::int64_t, std::vector<double>> expected = {{1, {1.0}}, {3, {3.0}}};
  EXPECT_EQ(batch, expected);

  // An empty list touches nothing (with the table gone, a query would fail).
  raw().exec("DROP TABLE media_embeddings");
  EXPECT_TRUE(store().read().getEmbeddingsBatch("movie", {}).empty());
}

TEST_F(Embeddings, FailuresCarryEachOperationsText) {
  // One more id than SQLite takes parameters in one statement (less the kind's).
  const int maxParameters = sqlite3_limit(raw().connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  std::vector<std::int64_t> tooMany(static_cast<std::size_t>(maxParameters));
  for (std::size_t i = 0; i < tooMany.size(); ++i) tooMany[i] = static_cast<std::int64_t>(i);
  // This must run while the table still exists. After the drop below, the batch read would fail
  // with the same prefix for another reason, and the limit would go untested.
  const auto overLimit = expectStoreError([&] { store().read().getEmbeddingsBatch("movie", tooMany); });
  EXPECT_EQ(overLimit.message().rfind("Failed to batch get embeddings: ", 0), 0U) << overLimit.message();

  raw().exec("DROP TABLE media_embeddings");
  const struct {
    std::function<void()> call;
    std::string prefix;
  } cases[] = {
      {[&] { store().write().storeEmbedding("movie", 1, {1.0}, std::nullopt); }, "Failed to store embedding: "},
      {[&] { store().read().getEmbedding("movie", 1); }, "Failed to get embedding: "},
      {[&] { store().read().getEmbeddingsBatch("movie", {1}); }, "Failed to batch get embeddings: "},
  };
  for (const auto& c : cases) {
    const auto error = expectStoreError(c.call);
    EXPECT_EQ(error.code(), DataStoreErrorCode::queryFailed);
    // The operation's own prefix comes first and SQLite's text follows it directly, so both the
    // failed operation and its cause can be read from the message.
    EXPECT_EQ(error.message().rfind(c.prefix + "no such table: media_embeddings", 0), 0U) << error.message();
  }
}

}  // namespace
}  // namespace marquelle::testing
