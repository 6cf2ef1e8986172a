#include <gmock/gmock.h>

#include <map>

#include "StoreTestSupport.h"

// A location's new name: the stored paths below its old root move to the new one in one change,
// and everything hung on their records (titles, links, play history) goes with them.

namespace marquelle::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class RootMove : public StoreTest {
 protected:
  std::int64_t addFile(const std::string& path) { return *store().write().createOrGetFile(file(path)).id; }

  std::int64_t addFilm(const std::string& title, const std::string& path) {
    const auto film = store().write().createMovie(movie(title));
    store().write().linkMovieToFile(*film.id, addFile(path));
    return *film.id;
  }

  void played(const std::string& client, const std::string& path, std::optional<std::int64_t> movieId) {
    store().write().upsertPlayHistory(client, path, "movie", 12.5, movieId, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt);
  }

  std::vector<std::string> paths() { return raw().texts("SELECT path FROM files ORDER BY path"); }
  std::vector<std::string> historyPaths() {
    return raw().texts("SELECT client_id || ' ' || file_path FROM play_history ORDER BY client_id, file_path");
  }
};

// Which stored paths belong to the renamed root, case by case: the root's own files and discs,
// never a root whose name merely starts with the same letters.
TEST_F(RootMove, MovesExactlyThePathsOfTheRenamedRoot) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"/Phone/clip.mp4", "/Phone clips/clip.mp4"},
      {"/Phone/Holiday/beach.mov", "/Phone clips/Holiday/beach.mov"},
      {"/Phone/Disc#bdmv", "/Phone clips/Disc#bdmv"},
      {"/Phone/Season 1#bdmv:title2", "/Phone clips/Season 1#bdmv:title2"},
      {"/Phone#bdmv", "/Phone clips#bdmv"},  // the location is itself a disc folder
      {"/Phone#bdmv:title1", "/Phone clips#bdmv:title1"},
      {"/Phones/other.mp4", "/Phones/other.mp4"},  // another root
      {"/Phone (2)/x.mp4", "/Phone (2)/x.mp4"},
      {"/Phone#notes/x.mp4", "/Phone#notes/x.mp4"},
      {"/Phone\xC3\xA9/x.mp4", "/Phone\xC3\xA9/x.mp4"},
      {"/Films/Phone/x.mp4", "/Films/Phone/x.mp4"},
      {"/Phone/caf\xE9.mp4", "/Phone clips/caf\xE9.mp4"},  // bytes that are not UTF-8 stay as they are
  };
  std::map<std::string, std::int64_t> ids;
  for (const Case& c : cases) ids[c.before] = addFile(c.before);

  const RootMoveCounts counts = store().write().moveVirtualRoots({{"Phone", "Phone clips"}});

  EXPECT_EQ(counts.files, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const auto found = store().read().getFile(c.after);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, ids[c.before]) << "the same record, not a new one";
    if (c.after != c.before) {
      EXPECT_FALSE(store().read().getFile(c.before).has_value());
    }
  }
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM files"), static_cast<std::int64_t>(cases.size()));
}

// Titles, their links, metadata and search entries stay as they were; the film answers with its
// file's new path; the history of every client follows.
TEST_F(RootMove, TitlesLinksAndHistoryStayWithTheirFiles) {
  Movie night = movie("The Long Night");
  night.overview = "A storm over the harbour.";
  const auto film = *store().write().createMovie(night).id;
  const auto fileId = addFile("/Phone/night.mp4");
  store().write().linkMovieToFile(film, fileId);
  store().write().linkGenresToMovie(film, {"Drama"});
  played("CLIENT-A", "/Phone/night.mp4", film);
  played("CLIENT-B", "/Phone/night.mp4", film);
  played("CLIENT-B", "/Films/other.mp4", std::nullopt);
  const auto movieRowBefore = raw().texts("SELECT title || '|' || overview || '|' || updated_at FROM movies");

  const RootMoveCounts counts = store().write().moveVirtualRoots({{"Phone", "Phone clips"}});

  EXPECT_EQ(counts, (RootMoveCounts{.files = 1, .historyEntries = 2}));
  EXPECT_EQ(raw().texts("SELECT title || '|' || overview || '|' || updated_at FROM movies"), movieRowBefore);
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movie_files WHERE movie_id = " + std::to_string(film) +
                          " AND file_id = " + std::to_string(fileId)),
            1);
  EXPECT_EQ(store().read().getPrimaryThumbnailPathBatchForMovies({film}).at(film), "/Phone clips/night.mp4");
  EXPECT_THAT(historyPaths(), ElementsAre("CLIENT-A /Phone clips/night.mp4", "CLIENT-B /Films/other.mp4",
                                          "CLIENT-B /Phone clips/night.mp4"));
  // The substring index still finds the title.
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM movie_search WHERE movie_search MATCH '\"harbour\"'"), 1);
  EXPECT_EQ(raw().texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A record stored at a new path by a location of that name (or by a scan after an earlier rename)
// gives way to the record that moves there, with the title it alone held.
TEST_F(RootMove, RecordsLeftBehindAtTheNewPathGiveWay) {
  const auto kept = addFilm("Beach", "/Phone/beach.mp4");
  const auto duplicate = addFilm("Beach copy", "/Phone clips/beach.mp4");
  const auto elsewhere = addFilm("Other", "/Phone clips/other.mp4");
  played("CLIENT-A", "/Phone/beach.mp4", kept);
  played("CLIENT-A", "/Phone clips/beach.mp4", duplicate);

  const RootMoveCounts counts = store().write().moveVirtualRoots({{"Phone", "Phone clips"}});

  EXPECT_EQ(counts.files, 1);
  EXPECT_EQ(counts.displacedFiles, 1);
  EXPECT_THAT(paths(), ElementsAre("/Phone clips/beach.mp4", "/Phone clips/other.mp4"));
  EXPECT_EQ(store().read().getPrimaryThumbnailPathBatchForMovies({kept}).at(kept), "/Phone clips/beach.mp4");
  EXPECT_THAT(raw().texts("SELECT title FROM movies ORDER BY title"), ElementsAre("Beach", "Other"));
  EXPECT_FALSE(store().read().getMovie(duplicate).has_value());
  EXPECT_TRUE(store().read().getMovie(elsewhere).has_value());
  EXPECT_THAT(historyPaths(), ElementsAre("CLIENT-A /Phone clips/beach.mp4"));
  EXPECT_EQ(raw().integer("SELECT movie_id FROM play_history"), kept);
}

// Several roots renamed at once, one taking the name another gives up.
TEST_F(RootMove, ARootMayTakeTheNameAnotherGivesUp) {
  addFile("/A/one.mp4");
  addFile("/B/two.mp4");
  const RootMoveCounts counts = store().write().moveVirtualRoots({{"A", "B"}, {"B", "C"}});
  EXPECT_EQ(counts.files, 2);
  EXPECT_EQ(counts.displacedFiles, 0);
  EXPECT_THAT(paths(), ElementsAre("/B/one.mp4", "/C/two.mp4"));
}

// Two roots renamed at once whose old names start alike ("Movies", "Movies (2)": the suffixed name a
// second location of that name had): each row moves once, to its own root's new name, and keeps
// its film and history.
TEST_F(RootMove, RootsWhoseNamesStartAlikeEachMoveTheirOwnRows) {
  addFile("/Movies/a.mp4");
  const std::int64_t film = addFilm("X", "/Movies (2)/x.mp4");
  played("CLIENT-A", "/Movies (2)/x.mp4", film);
  const RootMoveCounts counts = store().write().moveVirtualRoots({{"Movies", "Films"}, {"Movies (2)", "Movies"}});
  EXPECT_EQ(counts.files, 2);
  EXPECT_EQ(counts.displacedFiles, 0);
  EXPECT_EQ(counts.historyEntries, 1);
  EXPECT_EQ(counts.displacedHistory, 0);
  EXPECT_THAT(paths(), ElementsAre("/Films/a.mp4", "/Movies/x.mp4"));
  EXPECT_TRUE(store().read().getMovie(film).has_value());
  EXPECT_THAT(historyPaths(), ElementsAre("CLIENT-A /Movies/x.mp4"));
}

// A move that fails part of the way leaves every row as it was.
TEST_F(RootMove, AFailedMoveChangesNothing) {
  addFilm("One", "/Phone/one.mp4");
  addFilm("Two", "/Phone/two.mp4");
  played("CLIENT-A", "/Phone/one.mp4", std::nullopt);
  raw().exec(
      "CREATE TRIGGER refuse_two AFTER UPDATE OF path ON files WHEN new.path = '/Phone clips/two.mp4' "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  const auto before = paths();

  try {
    store().write().moveVirtualRoots({{"Phone", "Phone clips"}});
    FAIL() << "the move must fail";
  } catch (const DataStoreError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed to move the library to a location's new name: "));
  }
  EXPECT_EQ(paths(), before);
  EXPECT_THAT(historyPaths(), ElementsAre("CLIENT-A /Phone/one.mp4"));
}

TEST_F(RootMove, NothingToMoveWritesNothing) {
  addFile("/Phone/one.mp4");
  EXPECT_EQ(store().write().moveVirtualRoots({}), RootMoveCounts{});
  EXPECT_EQ(store().write().moveVirtualRoots({{"Phone", "Phone"}}), RootMoveCounts{});
  EXPECT_EQ(store().write().moveVirtualRoots({{"Elsewhere", "Other"}}), RootMoveCounts{});
  EXPECT_THAT(paths(), UnorderedElementsAre("/Phone/one.mp4"));
}

}  // namespace
}  // namespace marquelle::testing
