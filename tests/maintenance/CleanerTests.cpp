#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "maintenance/MaintenanceRun.h"
#include "MaintenanceHarness.h"
#include "support/HangCap.h"

namespace marquelle::testing {
namespace {

using namespace std::chrono_literals;

class FakeValidation final : public ValidationActivity {
 public:
  bool running = false;
  bool isValidationRunning() const override { return running; }
};

class CleanerTest : public MaintenanceTest {
 protected:
  std::shared_ptr<LibraryCleaner> makeCleaner(std::chrono::milliseconds pause = 0ms) {
    cleaner = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{store, locations, mapper, excluded},
                                               LibraryCleaner::Options{pause, {}});
    token = cleaner->observe([this](const CleanerState& state) {
      std::function<void(const CleanerState&)> hook;
      {
        std::lock_guard lock(statesMutex);
        states.push_back(state);
        hook = onState;
      }
      if (hook) hook(state);
    });
    return cleaner;
  }
  void scan() {
    auto ended = cleaner->startCleanupScan();
    ASSERT_EQ(ended.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  }
  void setHook(std::function<void(const CleanerState&)> hook) {
    std::lock_guard lock(statesMutex);
    onState = std::move(hook);
  }
  std::vector<CleanerState> observed() {
    std::lock_guard lock(statesMutex);
    return states;
  }

  std::shared_ptr<LibraryCleaner> cleaner;
  LibraryCleaner::ObserverToken token;
  std::mutex statesMutex;
  std::vector<CleanerState> states;
  std::function<void(const CleanerState&)> onState;
};

std::vector<std::string> titlesOf(const std::vector<CleanupTitle>& titles) {
  std::vector<std::string> names;
  for (const auto& title : titles) names.push_back(title.title);
  std::sort(names.begin(), names.end());
  return names;
}

// A seeded library with every kind of finding: the scan lists exactly them, and the confirmation
// removes exactly those records (and the titles they leave empty), touching no file on disk.
TEST_F(CleanerTest, ScanListsEachFindingAndConfirmationRemovesExactlyThoseRecords) {
  tree.file("Films/Present/present.mkv");
  tree.file("Films/Poster.JPG");
  tree.file("Films/Photos/holiday.mkv");  // a video in a photo folder stays
  tree.file("Films/Photos/notes.txt");    // anything else in a photo folder is an image record
  tree.file("Films/Skip/skipped.mkv");
  discFolder("Films/GoodDisc");
  discFolder("Films/BrokenDisc", /*complete=*/false);
  tree.file("Shows/Harbour/kept.mkv");
  locations->addLocation(tree.folder("Films"));
  locations->addLocation(tree.folder("Shows"));
  excluded->addExclusion(tree.folder("Films/Skip"));

  const auto present = movieWithFile("Present", "/Films/Present/present.mkv");
  const auto gone = movieWithFile("Gone", "/Films/Gone/gone.mkv");
  const auto goneSecond = fileRecord("/Films/Gone/gone-part2.mkv");
  store->write().linkMovieToFile(gone, goneSecond);
  store->write().storeEmbedding("movie", gone, {0.5, 0.25}, "test-model");
  const auto poster = fileRecord("/Films/Poster.JPG");
  fileRecord("/Films/Photos/holiday.mkv");
  const auto notes = fileRecord("/Films/Photos/notes.txt");
  const auto old = movieWithFile("Old", "/Old Drive/Film/film.mkv");
  const auto skipped = movieWithFile("Skipped", "/Films/Skip/skipped.mkv");
  fileRecord("/Films/GoodDisc#bdmv:title2");
  const auto brokenDisc = fileRecord("/Films/BrokenDisc#bdmv");
  const auto harbour = show("Harbour");
  const auto lost = episode(harbour, 1, 1);
  const auto kept = episode(harbour, 1, 2);
  const auto lostFile = fileRecord("/Shows/Harbour/lost.mkv");
  store->write().linkEpisodeToFile(lost, lostFile);
  store->write().linkEpisodeToFile(kept, fileRecord("/Shows/Harbour/kept.mkv"));
  const auto lonely = show("Lonely");
  const auto lonelyFile = fileRecord("/Shows/Lonely/only.mkv");
  store->write().linkEpisodeToFile(episode(lonely, 1, 1), lonelyFile);

  makeCleaner();
  scan();
  const auto result = cleaner->pendingCleanupResults();
  ASSERT_TRUE(result);
  const auto goneFile = *store->read().getFile("/Films/Gone/gone.mkv")->id;
  EXPECT_EQ(result->orphanedFileIds, (std::vector<std::int64_t>{goneFile, goneSecond, brokenDisc, lostFile, lonelyFile}));
  EXPECT_EQ(titlesOf(result->affectedMovies), (std::vector<std::string>{"Gone"}));
  EXPECT_EQ(titlesOf(result->affectedShows), (std::vector<std::string>{"Harbour", "Lonely"}));
  EXPECT_EQ(result->deletedLocationFileIds,
            (std::vector<std::int64_t>{*store->read().getFile("/Old Drive/Film/film.mkv")->id}));
  EXPECT_EQ(titlesOf(result->affectedMoviesFromDeletedLocations), (std::vector<std::string>{"Old"}));
  EXPECT_EQ(result->excludedDirectoryFileIds,
            (std::vector<std::int64_t>{*store->read().getFile("/Films/Skip/skipped.mkv")->id}));
  EXPECT_EQ(titlesOf(result->affectedMoviesFromExcludedDirectories), (std::vector<std::string>{"Skipped"}));
  EXPECT_EQ(result->imageFileIds, (std::vector<std::int64_t>{poster, notes}));
  EXPECT_TRUE(result->affectedMoviesFromImageFiles.empty());
  // What the confirmation takes with the files: Gone, Old and Skipped; Lonely (Harbour keeps an
  // episode with its file).
  EXPECT_EQ(result->moviesLeftWithoutFiles, 3);
  EXPECT_EQ(result->showsLeftWithoutFiles, 1);
  EXPECT_EQ(result->songsLeftWithoutFiles, 0);
  EXPECT_TRUE(log.contains("File from deleted location found: /Old Drive/Film/film.mkv (root: Old Drive)"));
  EXPECT_TRUE(log.contains("Cleanup scan complete: found 5 missing file(s), 1 deleted-location file(s), "
                           "1 excluded-directory file(s), 2 image file(s)"));
  const auto last = observed().back();
  EXPECT_FALSE(last.cleanupProgress);

  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.missingFilesDeleted, 5);
  EXPECT_EQ(summary.deletedLocationFilesDeleted, 1);
  EXPECT_EQ(summary.excludedFilesDeleted, 1);
  EXPECT_EQ(summary.imageFilesDeleted, 2);
  EXPECT_EQ(summary.moviesDeleted, 3);  // Gone, Old, Skipped
  EXPECT_EQ(summary.showsDeleted, 1);   // Lonely; Harbour keeps an episode
  EXPECT_FALSE(cleaner->pendingCleanupResults());
  EXPECT_TRUE(log.contains("Cleanup complete: deleted 5 missing file(s), 1 deleted-location file(s), "
                           "1 excluded-directory file(s), 2 image file(s), 3 movie(s), 1 show(s), 0 song(s), "
                           "0 album(s), 0 artist(s)"));

  EXPECT_EQ(texts("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"/Films/GoodDisc#bdmv:title2", "/Films/Photos/holiday.mkv",
                                      "/Films/Present/present.mkv", "/Shows/Harbour/kept.mkv"}));
  EXPECT_EQ(texts("SELECT title FROM movies"), (std::vector<std::string>{"Present"}));
  EXPECT_EQ(texts("SELECT title FROM shows"), (std::vector<std::string>{"Harbour"}));
  EXPECT_EQ(texts("SELECT episode_number FROM episodes"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(texts("SELECT media_id FROM media_embeddings").empty());
  EXPECT_TRUE(store->read().getMovie(present));
  EXPECT_FALSE(store->read().getMovie(old));
  EXPECT_FALSE(store->read().getMovie(skipped));
  // Records only: every file on disk is still there.
  for (const auto* kept_ : {"Films/Poster.JPG", "Films/Photos/notes.txt", "Films/Skip/skipped.mkv"}) {
    EXPECT_TRUE(std::filesystem::exists(tree.path(kept_))) << kept_;
  }
}

// Only the folders below the location root decide the photo rule: a location named "Photos"
// does not make its videos images, nor its other files.
TEST_F(CleanerTest, ImageRuleReadsOnlyExtensionAndFoldersBelowTheLocation) {
  struct Case {
    const char* path;
    bool image;
  };
  const Case cases[] = {
      {"/Films/Poster.JPG", true},          {"/Films/a/cover.webp", true},
      {"/Films/Pictures/x.nfo", true},      {"/Films/PHOTOS/sub/readme", true},
      {"/Films/Pictures/clip.mkv", false},  {"/Films/Photos/song.flac", false},
      {"/Photos/clip.mkv", false},          {"/Photos/readme.txt", false},
      {"/Films/Pictures#bdmv", false},      {"/Films/photos library.photoslibrary/a.dat", true},
      {"/Films/Photosx/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LibraryCleaner::isImageRecord(c.path), c.image) << c.path;
}

// An unmounted volume leaves an empty folder (or none): none of its files counts as missing, and
// the location is reported once.
TEST_F(CleanerTest, UnavailableLocationLosesNothing) {
  tree.file("Films/here.mkv");
  locations->addLocation(tree.folder("Films"));
  locations->addLocation(tree.folder("External"));  // empty: nothing mounted
  const auto vanished = tree.folder("Vanished");
  locations->addLocation(vanished);
  std::filesystem::remove(vanished);
  fileRecord("/Films/here.mkv");
  fileRecord("/External/film/film.mkv");
  fileRecord("/Vanished/film.mkv");
  const auto poster = fileRecord("/External/poster.png");

  makeCleaner();
  scan();
  const auto result = cleaner->pendingCleanupResults();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->orphanedFileIds.empty());
  EXPECT_EQ(result->imageFileIds, (std::vector<std::int64_t>{poster}));
  EXPECT_EQ(log.count("Location is not accessible: " + tree.path("External")), 1u);
  EXPECT_EQ(log.count("Location is not accessible: " + vanished), 1u);
  EXPECT_TRUE(log.contains("Skipping file in inaccessible location: /External/film/film.mkv"));
}

// A look-up of a missing file's titles that fails leaves that title out of the lists and says so;
// the file is still listed and its other titles are still found.
TEST_F(CleanerTest, ATitleLookUpThatFailsIsLeftOutAndSaidSo) {
  locations->addLocation(tree.folder("Films"));
  tree.file("Films/here.mkv");
  const auto gone = fileRecord("/Films/gone.mkv");
  store->write().linkMovieToFile(movie("Gone Film"), gone);
  const auto showId = show("Gone Show");
  store->write().linkEpisodeToFile(episode(showId, 1, 1), gone);
  {
    // The episodes' links become unreadable behind the store's back.
    SQLiteConnection connection((home.root() / "media.db").string());
    connection.execute("ALTER TABLE episode_files RENAME TO episode_files_unreadable");
  }
  makeCleaner();
  scan();
  const auto result = cleaner->pendingCleanupResults();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->orphanedFileIds, (std::vector<std::int64_t>{gone}));
  EXPECT_EQ(titlesOf(result->affectedMovies), (std::vector<std::string>{"Gone Film"}));
  EXPECT_TRUE(result->affectedShows.empty());
  EXPECT_TRUE(log.contains(fmt::format("Cleanup scan left out the show of file {}: ", gone)));
}

// Just before removal each file is tested again: a file that came back keeps its record.
TEST_F(CleanerTest, ConfirmationKeepsFilesThatCameBack) {
  tree.file("Films/other.mkv");
  locations->addLocation(tree.folder("Films"));
  const auto backMovie = movieWithFile("Back", "/Films/back.mkv");
  const auto goneMovie = movieWithFile("Gone", "/Films/gone.mkv");
  makeCleaner();
  scan();
  ASSERT_EQ(cleaner->pendingCleanupResults()->orphanedFileIds.size(), 2u);
  tree.file("Films/back.mkv");

  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.missingFilesDeleted, 1);
  EXPECT_EQ(summary.filesKept, 1);
  EXPECT_TRUE(store->read().getMovie(backMovie));
  EXPECT_FALSE(store->read().getMovie(goneMovie));
  EXPECT_TRUE(store->read().getFile("/Films/back.mkv"));
}

// A file linked to two films and two episodes: every link is handled, and each title left without
// files goes, with its play history, in one transaction with the file.
TEST_F(CleanerTest, ConfirmationHandlesEveryLinkedTitle) {
  tree.file("Films/other.mkv");
  locations->addLocation(tree.folder("Films"));
  const auto file = fileRecord("/Films/both.mkv");
  const auto first = movie("First");
  const auto second = movie("Second");
  store->write().linkMovieToFile(first, file);
  store->write().linkMovieToFile(second, file);
  const auto sharedMovie = movieWithFile("Shared", "/Films/other.mkv");
  store->write().linkMovieToFile(sharedMovie, file);
  const auto series = show("Series");
  store->write().linkEpisodeToFile(episode(series, 1, 1), file);
  store->write().linkEpisodeToFile(episode(series, 1, 2), file);
  store->write().upsertPlayHistory("client", "/Films/both.mkv", "movie", 12.0, second, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt);

  makeCleaner();
  scan();
  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.moviesDeleted, 2);
  EXPECT_EQ(summary.showsDeleted, 1);
  EXPECT_EQ(texts("SELECT title FROM movies"), (std::vector<std::string>{"Shared"}));
  EXPECT_TRUE(texts("SELECT id FROM shows").empty());
  EXPECT_TRUE(texts("SELECT id FROM play_history").empty());
  EXPECT_TRUE(std::filesystem::exists(tree.path("Films/other.mkv")));
}

// Songs go with their files. A removed location held an artist's album: confirming the clean-up
// removes each song with its last file record, then the album and artist left without a song, and
// their play history, as it does for films; a song, album or artist that another file still plays
// stays. The result counts the songs beside the films and shows.
TEST_F(CleanerTest, SongsGoWithTheirLastFile) {
  tree.file("Music/Band/Live/live.mp3");
  tree.file("Music/Band/Studio/second.mp3");
  tree.file("Music/Other/Hits/hit.mp3");
  locations->addLocation(tree.folder("Music"));

  // "Old Disk" is no location any more: its files are left from a removed location.
  const auto singer = artist("Singer");
  const auto debut = album(singer, "Debut");
  const auto first = song(debut, "First", {"/Old Disk/Singer/Debut/01 First.mp3"});
  song(debut, "Second", {"/Old Disk/Singer/Debut/02 Second.mp3"});
  song(debut, "Third", {"/Old Disk/Singer/Debut/03 Third.mp3"});
  store->write().linkGenresToSong(first, {"Pop"});
  const auto band = artist("Band");
  const auto studio = album(band, "Studio");
  song(studio, "Opener", {"/Old Disk/Band/Studio/opener.mp3"});
  // Played from two files: one of them stays, so the song stays.
  const auto twice = song(studio, "Twice", {"/Old Disk/Band/Studio/second.mp3", "/Music/Band/Studio/second.mp3"});
  const auto live = album(band, "Live");
  const auto liveSong = song(live, "Encore", {"/Music/Band/Live/live.mp3"});
  const auto other = artist("Other");
  const auto hits = album(other, "Hits");
  const auto hit = song(hits, "Hit", {"/Music/Other/Hits/hit.mp3"});
  store->write().upsertPlayHistory("client", "/Old Disk/Singer/Debut/01 First.mp3", "music", 30.0, std::nullopt,
                                   std::nullopt, std::nullopt, singer, debut, first);
  store->write().upsertPlayHistory("client", "/Music/Other/Hits/hit.mp3", "music", 5.0, std::nullopt, std::nullopt,
                                   std::nullopt, other, hits, hit);
  ASSERT_EQ(store->read().getLibraryStats(), (LibraryStats{0, 0, 0, 3, 4, 7}));

  makeCleaner();
  scan();
  const auto result = cleaner->pendingCleanupResults();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->deletedLocationFileIds.size(), 5u);
  EXPECT_EQ(titlesOf(result->affectedSongsFromDeletedLocations),
            (std::vector<std::string>{"First", "Opener", "Second", "Third", "Twice"}));
  EXPECT_TRUE(result->affectedSongs.empty());
  EXPECT_TRUE(result->songsWithoutFiles.empty());
  EXPECT_EQ(result->songsLeftWithoutFiles, 4);  // Twice keeps a file
  EXPECT_EQ(result->moviesLeftWithoutFiles, 0);
  EXPECT_EQ(result->showsLeftWithoutFiles, 0);

  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.deletedLocationFilesDeleted, 5);
  EXPECT_EQ(summary.songsDeleted, 4);
  EXPECT_EQ(summary.albumsDeleted, 1);   // Debut; Studio keeps Twice
  EXPECT_EQ(summary.artistsDeleted, 1);  // Singer; Band keeps two albums
  EXPECT_EQ(texts("SELECT title FROM songs ORDER BY title"), (std::vector<std::string>{"Encore", "Hit", "Twice"}));
  EXPECT_EQ(texts("SELECT title FROM albums ORDER BY title"), (std::vector<std::string>{"Hits", "Live", "Studio"}));
  EXPECT_EQ(texts("SELECT name FROM artists ORDER BY name"), (std::vector<std::string>{"Band", "Other"}));
  EXPECT_EQ(texts("SELECT file_path FROM play_history"), (std::vector<std::string>{"/Music/Other/Hits/hit.mp3"}));
  EXPECT_TRUE(texts("SELECT song_id FROM song_genres").empty());
  EXPECT_EQ(store->read().getLibraryStats(), (LibraryStats{0, 0, 0, 2, 3, 3}));
  // Search no longer answers a removed song.
  EXPECT_TRUE(store->read().searchMusic("First", 10).songs.empty());
  EXPECT_TRUE(store->read().getSong(twice));
  EXPECT_TRUE(store->read().getSong(liveSong));
  EXPECT_TRUE(log.contains("Cleanup complete: deleted 0 missing file(s), 5 deleted-location file(s), "
                           "0 excluded-directory file(s), 0 image file(s), 0 movie(s), 0 show(s), 4 song(s), "
                           "1 album(s), 1 artist(s)"));
}

// A song that no file record plays (its link failed, or an older clean-up kept it) is found by the
// scan and removed by the confirmation, with an album and artist it leaves without songs.
TEST_F(CleanerTest, SongsThatNoFilePlaysAreFoundAndRemoved) {
  tree.file("Music/here.mp3");
  locations->addLocation(tree.folder("Music"));
  const auto shared = album(artist("Shared"), "Shared Album");
  song(shared, "Here", {"/Music/here.mp3"});
  const auto stray = song(shared, "Stray");
  const auto lonelyArtist = artist("Lonely");
  const auto lonely = song(album(lonelyArtist, "Lonely Album"), "Alone");
  store->write().upsertPlayHistory("client", "/Gone/alone.mp3", "music", 1.0, std::nullopt, std::nullopt,
                                   std::nullopt, lonelyArtist, std::nullopt, lonely);

  makeCleaner();
  scan();
  const auto result = cleaner->pendingCleanupResults();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->totalFileCount(), 0u);
  EXPECT_EQ(titlesOf(result->songsWithoutFiles), (std::vector<std::string>{"Alone", "Stray"}));
  EXPECT_EQ(result->totalEntryCount(), 2u);

  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.songsDeleted, 2);
  EXPECT_EQ(summary.albumsDeleted, 1);
  EXPECT_EQ(summary.artistsDeleted, 1);
  EXPECT_FALSE(store->read().getSong(stray));
  EXPECT_EQ(texts("SELECT title FROM songs"), (std::vector<std::string>{"Here"}));
  EXPECT_EQ(texts("SELECT name FROM artists"), (std::vector<std::string>{"Shared"}));
  EXPECT_TRUE(texts("SELECT id FROM play_history").empty());
  EXPECT_FALSE(cleaner->pendingCleanupResults());

  // Nothing is left for the next scan.
  scan();
  EXPECT_EQ(cleaner->pendingCleanupResults()->totalEntryCount(), 0u);
}

// A file whose removal fails part-way keeps everything (its links too); the next files still go.
TEST_F(CleanerTest, FailedRemovalRollsBackThatFileOnly) {
  tree.file("Films/x.mkv");
  locations->addLocation(tree.folder("Films"));
  const auto stuck = movieWithFile("Stuck", "/Films/a-stuck.mkv");
  const auto stuckFile = *store->read().getFile("/Films/a-stuck.mkv")->id;
  fileRecord("/Films/b-plain.mkv");
  makeCleaner();
  scan();
  {
    SQLiteConnection connection((home.root() / "media.db").string());
    connection.execute("CREATE TRIGGER refuse BEFORE DELETE ON movies BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const auto summary = cleaner->confirmCleanup();
  EXPECT_EQ(summary.missingFilesDeleted, 1);
  EXPECT_TRUE(log.contains(fmt::format("Failed to delete file {}: ", stuckFile)));
  EXPECT_TRUE(store->read().getFile("/Films/a-stuck.mkv"));
  EXPECT_EQ(store->read().getMovieIdForFile(stuckFile), stuck);
  EXPECT_FALSE(store->read().getFile("/Films/b-plain.mkv"));
  EXPECT_FALSE(cleaner->pendingCleanupResults());
}

TEST_F(CleanerTest, CancelledConfirmationKeepsThePendingResult) {
  tree.file("Films/x.mkv");
  locations->addLocation(tree.folder("Films"));
  fileRecord("/Films/gone.mkv");
  makeCleaner();
  scan();
  const auto pending = cleaner->pendingCleanupResults();
  std::stop_source stop;
  stop.request_stop();
  const auto summary = cleaner->confirmCleanup(stop.get_token());
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(summary.missingFilesDeleted, 0);
  EXPECT_TRUE(log.contains("Cleanup confirmation cancelled"));
  EXPECT_FALSE(log.contains("Cleanup complete"));
  EXPECT_EQ(cleaner->pendingCleanupResults(), pending);
  EXPECT_TRUE(store->read().getFile("/Films/gone.mkv"));
  // Confirmed again, it applies in full.
  EXPECT_EQ(cleaner->confirmCleanup().missingFilesDeleted, 1);
}

TEST_F(CleanerTest, ConfirmationWithNothingPendingIsRefused) {
  makeCleaner();
  try {
    cleaner->confirmCleanup();
    FAIL() << "expected a refusal";
  } catch (const LibraryCleanerError& e) {
    EXPECT_EQ(e.code(), LibraryCleanerErrorCode::noCleanupResultsPending);
    EXPECT_STREQ(e.what(), "No cleanup results available to confirm");
  }
}

TEST_F(CleanerTest, EmptyLibraryPublishesNothingAndKeepsThePendingResult) {
  tree.file("Films/x.mkv");
  locations->addLocation(tree.folder("Films"));
  const auto id = fileRecord("/Films/gone.mkv");
  makeCleaner();
  scan();
  const auto before = cleaner->pendingCleanupResults();
  ASSERT_TRUE(before);
  store->write().deleteFile(id);
  const auto seen = observed().size();
  scan();
  EXPECT_TRUE(log.contains("No files found in database"));
  EXPECT_EQ(observed().size(), seen);
  EXPECT_EQ(cleaner->pendingCleanupResults(), before);
}

// Progress for every record, then the final value during the pause (when a second start is
// refused), then nothing.
TEST_F(CleanerTest, ProgressAndCompletionPause) {
  tree.file("Films/a.mkv");
  tree.file("Films/b.mkv");
  locations->addLocation(tree.folder("Films"));
  fileRecord("/Films/a.mkv");
  fileRecord("/Films/b.mkv");
  makeCleaner(300ms);
  auto ended = cleaner->startCleanupScan();
  while (!(cleaner->cleanupProgress() && cleaner->cleanupProgress()->isComplete) &&
         ended.wait_for(1ms) != std::future_status::ready) {
  }
  EXPECT_EQ(cleaner->cleanupProgress(), (CleanupProgress{"", 2, 2, true}));
  EXPECT_TRUE(cleaner->isCleanupInProgress());
  try {
    cleaner->startCleanupScan();
    FAIL() << "a second start during the pause must be refused";
  } catch (const LibraryCleanerError& e) {
    EXPECT_EQ(e.code(), LibraryCleanerErrorCode::cleanupInProgress);
  }
  ASSERT_EQ(ended.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  EXPECT_FALSE(cleaner->cleanupProgress());
  EXPECT_FALSE(cleaner->isCleanupInProgress());

  std::vector<std::optional<CleanupProgress>> progress;
  for (const auto& state : observed()) {
    if (progress.empty() || progress.back() != state.cleanupProgress) progress.push_back(state.cleanupProgress);
  }
  EXPECT_EQ(progress, (std::vector<std::optional<CleanupProgress>>{CleanupProgress{"/Films/a.mkv", 1, 2, false},
                                                                     CleanupProgress{"/Films/b.mkv", 2, 2, false},
                                                                     CleanupProgress{"", 2, 2, true}, std::nullopt}));
}

TEST_F(CleanerTest, StartIsRefusedWhileAValidationRuns) {
  makeCleaner();
  auto validation = std::make_shared<FakeValidation>();
  validation->running = true;
  cleaner->setLibraryValidator(validation);
  try {
    cleaner->startCleanupScan();
    FAIL() << "expected a refusal";
  } catch (const LibraryCleanerError& e) {
    EXPECT_EQ(e.code(), LibraryCleanerErrorCode::validationInProgress);
    EXPECT_STREQ(e.what(), "Cannot start cleanup while library validation is running");
  }
  validation.reset();  // a released validator no longer holds anything back
  fileRecord("/Films/x.mkv");
  scan();
  EXPECT_TRUE(cleaner->pendingCleanupResults());
}

// Cancelling in the middle clears the progress, publishes nothing and keeps the earlier result.
TEST_F(CleanerTest, CancelInTheMiddleKeepsThePreviousResult) {
  tree.file("Films/x.mkv");
  locations->addLocation(tree.folder("Films"));
  fileRecord("/Films/gone.mkv");
  makeCleaner();
  scan();
  const auto previous = cleaner->pendingCleanupResults();
  for (int i = 0; i < 300; ++i) fileRecord("/Films/more" + std::to_string(i) + ".mkv");
  std::promise<void> cancelled;
  auto done = std::make_shared<std::atomic<bool>>(false);
  setHook([&, done](const CleanerState& state) {
    if (state.cleanupProgress && state.cleanupProgress->filesChecked == 10 && !done->exchange(true)) {
      cleaner->cancelCleanupScan();
      cancelled.set_value();
    }
  });
  auto ended = cleaner->startCleanupScan();
  cancelled.get_future().wait();
  setHook(nullptr);
  ASSERT_EQ(ended.wait_for(marquelle::testing::kHangCap), std::future_status::ready);
  EXPECT_FALSE(cleaner->cleanupProgress());
  EXPECT_EQ(cleaner->pendingCleanupResults(), previous);
  EXPECT_TRUE(log.contains("Cleanup scan cancelled"));
}

// The daily schedule: the next 03:00 local time, across daylight-saving changes.
TEST(CleanupSchedule, IntervalUntilNextThreeInTheMorning) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  };
  struct Case {
    std::chrono::system_clock::time_point now;
    double seconds;
  };
  const Case cases[] = {
      {at(2026, 6, 10, 1, 30, 0), 5400.0},
      {at(2026, 6, 10, 2, 59, 30), 30.0},
      {at(2026, 6, 10, 3, 0, 0), 86400.0},
      {at(2026, 6, 10, 4, 10, 0), 22 * 3600.0 + 50 * 60.0},
      {at(2026, 3, 28, 3, 0, 0), 23 * 3600.0},  // clocks go forward in the night of the 29th
      {at(2026, 10, 24, 3, 0, 0), 25 * 3600.0},  // and back in the night of the 25th
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(LibraryCleaner::timeIntervalUntilNext3AM(c.now), c.seconds);
  if (previous) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The scheduler wakes at 03:00 (an injected clock puts it just before), scans without confirming,
// then plans the next day.
TEST_F(CleanerTest, SchedulerScansAtThreeAndNeverConfirms) {
  tree.file("Films/x.mkv");
  locations->addLocation(tree.folder("Films"));
  fileRecord("/Films/gone.mkv");
  std::atomic<int> calls = 0;
  const auto threeToday = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  }();
  cleaner = std::make_shared<LibraryCleaner>(
      LibraryCleaner::Dependencies{store, locations, mapper, excluded},
      LibraryCleaner::Options{0ms, [&] { return calls++ == 0 ? threeToday - 200ms : threeToday + 70min; }});
  cleaner->startScheduler();
  const auto deadline = std::chrono::steady_clock::now() + marquelle::testing::kHangCap;
  while (!log.contains("Next cleanup scan scheduled in 22 hours") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  cleaner->stopScheduler();
  EXPECT_TRUE(log.contains("Starting cleanup scheduler (runs daily at 3 AM)"));
  EXPECT_TRUE(log.contains("Next cleanup scan scheduled in 0 hours"));
  EXPECT_TRUE(log.contains("Running scheduled cleanup scan at 3 AM"));
  EXPECT_TRUE(log.contains("Next cleanup scan scheduled in 22 hours"));
  ASSERT_TRUE(cleaner->pendingCleanupResults());
  EXPECT_EQ(cleaner->pendingCleanupResults()->orphanedFileIds.size(), 1u);
  EXPECT_EQ(texts("SELECT path FROM files"), (std::vector<std::string>{"/Films/gone.mkv"}));
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

// Each service's start asks the other whether it runs. Here both starts are held inside that
// question until the other start is inside its own (or 2 s have passed), so without a shared
// start lock each would wait for the other's bookkeeping for good.
using namespace std::chrono_literals;

TEST_F(MaintenanceTest, CleanerAndValidatorStartingTogetherNeverDeadlock) {
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    void meet() {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, 2s, [this] { return inside >= 2; });
    }
  };
  auto rendezvous = std::make_shared<Rendezvous>();
  auto cleaner = std::make_shared<LibraryCleaner>(LibraryCleaner::Dependencies{store, locations, mapper, excluded},
                                                  LibraryCleaner::Options{0ms, {}});
  auto validator = std::make_shared<LibraryValidator>(LibraryValidator::Dependencies{store, mapper},
                                                      LibraryValidator::Options{0ms, 1s, 10.0, {}});
  // The services as each sees the other: the question meets the other start first.
  struct ValidatorSeenByCleaner final : ValidationActivity {
    bool isValidationRunning() const override {
      meeting->meet();
      return real->isValidationRunning();
    }
    std::shared_ptr<Rendezvous> meeting;
    std::shared_ptr<LibraryValidator> real;
  };
  struct CleanerSeenByValidator final : CleanupActivity {
    bool isCleanupInProgress() const override {
      meeting->meet();
      return real->isCleanupInProgress();
    }
    std::shared_ptr<Rendezvous> meeting;
    std::shared_ptr<LibraryCleaner> real;
  };
  auto validatorView = std::make_shared<ValidatorSeenByCleaner>();
  validatorView->meeting = rendezvous;
  validatorView->real = validator;
  auto cleanerView = std::make_shared<CleanerSeenByValidator>();
  cleanerView->meeting = rendezvous;
  cleanerView->real = cleaner;
  cleaner->setLibraryValidator(validatorView);
  validator->setLibraryCleaner(cleanerView);

  // Either start may be refused because the other runs; neither may hang.
  const auto start = [](auto action) {
    return std::async(std::launch::async, [action] {
      try {
        action().wait_for(marquelle::testing::kHangCap);
      } catch (const std::exception&) {
      }
    });
  };
  auto cleaning = start([&] { return cleaner->startCleanupScan(); });
  auto validating = start([&] { return validator->startValidation(); });
  if (cleaning.wait_for(marquelle::testing::kHangCap) != std::future_status::ready || validating.wait_for(marquelle::testing::kHangCap) != std::future_status::ready) {
    std::fprintf(stderr, "A start is blocked for good: the cleaner and the validator deadlocked\n");
    std::_Exit(1);  // the stuck threads can never be joined
  }
}

}  // namespace
}  // namespace marquelle::testing

namespace marquelle::testing {
namespace {

// Whatever escapes a run's body is reported as its failure; the run ends and the process goes on.
TEST(MaintenanceRunTest, AnythingEscapingTheBodyIsReportedAsItsFailure) {
  std::mutex mutex;
  std::thread thread;
  std::shared_ptr<MaintenanceRun> active;
  std::string reported;
  std::shared_future<void> ended;
  {
    std::lock_guard lock(mutex);
    ended = startMaintenanceRun(
        thread, active, mutex, 1, [](MaintenanceRun&) { throw 42; },
        [&reported](MaintenanceRun&, const std::exception& error) { reported = error.what(); });
  }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopMaintenanceRun(thread, active, mutex);
  EXPECT_EQ(reported, "unknown error");
  EXPECT_EQ(active, nullptr);
}

}  // namespace
}  // namespace marquelle::testing
