#include <fmt/format.h>

#include "library/LibraryScanner.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// Titles considered per kind and run.
constexpr std::int64_t kEmbeddingTitleLimit = 100000;

}  // namespace

void LibraryScanner::computeEmbeddings(ScanRun& run) {
  const auto& embedder = dependencies_.embedder;
  if (!embedder) {
    logger_.info("Sentence embedding model unavailable; skipping embedding computation");
    return;
  }
  const std::string label = SentenceEmbedder::modelVersion();
  logger_.info(fmt::format("Computing sentence embeddings (model version: {})", label));
  SQLiteDataStore& store = *dependencies_.store;

  // One kind's titles: those with an overview and without a vector of this model get one. A vector
  // stored by another model (or another dimension) cannot be compared with this one's, so it is
  // computed again; an empty stored vector counts as none.
  const auto embed = [&](const std::string& mediaType, const std::optional<std::int64_t>& id,
                         const std::optional<std::string>& overview) -> bool {
    if (!id || !overview || overview->empty()) return false;
    std::optional<StoredEmbedding> stored;
    try {
      stored = store.read().getStoredEmbedding(mediaType, *id);
    } catch (const std::exception&) {
      // The store logged it; the title counts as having no vector.
    }
    if (stored && !stored->embedding.empty() && stored->modelVersion == label) return false;
    const auto vector = embedder->embed(*overview);
    if (!vector) return false;
    try {
      store.write().storeEmbedding(mediaType, *id, *vector, label);
    } catch (const std::exception&) {
      // The store logged it; counted all the same, and tried again next run.
    }
    return true;
  };

  try {
    const auto movies = store.read().searchMovies(std::nullopt, std::nullopt, std::nullopt, kEmbeddingTitleLimit);
    std::int64_t computed = 0;
    for (const auto& movie : movies) {
      if (run.cancelled()) break;
      computed += embed("movie", movie.id, movie.overview) ? 1 : 0;
    }
    if (computed > 0) logger_.info(fmt::format("Computed {} movie embedding(s)", computed));
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to compute movie embeddings: {}", failure.what()));
  }

  try {
    const auto shows = store.read().searchShows(std::nullopt, std::nullopt, std::nullopt, kEmbeddingTitleLimit);
    std::int64_t computed = 0;
    for (const auto& show : shows) {
      if (run.cancelled()) break;
      computed += embed("show", show.id, show.overview) ? 1 : 0;
    }
    if (computed > 0) logger_.info(fmt::format("Computed {} show embedding(s)", computed));
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to compute show embeddings: {}", failure.what()));
  }
}

}  // namespace marquelle
