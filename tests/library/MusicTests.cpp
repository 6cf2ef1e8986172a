/*
 * Checks how music files become artists, albums, songs and cover art. The MusicInference cases
 * call the functions directly with path pieces and tags built in place, and only the folder image
 * case touches the disk. The MusicScan cases lay out audio files in a tree, add its root as a
 * location, scan, and read the outcome back from the database, the log and the art folder. Scans
 * within one test build on the same database, so the later expectations depend on what the earlier
 * scans stored.
 */
#include <sys/stat.h>

#include <gst/gst.h>

#include "library/MusicMetadata.h"
#include "library/ScannerHarness.h"
#include "platform/FileUtil.h"

namespace marquelle {
namespace {

using testing::ScannerTest;
using Strings = std::vector<std::string>;

// The values differ from what the paths in the cases would give (track 7 against the 3 of "03 -
// Bijou.flac"), so a result shows which source it came from.
MusicTagResult fullTags() {
  MusicTagResult tags;
  tags.artist = "Tag Artist";
  tags.album = "Tag Album";
  tags.title = "Tag Title";
  tags.trackNumber = 7;
  tags.discNumber = 2;
  tags.genre = "Rock";
  tags.durationSeconds = 183.5;
  tags.embeddedArtData = "\xff\xd8\xff";
  return tags;
}

// Artist, album, title and track are settled one by one, so a single result can mix sources: a
// tag's track next to a folder's album. Without tags the file's own folder is the album and the
// one above it the artist, which is why "Rock" in the four-part path is ignored.
TEST(MusicInference, TagsWinThenFoldersBelowTheLocationThenTheFileName) {
  struct Case {
    const char* label;
    Strings components;  // below the location, the file name last
    std::optional<MusicTagResult> tags;
    std::string artist, album, title;
    std::optional<std::int64_t> track;
  };
  // A tag that is present but empty counts as absent, so the folder names are used.
  MusicTagResult emptyArtist;
  emptyArtist.artist = "";
  emptyArtist.album = "";
  // One space is not empty, so it beats the folder "Queen" as the artist. Album and title are left
  // unset and still come from the path, while track 9 beats the file name's 3.
  MusicTagResult blankArtist;
  blankArtist.artist = " ";
  blankArtist.trackNumber = 9;
  const Case cases[] = {
      {"no tags", {"Queen", "Innuendo", "03 - Bijou.flac"}, std::nullopt, "Queen", "Innuendo", "Bijou", 3},
      {"deeper folders count from the file", {"Rock", "Queen", "Innuendo", "Bijou.flac"}, std::nullopt, "Queen",
       "Innuendo", "Bijou", std::nullopt},
      {"directly in the location", {"Song.mp3"}, std::nullopt, "Unknown Artist", "Unknown Album", "Song", std::nullopt},
      {"one folder down", {"Music", "01 Song.mp3"}, std::nullopt, "Unknown Artist", "Music", "Song", 1},
      {"empty tags fall back", {"Queen", "Innuendo", "03 - Bijou.flac"}, emptyArtist, "Queen", "Innuendo", "Bijou", 3},
      {"a blank tag is a name; the tag's track wins", {"Queen", "Innuendo", "03 - Bijou.flac"}, blankArtist, " ",
       "Innuendo", "Bijou", 9},
      {"full tags", {"Queen", "Innuendo", "03 - Bijou.flac"}, fullTags(), "Tag Artist", "Tag Album", "Tag Title", 7},
  };
  for (const auto& item : cases) {
    // The local variable may share the namespace's name: before `::` the language looks only for
    // namespaces and types, so `music::` still resolves.
    const auto music = music::inferMusicMetadata(item.components, item.tags);
    EXPECT_EQ(music.artist, item.artist) << item.label;
    EXPECT_EQ(music.album, item.album) << item.label;
    EXPECT_EQ(music.title, item.title) << item.label;
    EXPECT_EQ(music.trackNumber, item.track) << item.label;
  }
  // These fields have no fallback in the path and no column in the table above, so they are
  // checked once here: they must come through as the tags gave them.
  const auto full = music::inferMusicMetadata({"a", "b", "c.mp3"}, fullTags());
  EXPECT_EQ(full.discNumber, 2);
  EXPECT_EQ(full.durationSeconds, 183.5);
  EXPECT_EQ(full.genre, "Rock");
  EXPECT_EQ(full.embeddedArtData, "\xff\xd8\xff");
}

// Bounds on values that come from inside a file: a senseless duration is dropped, oversized art is
// dropped with a flag, and long text is shortened instead of dropped.
TEST(MusicInference, WhatAFileCanMakeTheScannerKeepIsBounded) {
  // Durations the discoverer reports for "unknown" are no durations.
  for (const double seconds : {0.0, -1.0, std::nan(""), 18446744073.709553, HUGE_VAL}) {
    MusicTagResult tags;
    tags.durationSeconds = seconds;
    EXPECT_FALSE(music::inferMusicMetadata({"x.mp3"}, tags).durationSeconds) << seconds;
  }
  MusicTagResult tags;
  // One byte over the limit. The bytes are no image at all, so size alone decides here.
  tags.embeddedArtData = std::string(music::kMaxEmbeddedArtBytes + 1, 'x');
  // A tag text far too long is cut at a character boundary (é is two bytes).
  tags.artist = std::string(music::kMaxTagTextBytes - 1, 'a') + "\xc3\xa9" + "tail";
  // One-byte characters can be cut exactly at the limit, unlike the artist above. The size check
  // below only holds while the limit is no more than 5000.
  tags.genre = std::string(5000, ';');
  const auto music = music::inferMusicMetadata({"x.mp3"}, tags);
  EXPECT_FALSE(music.embeddedArtData);
  EXPECT_TRUE(music.embeddedArtTooLarge);
  // The two bytes of é would fill the last allowed place and the one after it. Half a character
  // would be invalid UTF-8, so the whole é goes and the text ends one byte short of the limit.
  EXPECT_EQ(music.artist, std::string(music::kMaxTagTextBytes - 1, 'a'));
  EXPECT_EQ(music.genre->size(), music::kMaxTagTextBytes);

  // Art of exactly the limit is kept, which together with the case above pins the comparison to
  // "greater than".
  tags.embeddedArtData = std::string(music::kMaxEmbeddedArtBytes, 'x');
  EXPECT_EQ(music::inferMusicMetadata({"x.mp3"}, tags).embeddedArtData->size(), music::kMaxEmbeddedArtBytes);
}

// Semicolon, comma and slash all separate genres; pieces are trimmed, and those left empty are
// dropped. "Rock; Pop/Soul,  " gives three names because the piece after the comma is only blanks.
// Repeats are kept, so a caller that needs distinct names must see to that itself.
TEST(MusicInference, GenresAndImageKinds) {
  const std::vector<std::pair<std::string, Strings>> genres = {
      {"Rock; Pop/Soul,  ", {"Rock", "Pop", "Soul"}},
      {"", {}},
      {";/,", {}},
      {" \t ; ", {}},
      {"Jazz,Jazz", {"Jazz", "Jazz"}},
      {"\xc2\xa0Hip Hop\xe2\x80\x83", {"Hip Hop"}},  // no-break and em spaces are blanks
      {"Folk\n", {"Folk\n"}},                         // a line break is not
  };
  for (const auto& [genre, expected] : genres) EXPECT_EQ(music::splitGenres(genre), expected) << genre;

  // The first four bytes are enough to make a PNG; three are not. Anything else, even a GIF or no
  // data, is given "jpg", so that answer does not prove the data is a JPEG.
  const std::vector<std::pair<std::string, std::string>> images = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"}, {std::string("\x89PNG", 4), "png"}, {"\xff\xd8\xff\xe0", "jpg"},
      {"GIF89a", "jpg"},  {std::string("\x89PN", 3), "jpg"},                   {"", "jpg"}};
  for (const auto& [data, extension] : images) EXPECT_EQ(music::detectImageExtension(data), extension);
}

// Images are added from the least to the most preferred, so each new one has to displace the one
// found before: front, then folder, then cover. The returned path keeps the spelling on disk,
// though the names match in any letter case.
TEST(MusicInference, FolderImagesInTheirOrderAndLetterCase) {
  testing::TempHome home;
  const auto folder = home.root() / "Album";
  std::filesystem::create_directories(folder);
  // The song itself is never created: only its folder matters to the search.
  const auto song = (folder / "01 - Song.mp3").string();
  auto touch = [&](const std::string& name) { writeFileAtomically(folder / name, "image"); };

  EXPECT_FALSE(music::findFolderArt(song));
  std::filesystem::create_directories(folder / "cover.jpg");  // a folder is no image
  touch("Front.PNG");
  EXPECT_EQ(music::findFolderArt(song), (folder / "Front.PNG").string());
  touch("folder.jpg");
  EXPECT_EQ(music::findFolderArt(song), (folder / "folder.jpg").string());
  touch("Cover.PNG");
  EXPECT_EQ(music::findFolderArt(song), (folder / "Cover.PNG").string());
  // A folder that does not exist gives no image and must not throw.
  EXPECT_FALSE(music::findFolderArt((home.root() / "Missing" / "x.mp3").string()));
}

// Scans of generated MP3 and FLAC files.
class MusicScan : public ScannerTest {
 protected:
  // A 1 s MP3 at `relative` with these tags (none when empty) and cover bytes (none when empty).
  std::string song(const std::string& relative, const std::map<std::string, std::string>& tags,
                   const std::string& cover = {}) {
    // The target's file name and the whole spec go to the fixture maker, and the result is copied
    // into the tree. Missing parent folders are made first because copy_file does not create them.
    testing::MediaFixtureSpec spec;
    spec.pipeline = testing::audioTestSource(1.0, 44100, 2) +
                    " ! audioconvert ! lamemp3enc target=bitrate bitrate=64 ! id3v2mux";
    spec.tags = tags;
    spec.coverArt = cover;
    const auto target = tree.root / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(testing::mediaFixture(target.filename().string(), spec), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }
  // Places an existing fixture in the tree with its own tags, so the path there can disagree with
  // them.
  std::string copy(const std::filesystem::path& fixture, const std::string& relative) {
    const auto target = tree.root / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(fixture, target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }
  // One 16x16 frame. The bytes are fetched once to embed and again to compare with the saved file,
  // so both calls must give the same bytes.
  static std::string pngBytes() {
    return readWholeFile(testing::mediaFixture(
        "cover-art.png", "videotestsrc num-buffers=1 ! video/x-raw,width=16,height=16 ! pngenc"));
  }
  std::filesystem::path artFolder() const { return home.dataHome() / "Marquelle" / "AlbumArt"; }
  // A directory iterator throws on a missing path, so a folder not yet made is counted as zero.
  // Something other than a folder at that path would still throw.
  std::size_t artFiles() const {
    if (!std::filesystem::exists(artFolder())) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(artFolder()), {}));
  }
  // One line per song: artist|album|title|track|disc|duration flag. The flag is 1 for a length
  // near one or two seconds, and 0 for another length or none. In SQL, joining text with NULL
  // gives NULL, so IFNULL keeps a missing number from wiping out the whole line.
  Strings songs() {
    return texts("SELECT ar.name || '|' || al.title || '|' || s.title || '|' || IFNULL(s.track_number, '-') || '|' || "
                 "IFNULL(s.disc_number, '-') || '|' || IFNULL(s.duration_seconds BETWEEN 0.9 AND 1.2 OR "
                 "s.duration_seconds BETWEEN 1.9 AND 2.2, 0) FROM songs s JOIN albums al ON al.id = s.album_id "
                 "JOIN artists ar ON ar.id = s.artist_id ORDER BY ar.name, al.title, s.title");
  }
};

TEST_F(MusicScan, TaggedAndUntaggedFilesBecomeArtistsAlbumsAndSongsWithArtSavedOnce) {
  const std::string jpeg = testing::testJpeg(32, 32);
  // The folders "Elsewhere" and "Other" must not turn up in the results: the tags win over them.
  copy(testing::taggedMp3(), "Music/Elsewhere/Other/song.mp3");
  copy(testing::taggedFlac(), "Music/Elsewhere/Other/song.flac");
  song("Music/Queen/Innuendo/03 - Bijou.mp3", {});
  song("Music/Queen/Innuendo/04 - Delilah.mp3", {});
  tree.file("Music/Queen/Innuendo/Cover.JPG");
  // The first two files name the same artist and album in different letter case and carry
  // different art. The expected spelling and the .png file both come from a.mp3, so it has to be
  // handled before b.mp3.
  song("Music/Mixed/a.mp3", {{GST_TAG_ARTIST, "The Band"}, {GST_TAG_ALBUM, "Live"}, {GST_TAG_TITLE, "One"},
                             {GST_TAG_GENRE, "Rock; Pop/Soul, "}, {GST_TAG_ALBUM_VOLUME_NUMBER, "2"}},
       pngBytes());
  song("Music/Mixed/b.mp3", {{GST_TAG_ARTIST, "THE BAND"}, {GST_TAG_ALBUM, "live"}, {GST_TAG_TITLE, "Two"}}, jpeg);
  // No art of its own and no image in the folder. Its album must stay without art although its
  // neighbours in the same folder have some.
  song("Music/Mixed/c.mp3", {{GST_TAG_ARTIST, "Other Band"}, {GST_TAG_ALBUM, "Live"}, {GST_TAG_TITLE, "Three"}});
  song("Loose.mp3", {});
  locations->addLocation(tree.root.string());

  scan();

  const auto fixtureArtist = std::string(testing::kFixtureArtist);
  const auto fixtureAlbum = std::string(testing::kFixtureAlbum);
  const auto fixtureTitle = std::string(testing::kFixtureTitle);
  // The MP3 and FLAC fixtures have equal tags yet stay two songs: files are not merged by their
  // names.
  EXPECT_EQ(songs(), (Strings{fixtureArtist + "|" + fixtureAlbum + "|" + fixtureTitle + "|3|-|1",
                              fixtureArtist + "|" + fixtureAlbum + "|" + fixtureTitle + "|3|-|1",
                              "Other Band|Live|Three|-|-|1", "Queen|Innuendo|Bijou|3|-|1",
                              "Queen|Innuendo|Delilah|4|-|1", "The Band|Live|One|-|2|1", "The Band|Live|Two|-|-|1",
                              "Unknown Artist|Unknown Album|Loose|-|-|1"}));
  // Artists and albums are found again without regard to case, spelled as first seen; the same
  // album title under another artist is another album.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM artists"), Strings{"5"});
  // The fixture's album, Innuendo, The Band's Live, Other Band's Live and Unknown Album.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM albums"), Strings{"5"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM song_files"), Strings{"8"});
  // Ordering by rowid checks that the genres were stored in the order of the tag.
  EXPECT_EQ(texts("SELECT g.name FROM genres g JOIN song_genres sg ON sg.genre_id = g.id JOIN songs s "
                  "ON s.id = sg.song_id WHERE s.title = 'One' ORDER BY sg.rowid"),
            (Strings{"Rock", "Pop", "Soul"}));
  EXPECT_EQ(log.count("genre(s) to song: "), 3u);  // One, and the two fixture songs

  // Art: embedded bytes once per album, as the tag gave them; else the folder image as listed.
  const auto art = [&](const std::string& album, const std::string& artist) {
    // "NULL" means the album exists without art and "missing" that there is no such album, so a
    // failure tells the two apart.
    const auto values = texts("SELECT IFNULL(al.art_url, 'NULL') FROM albums al JOIN artists ar ON ar.id = "
                              "al.artist_id WHERE al.title = '" + album + "' AND ar.name = '" + artist + "'");
    return values.empty() ? std::string("missing") : values.front();
  };
  const auto bandLive = texts("SELECT al.id FROM albums al JOIN artists ar ON ar.id = al.artist_id "
                              "WHERE ar.name = 'The Band'").front();
  EXPECT_EQ(art("Live", "The Band"), (artFolder() / ("album_" + bandLive + ".png")).string());
  EXPECT_EQ(readWholeFile(art("Live", "The Band")), pngBytes());
  EXPECT_EQ(art("Innuendo", "Queen"), (tree.root / "Music/Queen/Innuendo/Cover.JPG").string());
  EXPECT_EQ(art("Live", "Other Band"), "NULL");
  EXPECT_TRUE(art(fixtureAlbum, fixtureArtist).ends_with(".jpg"));
  EXPECT_EQ(readWholeFile(art(fixtureAlbum, fixtureArtist)), testing::testJpeg(64, 64));
  // Two files but three albums with art: Queen's folder image is used where it lies and not
  // copied.
  EXPECT_EQ(artFiles(), 2u);
  EXPECT_EQ(log.count("Set album art for '"), 3u);
  struct stat status {};
  // Asserted, because the mode below means nothing if stat failed. The mask 0777 leaves out the
  // file type bits; what remains must admit the owner only.
  ASSERT_EQ(stat(artFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(art("Live", "The Band").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A second scan of the unchanged tree reads no tags and makes nothing new.
  probe->reset();
  log.clear();
  scan();
  // Unchanged files with a known duration are skipped before their tags are opened.
  EXPECT_EQ(probe->tagReads(), 0);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM songs"), Strings{"8"});
  EXPECT_EQ(artFiles(), 2u);
}

TEST_F(MusicScan, AFileWithoutReadableTagsKeepsItsOneSongAcrossScans) {
  // The file does carry an artist tag, but the probe is made to fail for it, so the first scan has
  // only the path to go by.
  song("Music/Queen/Innuendo/03 - Bijou.mp3", {{GST_TAG_ARTIST, "Queen"}});
  probe->failFor("03 - Bijou.mp3");
  locations->addLocation(tree.root.string());

  scan();
  EXPECT_EQ(log.count("Failed to extract music tags for "), 1u);
  // Track 3 and the title come from "03 - Bijou.mp3"; the closing 0 stands for the missing
  // duration.
  EXPECT_EQ(songs(), Strings{"Queen|Innuendo|Bijou|3|-|0"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds IS NULL"), Strings{"1"});

  // Without a duration the file is not counted as indexed and comes back; it keeps its song.
  scan();
  // The probe was not reset between the scans, so this is one read for each of the two.
  EXPECT_EQ(probe->tagReads(), 2);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM songs"), Strings{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM song_files"), Strings{"1"});

  // Once the tags read, the file record gets its duration and the file counts as indexed.
  probe->clearFailures();
  scan();
  // The successful read completes the existing records and adds no second song.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM songs"), Strings{"1"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM files WHERE duration_seconds IS NULL"), Strings{"0"});
  probe->reset();
  scan();
  EXPECT_EQ(probe->tagReads(), 0);
}

// A failed save must not fail the scan. Album A has a folder image to fall back on and album B has
// none, so only B is left open for another attempt.
TEST_F(MusicScan, ArtThatCannotBeSavedFallsBackToTheFolderImageAndIsTriedAgainLater) {
  const std::string jpeg = testing::testJpeg(32, 32);
  song("Music/A/Album/1.mp3", {{GST_TAG_ARTIST, "A"}, {GST_TAG_ALBUM, "Album"}}, jpeg);
  song("Music/B/Other/1.mp3", {{GST_TAG_ARTIST, "B"}, {GST_TAG_ALBUM, "Other"}}, jpeg);
  tree.file("Music/A/Album/folder.png");
  // The art folder's place is taken by a file: nothing can be written there.
  std::filesystem::create_directories(artFolder().parent_path());
  // A regular file at this path makes creating the folder fail.
  writeFileAtomically(artFolder(), "in the way");
  locations->addLocation(tree.root.string());

  scan();
  // One failed attempt for each of the two albums.
  EXPECT_EQ(log.count("Failed to create album art cache directory: "), 2u);
  EXPECT_EQ(texts("SELECT title || '|' || IFNULL(art_url, 'NULL') FROM albums ORDER BY title"),
            (Strings{"Album|" + (tree.root / "Music/A/Album/folder.png").string(), "Other|NULL"}));

  // The album without art tries again with its next song, once the folder can be made.
  std::filesystem::remove(artFolder());
  // A new file is needed to bring the album up again, since 1.mp3 is already indexed and
  // unchanged.
  song("Music/B/Other/2.mp3", {{GST_TAG_ARTIST, "B"}, {GST_TAG_ALBUM, "Other"}}, jpeg);
  scan();
  EXPECT_EQ(texts("SELECT IFNULL(art_url, 'NULL') FROM albums WHERE title = 'Other'").front(),
            (artFolder() / ("album_" + texts("SELECT id FROM albums WHERE title = 'Other'").front() + ".jpg")).string());
  // Only B's art was written: A keeps its folder image even though the art folder can now be made.
  EXPECT_EQ(artFiles(), 1u);
}

}  // namespace
}  // namespace marquelle
