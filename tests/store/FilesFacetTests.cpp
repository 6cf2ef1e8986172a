/*
 * Checks how media files are registered by path, linked to movies, episodes and songs, and looked
 * up again. Rows are made through store().write(), and the ids it returns feed the link calls, so
 * parents and files must be stored before they are linked. Reads then check the links from both
 * sides, the sets of paths with a duration, the thumbnail path chosen for a movie or show, and the
 * links listed for a folder. Log capture and raw SQL confirm effects that the returned values do
 * not show.
 */
#include "support/LogCapture.h"
#include "StoreTestSupport.h"
#include <fmt/format.h>

namespace marquelle::testing {
namespace {

class FilesFacet : public StoreTest {};

TEST_F(FilesFacet, RegisteringAKnownPathReturnsTheStoredRowAndWritesNothing) {
  LogCapture logs;
  MediaFile first = file("/movies/a.mkv", 100.25);
  first.blurayPlaylist = 800;
  const auto created = store().write().createOrGetFile(first);
  ASSERT_TRUE(created.id.has_value());
  EXPECT_TRUE(logs.contains(fmt::format("Created file: /movies/a.mkv (id: {})", *created.id)));
  // The returned value must equal the input in every compared field except the id, which the store
  // assigns.
  MediaFile expected = first;
  expected.id = created.id;
  EXPECT_EQ(created, expected);

  // Same path, but another duration and size and no modification date. None of these may reach the
  // stored row: both the returned file and the later read must still match the first registration.
  MediaFile again = file("/movies/a.mkv", 999.0);
  again.fileSizeBytes = 1;
  again.fileModificationDate.reset();
  const auto found = store().write().createOrGetFile(again);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(logs.contains(fmt::format("File already exists: /movies/a.mkv (id: {})", *created.id)));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(store().read().getFile("/movies/a.mkv"), expected);
  EXPECT_EQ(store().read().getFile("/movies/A.mkv"), std::nullopt) << "paths are case-sensitive keys";
}

TEST_F(FilesFacet, AbsentFieldsAreNullAndPathsWithoutDurationAreLeftOut) {
  MediaFile bare;
  bare.path = "/music/x.flac";
  bare.createdAt = bare.updatedAt = timestampFromSeconds(1700000000);  // whole seconds
  const auto stored = store().write().createOrGetFile(bare);
  store().write().createOrGetFile(file("/movies/b.mkv"));
  auto db = raw();
  // The count is 1 only if all four optional columns of this row are NULL; a default such as 0 in
  // one of them would make it 0.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files WHERE path = '/music/x.flac' AND duration_seconds IS NULL AND "
                       "file_size_bytes IS NULL AND file_modification_date IS NULL AND bluray_playlist IS NULL"),
            1);
  // The second file gets the helper's default duration, so it alone is in the set, while
  // getAllFiles returns both.
  EXPECT_EQ(store().read().getAllFilePathsWithDuration(), std::set<std::string>{"/movies/b.mkv"});
  const auto all = store().read().getAllFiles();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(store().read().getFile("/music/x.flac"), stored) << "a whole-second time reads back as the same time";
}

TEST_F(FilesFacet, IndexedPathsHaveADurationAndALinkAndAMissingDurationIsFilledOnce) {
  // Builds one parent for each kind of link. The order matters because later rows need earlier
  // ids: the episode needs its show, the album its artist, and the song both album and artist.
  const auto film = store().write().createMovie(movie("Film"));
  const auto shown = store().write().createShow(show("Show"));
  const auto pilot = store().write().createEpisode(episode(*shown.id, 1, 1));
  Artist artist;
  artist.name = "Artist";
  const auto storedArtist = store().write().createArtist(artist);
  Album album;
  album.title = "Album";
  album.artistId = *storedArtist.id;
  const auto storedAlbum = store().write().createAlbum(album);
  Song song;
  song.title = "Song";
  song.albumId = *storedAlbum.id;
  song.artistId = *storedArtist.id;
  const auto storedSong = store().write().createSong(song);

  const auto filmFile = store().write().createOrGetFile(file("/m/film.mkv"));
  const auto episodeFile = store().write().createOrGetFile(file("/t/pilot.mkv"));
  const auto songFile = store().write().createOrGetFile(file("/a/song.mp3"));
  // Each of these two files meets only half of the condition: this one has a duration but no link,
  // the next gets a link but has no duration. Neither may appear among the indexed paths.
  store().write().createOrGetFile(file("/m/unlinked.mkv"));
  const auto noDuration = store().write().createOrGetFile(file("/m/no-duration.mkv", std::nullopt));
  store().write().linkMovieToFile(*film.id, *filmFile.id);
  store().write().linkMovieToFile(*film.id, *noDuration.id);
  store().write().linkEpisodeToFile(*pilot.id, *episodeFile.id);
  store().write().linkSongToFile(*storedSong.id, *songFile.id);
  EXPECT_EQ(store().read().getIndexedFilePaths(),
            (std::set<std::string>{"/a/song.mp3", "/m/film.mkv", "/t/pilot.mkv"}));

  store().write().fillMissingFileDuration(*noDuration.id, 61.5);
  store().write().fillMissingFileDuration(*noDuration.id, 99.0);  // a duration once found stays
  // This file already has 5400.5 from the helper, so the fill must leave it alone just as the
  // second fill above leaves 61.5.
  store().write().fillMissingFileDuration(*filmFile.id, 1.0);
  EXPECT_EQ(store().read().getFile("/m/no-duration.mkv")->durationSeconds, 61.5);
  EXPECT_EQ(store().read().getFile("/m/film.mkv")->durationSeconds, 5400.5);
  // The link was there from the start, so filling in the duration is enough to make the path
  // indexed.
  EXPECT_TRUE(store().read().getIndexedFilePaths().contains("/m/no-duration.mkv"));
}

TEST_F(FilesFacet, FilmLinksAreIdempotentAndCounted) {
  const auto film = store().write().createMovie(movie("Linked"));
  const auto f1 = store().write().createOrGetFile(file("/movies/l1.mkv"));
  const auto f2 = store().write().createOrGetFile(file("/movies/l2.mkv"));
  LogCapture logs;
  store().write().linkMovieToFile(*film.id, *f1.id);
  // Repeating a link succeeds and is logged again but adds no row: three calls leave two linked
  // files, while the message for the first pair is counted twice.
  store().write().linkMovieToFile(*film.id, *f1.id);
  store().write().linkMovieToFile(*film.id, *f2.id);
  EXPECT_EQ(logs.count(fmt::format("Linked movie {} to file {}", *film.id, *f1.id)), 2U);
  EXPECT_EQ(store().read().getFileCountForMovie(*film.id), 2);
  EXPECT_EQ(store().read().getFilesForMovie(*film.id).size(), 2U);
  EXPECT_EQ(store().read().getMovieIdForFile(*f2.id), film.id);

  store().write().unlinkMovieFromFile(*film.id, *f2.id);
  store().write().unlinkMovieFromFile(*film.id, *f2.id);  // not linked: still succeeds
  EXPECT_EQ(logs.count(fmt::format("Unlinked movie {} from file {}", *film.id, *f2.id)), 2U);
  EXPECT_EQ(store().read().getMovieIdForFile(*f2.id), std::nullopt);
  EXPECT_EQ(store().read().getFilesForMovie(*film.id), std::vector<MediaFile>{f1});
  // Only one movie exists here, so the next id belongs to none. The reads answer with zero and an
  // empty list, not an error.
  EXPECT_EQ(store().read().getFileCountForMovie(*film.id + 1), 0);
  EXPECT_TRUE(store().read().getFilesForMovie(*film.id + 1).empty());

  // The file exists but the movie does not, so the foreign key refuses the link. The message gives
  // the operation first, then SQLite's reason.
  const auto missing = expectStoreError([&] { store().write().linkMovieToFile(4242, *f1.id); });
  EXPECT_EQ(missing.message().rfind("Failed to link movie to file: FOREIGN KEY constraint failed", 0), 0U)
      << missing.message();
}

TEST_F(FilesFacet, EpisodeLinksAndDeletingAFileRemovesOnlyItsLinks) {
  const auto s = store().write().createShow(show("S"));
  const auto e = store().write().createEpisode(episode(*s.id, 1, 1));
  const auto film = store().write().createMovie(movie("F"));
  // One file is linked to both an episode and a movie, so a single delete has to clear links in
  // both directions.
  const auto f = store().write().createOrGetFile(file("/shared.mkv"));
  store().write().linkEpisodeToFile(*e.id, *f.id);
  store().write().linkMovieToFile(*film.id, *f.id);
  EXPECT_EQ(store().read().getEpisodeIdForFile(*f.id), e.id);
  EXPECT_EQ(store().read().getFilesForEpisode(*e.id), std::vector<MediaFile>{f});
  EXPECT_EQ(store().read().getFileCountForEpisode(*e.id), 1);

  LogCapture logs;
  store().write().deleteFile(*f.id);
  // Deleting an id that was never stored is not an error, and it is logged like a real delete.
  store().write().deleteFile(31337);
  EXPECT_TRUE(logs.contains("Deleted file (id: 31337)"));
  EXPECT_EQ(store().read().getEpisodeIdForFile(*f.id), std::nullopt);
  EXPECT_EQ(store().read().getMovieIdForFile(*f.id), std::nullopt);
  // The delete must stop at the link rows; the episode and the movie themselves stay.
  EXPECT_TRUE(store().read().getEpisode(*e.id).has_value());
  EXPECT_TRUE(store().read().getMovie(*film.id).has_value());

  // The episode can take a new file after its first one was deleted. Removing that link brings the
  // count back to zero, while the file stays registered.
  store().write().linkEpisodeToFile(*e.id, *store().write().createOrGetFile(file("/again.mkv")).id);
  store().write().unlinkEpisodeFromFile(*e.id, *store().read().getFile("/again.mkv")->id);
  EXPECT_EQ(store().read().getFileCountForEpisode(*e.id), 0);
}

TEST_F(FilesFacet, FilmThumbnailIsTheEarliestRegisteredFile) {
  // Files get ids 1..7 in order; the film links 7 and 3 and maps to 3.
  std::vector<MediaFile> files;
  for (int i = 1; i <= 7; ++i) files.push_back(store().write().createOrGetFile(file(fmt::format("/m/{}.mkv", i))));
  const auto film = store().write().createMovie(movie("Two files"));
  const auto bare = store().write().createMovie(movie("No files"));
  // Index 6 holds file id 7 and index 2 holds id 3. The higher id is linked first, so choosing by
  // link order would give /m/7.mkv instead of the expected /m/3.mkv.
  store().write().linkMovieToFile(*film.id, *files[6].id);
  store().write().linkMovieToFile(*film.id, *files[2].id);
  EXPECT_TRUE(store().read().getPrimaryThumbnailPathBatchForMovies({}).empty());
  // The repeated id yields a single entry, and the movie without files has no entry at all rather
  // than an empty path.
  EXPECT_EQ(store().read().getPrimaryThumbnailPathBatchForMovies({*film.id, *bare.id, *film.id}),
            (std::map<std::int64_t, std::string>{{*film.id, "/m/3.mkv"}}));
}

TEST_F(FilesFacet, ShowThumbnailComesFromTheLowestIdEpisodeOnly) {
  const auto a = store().write().createShow(show("A"));
  const auto b = store().write().createShow(show("B"));
  // A's first stored episode is season 2 episode 5; it still gives the thumbnail.
  const auto aFirst = store().write().createEpisode(episode(*a.id, 2, 5));
  // Season 1 episode 1 would win if episodes were ranked by number. It has a file too, so the
  // result shows that the lowest episode id decides.
  const auto aLater = store().write().createEpisode(episode(*a.id, 1, 1));
  // B's first stored episode has no file, so B gets none even though a later one has.
  store().write().createEpisode(episode(*b.id, 1, 1));
  const auto bLater = store().write().createEpisode(episode(*b.id, 1, 2));
  store().write().linkEpisodeToFile(*aFirst.id, *store().write().createOrGetFile(file("/tv/a-s02e05.mkv")).id);
  store().write().linkEpisodeToFile(*aLater.id, *store().write().createOrGetFile(file("/tv/a-s01e01.mkv")).id);
  store().write().linkEpisodeToFile(*bLater.id, *store().write().createOrGetFile(file("/tv/b-s01e02.mkv")).id);
  EXPECT_TRUE(store().read().getPrimaryThumbnailPathBatchForShows({}).empty());
  // B is missing from the map because the choice of episode comes before the check for a file;
  // there is no fallback to B's second episode.
  EXPECT_EQ(store().read().getPrimaryThumbnailPathBatchForShows({*a.id, *b.id}),
            (std::map<std::int64_t, std::string>{{*a.id, "/tv/a-s02e05.mkv"}}));
}

// A folder's listing links are those of its own stored files: the same as a batch look-up of
// their paths, whatever lies in its subfolders, in folders whose names start like its own, or
// between them in path order.
TEST_F(FilesFacet, ListingLinksOfAFolderAreThoseOfItsOwnFilesOnly) {
  const auto film = store().write().createMovie(movie("Film", 2001));
  const auto shown = store().write().createShow(show("Show"));
  const auto pilot = store().write().createEpisode(episode(*shown.id, 1, 2));
  std::vector<std::string> own;
  // Registers a file and returns its id for linking. Paths directly inside /M/Films are also
  // collected in own, which later serves as the list for the batch look-up.
  const auto add = [&](const std::string& path, bool isOwn) {
    const auto id = *store().write().createOrGetFile(file(path)).id;
    if (isOwn) own.push_back(path);
    return id;
  };
  store().write().linkMovieToFile(*film.id, add("/M/Films/film.mkv", true));
  store().write().linkEpisodeToFile(*pilot.id, add("/M/Films/pilot.mkv", true));
  // Space, !, - and . sort before the slash in byte order and 0 sorts after it. So sub!x.mkv and
  // sub0.mkv fall on either side of the paths under sub/, and a listing that stopped at the first
  // subfolder path would lose files. The last two names have no extension and still count.
  for (const std::string name : {" lead.mkv", "!bang.mkv", "-dash.mkv", ".dot.mkv", "a b.mkv", "sub!x.mkv", "sub0.mkv",
                                 "\xC3\xA9t\xC3\xA9.mkv", "Disc#bdmv", "zz"}) {
    add("/M/Films/" + name, true);
  }
  // Paths that must stay out: files in subfolders, folders whose names extend or shorten Films, a
  // file stored under the folder's own path, and files in the parent or elsewhere.
  for (const std::string path :
       {"/M/Films/sub/deep.mkv", "/M/Films/sub/deeper/x.mkv", "/M/Films/sub!/x.mkv", "/M/Films/a/b.mkv",
        "/M/Films2/x.mkv", "/M/Films!/x.mkv", "/M/Film/x.mkv", "/M/Films", "/M/x.mkv", "/N/Films/film.mkv"}) {
    // These are linked to the movie as well, so a path missing from the listing cannot be
    // explained by a missing link.
    store().write().linkMovieToFile(*film.id, add(path, false));
  }

  const auto expected = store().read().getListingLinksBatch(own);
  // Twelve files are the folder's own but only two are linked, so equal sizes mean that files
  // without links get an entry too.
  ASSERT_EQ(expected.size(), own.size());
  // The folder must give the same listing with and without a trailing slash.
  for (const std::string folder : {"/M/Films", "/M/Films/"}) {
    const auto inFolder = store().read().getListingLinksInFolder(folder);
    // Equal sizes, together with finding each expected path below, prove that the two sets of
    // paths are the same and nothing extra slipped in.
    EXPECT_EQ(inFolder.size(), expected.size()) << folder;
    for (const auto& [path, links] : expected) {
      const auto found = inFolder.find(path);
      ASSERT_NE(found, inFolder.end()) << path;
      EXPECT_EQ(found->second.movieLink, links.movieLink) << path;
      EXPECT_EQ(found->second.episodeLink, links.episodeLink) << path;
      EXPECT_EQ(found->second.movieTitle, links.movieTitle) << path;
      EXPECT_EQ(found->second.showTitle, links.showTitle) << path;
      EXPECT_EQ(found->second.episodeNumber, links.episodeNumber) << path;
    }
  }
  // A stored file's path used as a folder matches nothing, not even the file itself, and an
  // unknown folder gives an empty result instead of an error.
  EXPECT_EQ(store().read().getListingLinksInFolder("/M/Films/film.mkv").size(), 0U);
  EXPECT_EQ(store().read().getListingLinksInFolder("/Nowhere").size(), 0U);
  // Only deep.mkv lies directly in sub. The file in sub/deeper is one level too low, and
  // sub!x.mkv, sub0.mkv and the folder sub! merely share the first letters.
  EXPECT_EQ(store().read().getListingLinksInFolder("/M/Films/sub").size(), 1U);
  EXPECT_EQ(store().read().getListingLinksInFolder("/M/Films/sub").count("/M/Films/sub/deep.mkv"), 1U);
}

}  // namespace
}  // namespace marquelle::testing
