/*
 * Stores numeric vectors under a media type and id, encoded to bytes on the way in and decoded on
 * the way out. They can be read singly, together with the label of their model, or many at once.
 * Type and id together are the look-up key, so a reader must pass the same type text the writer
 * used. A missing vector is an ordinary result: an absent value, or no entry in the map.
 */
#include <fmt/format.h>

#include "store/EmbeddingCodec.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "store/StoreConnection.h"

namespace marquelle {

// Writes the row as a whole, so where it replaces an earlier one an absent modelVersion also drops
// the old label. SQLite fills created_at itself as UTC text, whereas episode and file rows bind a
// Timestamp.
void WriteTransaction::storeEmbedding(const std::string& mediaType, std::int64_t mediaId,
                                      const std::vector<double>& embedding,
                                      const std::optional<std::string>& modelVersion) {
  guarded("Failed to store embedding: ", [&] {
    StatementLease statementLease = cachedStatement(
        "INSERT OR REPLACE INTO media_embeddings (media_type, media_id, embedding, "
        "model_version, created_at)\nVALUES (?, ?, ?, ?, datetime('now'))");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(mediaType, mediaId, encodeEmbedding(embedding), modelVersion);
    statement.run();
  });
  logger_.debug(fmt::format("Stored embedding for {} {} ({} dimensions)", mediaType, mediaId, embedding.size()));
}

std::optional<std::vector<double>> StoreReader::getEmbedding(const std::string& mediaType, std::int64_t mediaId) {
  return guarded("Failed to get embedding: ", [&]() -> std::optional<std::vector<double>> {
    StatementLease statementLease =
        cachedStatement("SELECT embedding FROM media_embeddings WHERE media_type = ? AND media_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(mediaType, mediaId);
    if (!statement.step()) return std::nullopt;
    const auto bytes = statement.blobColumn(0);
    // A row whose embedding does not read as a blob gives the same result as no row.
    if (!bytes) return std::nullopt;
    return decodeEmbedding(*bytes);
  });
}

// Works like getEmbedding but also reads model_version; a NULL there leaves the label absent and
// still returns the vector.
std::optional<StoredEmbedding> StoreReader::getStoredEmbedding(const std::string& mediaType, std::int64_t mediaId) {
  return guarded("Failed to get embedding: ", [&]() -> std::optional<StoredEmbedding> {
    StatementLease statementLease = cachedStatement(
        "SELECT embedding, model_version FROM media_embeddings "
        "WHERE media_type = ? AND media_id = ?");
    SQLiteStatement& statement = statementLease.statement;
    statement.bindAll(mediaType, mediaId);
    if (!statement.step()) return std::nullopt;
    const auto bytes = statement.blobColumn(0);
    if (!bytes) return std::nullopt;
    return StoredEmbedding{decodeEmbedding(*bytes), statement.textColumn(1)};
  });
}

// Ids without a stored vector get no entry, so the map can be smaller than mediaIds; a repeated id
// gives one entry.
std::unordered_map<std::int64_t, std::vector<double>> StoreReader::getEmbeddingsBatch(
    const std::string& mediaType, const std::vector<std::int64_t>& mediaIds) {
  if (mediaIds.empty()) return {};
  return guarded("Failed to batch get embeddings: ", [&] {
    StatementLease statementLease =
        cachedStatement(fmt::format("SELECT media_id, embedding FROM media_embeddings WHERE media_type = ? AND "
                                    "media_id IN ({})",
                                    placeholderList(mediaIds.size())));
    SQLiteStatement& statement = statementLease.statement;
    // Parameters count from 1 and the media type takes the first, so three ids fill parameters 2
    // to 4.
    int index = 1;
    statement.bind(index++, mediaType);
    for (const auto id : mediaIds) statement.bind(index++, id);
    std::unordered_map<std::int64_t, std::vector<double>> vectors;
    while (statement.step()) {
      const auto id = statement.integerColumn(0);
      const auto bytes = statement.blobColumn(1);
      if (!id || !bytes) continue;
      vectors[*id] = decodeEmbedding(*bytes);
    }
    return vectors;
  });
}

}  // namespace marquelle
