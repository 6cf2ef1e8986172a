#include "support/LogCapture.h"
#include "StoreTestSupport.h"

namespace marquelle::testing {
namespace {

class FilesFacet : public StoreTest {};

TEST_F(FilesFacet, RegisteringAKnownPathReturnsTheStoredRowAndWritesNothing) {
  LogCapture logs;
  MediaFile first = file("/movies/a.mkv", 100.25);
  first.blurayPlaylist = 800;
  const auto created = store().createOrGetFile(first);
  ASSERT_TRUE(created.id.has_value());
  EXPECT_TRUE(logs.contains(fmt::format("Created file: /movies/a.mkv (id: {})", *created.id)));
  MediaFile expected = first;
  expected.id = created.id;
  EXPECT_EQ(created, expected);

  MediaFile again = file("/movies/a.mkv", 999.0);
  again.fileSizeBytes = 1;
  again.fileModificationDate.reset();
  const auto found = store().createOrGetFile(again);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(logs.contains(fmt::format("File already exists: /movies/a.mkv (id: {})", *created.id)));
  EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(store().getFile("/movies/a.mkv"), expected);
  EXPECT_EQ(store().getFile("/movies/A.mkv"), std::nullopt) << "paths are case-sensitive keys";
}

TEST_F(FilesFacet, AbsentFieldsAreNullAndPathsWithoutDurationAreLeftOut) {
  MediaFile bare;
  bare.path = "/music/x.flac";
  bare.createdAt = bare.updatedAt = timestampFromSeconds(1700000000);  // whole seconds
  const auto stored = store().createOrGetFile(bare);
  store().createOrGetFile(file("/movies/b.mkv"));
  auto db = raw();
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM files WHERE path = '/music/x.flac' AND duration_seconds IS NULL AND "
                       "file_size_bytes IS NULL AND file_modification_date IS NULL AND bluray_playlist IS NULL"),
            1);
  EXPECT_EQ(store().getAllFilePathsWithDuration(), std::set<std::string>{"/movies/b.mkv"});
  const auto all = store().getAllFiles();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(store().getFile("/music/x.flac"), stored) << "a whole-second time reads back as the same time";
}

TEST_F(FilesFacet, IndexedPathsHaveADurationAndALinkAndAMissingDurationIsFilledOnce) {
  const auto film = store().createMovie(movie("Film"));
  const auto shown = store().createShow(show("Show"));
  const auto pilot = store().createEpisode(episode(*shown.id, 1, 1));
  Artist artist;
  artist.name = "Artist";
  const auto storedArtist = store().createArtist(artist);
  Album album;
  album.title = "Album";
  album.artistId = *storedArtist.id;
  const auto storedAlbum = store().createAlbum(album);
  Song song;
  song.title = "Song";
  song.albumId = *storedAlbum.id;
  song.artistId = *storedArtist.id;
  const auto storedSong = store().createSong(song);

  const auto filmFile = store().createOrGetFile(file("/m/film.mkv"));
  const auto episodeFile = store().createOrGetFile(file("/t/pilot.mkv"));
  const auto songFile = store().createOrGetFile(file("/a/song.mp3"));
  store().createOrGetFile(file("/m/unlinked.mkv"));
  const auto noDuration = store().createOrGetFile(file("/m/no-duration.mkv", std::nullopt));
  store().linkMovieToFile(*film.id, *filmFile.id);
  store().linkMovieToFile(*film.id, *noDuration.id);
  store().linkEpisodeToFile(*pilot.id, *episodeFile.id);
  store().linkSongToFile(*storedSong.id, *songFile.id);
  EXPECT_EQ(store().getIndexedFilePaths(), (std::set<std::string>{"/a/song.mp3", "/m/film.mkv", "/t/pilot.mkv"}));

  store().fillMissingFileDuration(*noDuration.id, 61.5);
  store().fillMissingFileDuration(*noDuration.id, 99.0);  // a duration once found stays
  store().fillMissingFileDuration(*filmFile.id, 1.0);
  EXPECT_EQ(store().getFile("/m/no-duration.mkv")->durationSeconds, 61.5);
  EXPECT_EQ(store().getFile("/m/film.mkv")->durationSeconds, 5400.5);
  EXPECT_TRUE(store().getIndexedFilePaths().contains("/m/no-duration.mkv"));
}

TEST_F(FilesFacet, FilmLinksAreIdempotentAndCounted) {
  const auto film = store().createMovie(movie("Linked"));
  const auto f1 = store().createOrGetFile(file("/movies/l1.mkv"));
  const auto f2 = store().createOrGetFile(file("/movies/l2.mkv"));
  LogCapture logs;
  store().linkMovieToFile(*film.id, *f1.id);
  store().linkMovieToFile(*film.id, *f1.id);
  store().linkMovieToFile(*film.id, *f2.id);
  EXPECT_EQ(logs.count(fmt::format("Linked movie {} to file {}", *film.id, *f1.id)), 2U);
  EXPECT_EQ(store().getFileCountForMovie(*film.id), 2);
  EXPECT_EQ(store().getFilesForMovie(*film.id).size(), 2U);
  EXPECT_EQ(store().getMovieIdForFile(*f2.id), film.id);

  store().unlinkMovieFromFile(*film.id, *f2.id);
  store().unlinkMovieFromFile(*film.id, *f2.id);  // not linked: still succeeds
  EXPECT_EQ(logs.count(fmt::format("Unlinked movie {} from file {}", *film.id, *f2.id)), 2U);
  EXPECT_EQ(store().getMovieIdForFile(*f2.id), std::nullopt);
  EXPECT_EQ(store().getFilesForMovie(*film.id), std::vector<MediaFile>{f1});
  EXPECT_EQ(store().getFileCountForMovie(*film.id + 1), 0);
  EXPECT_TRUE(store().getFilesForMovie(*film.id + 1).empty());

  const auto missing = expectStoreError([&] { store().linkMovieToFile(4242, *f1.id); });
  EXPECT_EQ(missing.message().rfind("Failed to link movie to file: FOREIGN KEY constraint failed", 0), 0U)
      << missing.message();
}

TEST_F(FilesFacet, EpisodeLinksAndDeletingAFileRemovesOnlyItsLinks) {
  const auto s = store().createShow(show("S"));
  const auto e = store().createEpisode(episode(*s.id, 1, 1));
  const auto film = store().createMovie(movie("F"));
  const auto f = store().createOrGetFile(file("/shared.mkv"));
  store().linkEpisodeToFile(*e.id, *f.id);
  store().linkMovieToFile(*film.id, *f.id);
  EXPECT_EQ(store().getEpisodeIdForFile(*f.id), e.id);
  EXPECT_EQ(store().getFilesForEpisode(*e.id), std::vector<MediaFile>{f});
  EXPECT_EQ(store().getFileCountForEpisode(*e.id), 1);

  LogCapture logs;
  store().deleteFile(*f.id);
  store().deleteFile(31337);
  EXPECT_TRUE(logs.contains("Deleted file (id: 31337)"));
  EXPECT_EQ(store().getEpisodeIdForFile(*f.id), std::nullopt);
  EXPECT_EQ(store().getMovieIdForFile(*f.id), std::nullopt);
  EXPECT_TRUE(store().getEpisode(*e.id).has_value());
  EXPECT_TRUE(store().getMovie(*film.id).has_value());

  store().linkEpisodeToFile(*e.id, *store().createOrGetFile(file("/again.mkv")).id);
  store().unlinkEpisodeFromFile(*e.id, *store().getFile("/again.mkv")->id);
  EXPECT_EQ(store().getFileCountForEpisode(*e.id), 0);
}

TEST_F(FilesFacet, FilmThumbnailIsTheEarliestRegisteredFile) {
  // Files get ids 1..7 in order; the film links 7 and 3 and maps to 3.
  std::vector<MediaFile> files;
  for (int i = 1; i <= 7; ++i) files.push_back(store().createOrGetFile(file(fmt::format("/m/{}.mkv", i))));
  const auto film = store().createMovie(movie("Two files"));
  const auto bare = store().createMovie(movie("No files"));
  store().linkMovieToFile(*film.id, *files[6].id);
  store().linkMovieToFile(*film.id, *files[2].id);
  EXPECT_TRUE(store().getPrimaryThumbnailPathBatchForMovies({}).empty());
  EXPECT_EQ(store().getPrimaryThumbnailPathBatchForMovies({*film.id, *bare.id, *film.id}),
            (std::map<std::int64_t, std::string>{{*film.id, "/m/3.mkv"}}));
}

TEST_F(FilesFacet, ShowThumbnailComesFromTheLowestIdEpisodeOnly) {
  const auto a = store().createShow(show("A"));
  const auto b = store().createShow(show("B"));
  // A's first stored episode is season 2 episode 5; it still gives the thumbnail.
  const auto aFirst = store().createEpisode(episode(*a.id, 2, 5));
  const auto aLater = store().createEpisode(episode(*a.id, 1, 1));
  // B's first stored episode has no file, so B gets none even though a later one has.
  store().createEpisode(episode(*b.id, 1, 1));
  const auto bLater = store().createEpisode(episode(*b.id, 1, 2));
  store().linkEpisodeToFile(*aFirst.id, *store().createOrGetFile(file("/tv/a-s02e05.mkv")).id);
  store().linkEpisodeToFile(*aLater.id, *store().createOrGetFile(file("/tv/a-s01e01.mkv")).id);
  store().linkEpisodeToFile(*bLater.id, *store().createOrGetFile(file("/tv/b-s01e02.mkv")).id);
  EXPECT_TRUE(store().getPrimaryThumbnailPathBatchForShows({}).empty());
  EXPECT_EQ(store().getPrimaryThumbnailPathBatchForShows({*a.id, *b.id}),
            (std::map<std::int64_t, std::string>{{*a.id, "/tv/a-s02e05.mkv"}}));
}

}  // namespace
}  // namespace marquelle::testing
