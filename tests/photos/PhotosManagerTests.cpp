/*
 * Runs PhotosManager against real picture folders written under a temporary home, and checks what
 * it lists, searches, pages, exports and reports about access. The fixture writes the folder and
 * stores its path in the settings before a test builds its manager, so a manager without its own
 * folder option finds it there. Tests go from album groups to an album identifier, from there to a
 * page of assets, and from an asset identifier to metadata, image or exported video. One group
 * calls the EXIF reader directly on bytes cut from written JPEGs. The last tests change switch,
 * folder and access while observers count notifications.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "photos/ExifReader.h"
#include "photos/PhotosManager.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/PhotoFolderFixture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempHome;

// Builds the expected time in the process's local time zone, so it equals an EXIF date only when
// that date is read as local time too. std::tm counts years from 1900 and months from 0: 14 July
// 2020 becomes tm_year 120 and tm_mon 6. The -1 in tm_isdst lets mktime work out whether summer
// time applies; 0 would shift summer dates by an hour in zones that have it.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

// Gives each test its own home, settings and picture folder. A test may build several managers,
// and they all share the one settings object, which is how the tests show that state is stored or
// followed.
class PhotosManagerTest : public ::testing::Test {
 protected:
  // The folder setting must be written before makeManager is called, because a manager built with
  // default options takes its folder from there.
  void SetUp() override {
    folder_ = testing::makePhotoFolder(home_.root() / "Pictures");
    home_.defaults()->set(PhotosManager::kFolderKey, folder_.root.string());
  }
  std::shared_ptr<PhotosManager> makeManager(PhotosManager::Options options = {}) {
    return std::make_shared<PhotosManager>(home_.defaults(), std::move(options));
  }
  std::vector<std::string> titles(const std::vector<PhotoAlbumInfo>& albums) {
    std::vector<std::string> result;
    for (const auto& album : albums) result.push_back(album.title);
    return result;
  }
  // Returns the first album with exactly this title, in group order. ADD_FAILURE is used because
  // the ASSERT macros need a void function; it does not stop the test, so the caller goes on with
  // an empty identifier.
  std::string albumId(PhotosManager& manager, const std::string& title) {
    for (const auto& group : manager.fetchAlbumGroups()) {
      for (const auto& album : group.albums) {
        if (album.title == title) return album.localIdentifier;
      }
    }
    ADD_FAILURE() << "no album " << title;
    return {};
  }

  // Declared before folder_ because SetUp writes the pictures below this home's root, and members
  // are destroyed in reverse order.
  TempHome home_;
  testing::PhotoFolder folder_;
};

// Natural order compares digits as numbers and ignores case: "trip 2" stands between "Trip 1" and
// "Trip 10", where plain byte order would put "Trip 10" second and "trip 2" after both.
TEST_F(PhotosManagerTest, GroupsListUserAlbumsInNaturalOrderAndDerivedSmartAlbums) {
  auto manager = makeManager();
  EXPECT_EQ(manager->authorizationStatus(), PhotosAuthorizationStatus::authorized);
  const auto groups = manager->fetchAlbumGroups();
  // No "Shared" folder: no shared group. The empty album is left out.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].type, "my_albums");
  EXPECT_EQ(groups[0].displayName, "My Albums");
  EXPECT_EQ(titles(groups[0].albums),
            (std::vector<std::string>{"Été", "Été à Paris", "Trip 1", "trip 2", "Trip 10"}));
  EXPECT_EQ(groups[0].albums[2].count, 2);  // a photo and a video
  EXPECT_EQ(groups[1].type, "smart");
  EXPECT_EQ(groups[1].displayName, "Smart Albums");
  // Everything was written just now, so it is all recently added; no "Favorites" folder.
  EXPECT_EQ(titles(groups[1].albums), (std::vector<std::string>{"All Photos", "Recently Added", "Videos"}));
  for (const auto& album : groups[1].albums) {
    EXPECT_EQ(album.albumType, "smart");
    // The seven files are one.jpg, two.jpg, ten.jpg, ete.jpg, paris.heic, clip.mp4 and loose.MOV;
    // the last two are the videos. "Recently Added" also holds all seven although ete.jpg has an
    // EXIF date in 2020, so that album goes by the file's time and not by the date taken.
    EXPECT_EQ(album.count, album.title == "Videos" ? 2 : 7);
  }
}

// Two files join the fixture's seven, so "All Photos" has 9. The favorite is set back 40 days,
// which leaves 9 - 1 = 8 recently added.
TEST_F(PhotosManagerTest, SharedAndFavoritesFoldersAddTheirAlbums) {
  testing::writePhoto(folder_.root / "Shared" / "Family" / "f.jpg", {});
  testing::writePhoto(folder_.root / "Favorites" / "fav.jpg", {});
  // An old file is not recently added.
  fs::last_write_time(folder_.root / "Favorites" / "fav.jpg",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  auto manager = makeManager();
  // Capture starts before the fetch because the listing lines are written while the groups are
  // built.
  LogCapture logs;
  const auto groups = manager->fetchAlbumGroups();
  ASSERT_EQ(groups.size(), 3u);
  // Each album's listing line names its kind and sub-kind the way the photo library numbers them.
  for (const std::string line : {"[shared] #0: \"Family\" id=shared-", "\"Trip 1\" id=album-",
                                 "[smart] #0: \"All Photos\" id=smart-all-photos type=2 subtype=209 count=9",
                                 "\"Videos\" id=smart-videos type=2 subtype=202 count=",
                                 "\"Favorites\" id=smart-favorites type=2 subtype=203 count=1",
                                 "\"Recently Added\" id=smart-recently-added type=2 subtype=206 count=8"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  EXPECT_EQ(logs.count(" type=1 subtype=101 count=1"), 1u);
  // An empty album is still logged with the reason it was skipped, although it does not appear in
  // the returned groups.
  EXPECT_TRUE(logs.contains(" type=1 subtype=2 count=0 SKIPPED(empty)"));
  EXPECT_EQ(groups[1].type, "shared");
  EXPECT_EQ(groups[1].displayName, "Shared Albums");
  EXPECT_EQ(titles(groups[1].albums), std::vector<std::string>{"Family"});
  // Neither container is a user album.
  for (const auto& album : groups[0].albums) {
    EXPECT_NE(album.title, "Shared");
    EXPECT_NE(album.title, "Favorites");
  }
  // Looking up a missing title in this map yields 0, so an absent album fails the count check
  // below instead of crashing the test.
  std::map<std::string, std::int64_t> smart;
  for (const auto& album : groups[2].albums) smart[album.title] = album.count;
  EXPECT_EQ(smart["Favorites"], 1);
  EXPECT_EQ(smart["All Photos"], 9);
  EXPECT_EQ(smart["Recently Added"], 8);
}

// User album titles are compared with case and accents folded, smart album titles with case folded
// only. That is why "ete" finds "Été" while "vidéos" does not find "Videos". A query needs to
// match only part of a title, and results keep the listing order.
TEST_F(PhotosManagerTest, SearchIgnoresDiacriticsForUserAlbumsButNotForSmartAlbums) {
  auto manager = makeManager();
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ete", {"Été", "Été à Paris"}},
      {"ÉTÉ", {"Été", "Été à Paris"}},
      {"trip", {"Trip 1", "trip 2", "Trip 10"}},
      {"VIDEOS", {"Videos"}},   // smart albums: case does not count
      {"vidéos", {}},           // ... but accents do
      {"recently", {"Recently Added"}},
      {"nothing like it", {}},
      {"empty", {}},            // an empty album is never a result
  };
  for (const Case& c : cases) {
    EXPECT_EQ(titles(manager->searchAlbums(c.query)), c.expected) << c.query;
  }
  // A one-letter query matches titles in several groups at once; insert reports false for an
  // identifier already seen, so an album returned twice fails here.
  const auto results = manager->searchAlbums("e");
  std::set<std::string> ids;
  for (const auto& album : results) EXPECT_TRUE(ids.insert(album.localIdentifier).second) << album.title;
}

// The query comes from a client and may hold line breaks. Each log line has to carry them as the
// two characters backslash and letter, or one search could write what looks like a separate log
// entry.
TEST_F(PhotosManagerTest, SearchLogLinesCarryTheClientsQueryEscaped) {
  auto manager = makeManager();
  LogCapture logs;
  EXPECT_TRUE(manager->searchAlbums("trip\nForged line\r").size() == 0);
  for (const std::string_view line : {"userAlbums fetch returned 0 results", "sharedAlbums fetch returned 0 results",
                                      "smartAlbums fetch returned", "returning 0 results (0 unique identifiers seen)"}) {
    const auto found = logs.matching(line);
    // Exactly one line per stage, which also makes the front() below valid.
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_NE(found.front().find("Photo album search 'trip\\nForged line\\r': "), std::string::npos) << found.front();
  }
  EXPECT_FALSE(logs.contains("\nForged line"));
}

// The full listing is fetched first and serves as the reference: each page is then compared with a
// slice of it.
TEST_F(PhotosManagerTest, AlbumPagesAreNewestFirstWithTotals) {
  auto manager = makeManager();
  const std::string all = albumId(*manager, "All Photos");
  const auto whole = manager->fetchAlbumContents(all, 0, 0);
  ASSERT_EQ(whole.totalCount, 7);
  ASSERT_EQ(whole.assets.size(), 7u);
  // Equal neighbours are allowed, since files written in quick succession can share a time.
  for (std::size_t i = 1; i < whole.assets.size(); ++i) {
    EXPECT_GE(whole.assets[i - 1].creationDate, whole.assets[i].creationDate);
  }
  // The three EXIF-dated photos come last, oldest at the very end.
  EXPECT_EQ(whole.assets[6].filename, "ete.jpg");
  EXPECT_EQ(whole.assets[6].creationDate, localTime(2020, 7, 14, 9, 30));
  EXPECT_EQ(whole.assets[5].filename, "ten.jpg");
  EXPECT_EQ(whole.assets[4].filename, "two.jpg");
  // Orientation 6 turns the stored 80x40 picture to 40x80.
  EXPECT_EQ(whole.assets[5].pixelWidth, 40);
  EXPECT_EQ(whole.assets[5].pixelHeight, 80);

  struct Case {
    std::int64_t offset, limit;
    std::size_t firstPosition, count;
  };
  // In order: a page in the middle; a page cut short at the end (offset 6 of 7 leaves 1); an
  // offset past the end, which is empty but still reports the total; a limit of 0, which returns
  // the whole album and ignores the offset 3; a negative offset, taken as 0; and a negative limit,
  // which also returns everything.
  const std::vector<Case> cases = {
      {4, 2, 4, 2}, {6, 5, 6, 1}, {9, 5, 0, 0}, {3, 0, 0, 7}, {-3, 2, 0, 2}, {0, -1, 0, 7},
  };
  for (const Case& c : cases) {
    const auto page = manager->fetchAlbumContents(all, c.offset, c.limit);
    EXPECT_EQ(page.totalCount, 7) << c.offset << "/" << c.limit;
    ASSERT_EQ(page.assets.size(), c.count) << c.offset << "/" << c.limit;
    // Comparing whole assets by position needs the order to be the same on each fetch, including
    // among files with equal times.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(page.assets[i], whole.assets[c.firstPosition + i]);
  }

  LogCapture log;
  // An unknown album identifier gives an empty page with total 0 and a log line, not an exception.
  const auto missing = manager->fetchAlbumContents("album-nope", 0, 10);
  EXPECT_TRUE(missing.assets.empty());
  EXPECT_EQ(missing.totalCount, 0);
  EXPECT_TRUE(log.contains("Album not found: album-nope"));
}

// The date taken comes from EXIF when present and otherwise from the file's modification time.
// Location has no such substitute and stays unset.
TEST_F(PhotosManagerTest, MetadataComesFromExifElseTheFileTime) {
  auto manager = makeManager();
  std::map<std::string, PhotoAssetInfo> byName;
  for (const auto& asset : manager->fetchAlbumContents(albumId(*manager, "All Photos"), 0, 0).assets) {
    byName[asset.filename] = asset;
  }
  const auto ten = manager->fetchAssetMetadata(byName["ten.jpg"].localIdentifier);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->dateTaken, localTime(2021, 5, 1, 10, 0));
  ASSERT_TRUE(ten->latitude && ten->longitude);
  // South and west come back as negative degrees. EXIF stores coordinates as fractions of degrees,
  // minutes and seconds, hence the tolerance.
  EXPECT_NEAR(*ten->latitude, -48.85, 1e-3);
  EXPECT_NEAR(*ten->longitude, -2.35, 1e-3);

  const auto one = manager->fetchAssetMetadata(byName["one.jpg"].localIdentifier);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->dateTaken);
  // The file clock may count from another epoch than the system clock, so the file's time is
  // converted with to_sys before the two are subtracted; they must agree within a millisecond.
  const auto fileTime = fs::last_write_time(folder_.root / "Trip 1" / "one.jpg");
  EXPECT_NEAR(std::chrono::duration<double>(*one->dateTaken - std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                                fs::file_time_type::clock::to_sys(fileTime)))
                  .count(),
              0, 1e-3);
  EXPECT_FALSE(one->latitude);
  EXPECT_FALSE(one->longitude);
  EXPECT_EQ(byName["clip.mp4"].mediaType, PhotoMediaType::video);
  // The upper-case extension shows that the media type does not depend on the extension's case.
  EXPECT_EQ(byName["loose.MOV"].mediaType, PhotoMediaType::video);
  ASSERT_TRUE(folder_.hasHeic) << "the image library cannot write HEIC here";
  EXPECT_EQ(byName["paris.heic"].mediaType, PhotoMediaType::image);
  EXPECT_EQ(byName["paris.heic"].pixelWidth, 64);
  EXPECT_EQ(byName["paris.heic"].pixelHeight, 48);
}

// Feeds the EXIF reader directly, without a manager, to pin down what it does with absent or odd
// tags.
TEST(PhotoExif, ReferencesAndDateFallBacks) {
  TempHome home;
  struct Case {
    testing::PhotoSpec spec;
    std::optional<double> latitude, longitude;
    bool hasDate;
  };
  // An empty hemisphere reference leaves the value positive: 48.85 stays 48.85.
  testing::PhotoSpec noRefs;
  noRefs.latitude = 48.85;
  noRefs.latitudeRef = "";
  noRefs.longitude = 2.35;
  noRefs.longitudeRef = "";
  // Copies the case above and changes only the latitude reference. A lower-case "s" is not taken
  // as south, so the latitude stays +48.85.
  testing::PhotoSpec lowerCase = noRefs;
  lowerCase.latitudeRef = "s";
  // Only the digitized date is set, and it is used in place of the original date.
  testing::PhotoSpec digitized;
  digitized.dateTimeDigitized = "2019:03:02 01:02:03";
  testing::PhotoSpec badDate;
  badDate.dateTimeOriginal = "not a date";
  // A latitude without a longitude is no position, so the reader reports neither.
  testing::PhotoSpec latitudeOnly;
  latitudeOnly.latitude = 10;
  const std::vector<Case> cases = {
      {noRefs, 48.85, 2.35, false},
      {lowerCase, 48.85, 2.35, false},
      {digitized, std::nullopt, std::nullopt, true},
      {badDate, std::nullopt, std::nullopt, false},
      {latitudeOnly, std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = home.root() / ("p" + std::to_string(i) + ".jpg");
    testing::writePhoto(file, cases[i].spec);
    const std::string bytes = [&] {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The EXIF block is the APP1 segment after "Exif\0\0".
    const auto at = bytes.find(std::string("Exif\0\0", 6));
    ASSERT_NE(at, std::string::npos) << i;
    // The length runs to the end of the file, not of the EXIF segment, so the reader also receives
    // the picture data that follows and has to find its own end.
    const auto facts = readExifFacts(reinterpret_cast<const unsigned char*>(bytes.data() + at), bytes.size() - at);
    EXPECT_EQ(facts.dateTaken.has_value(), cases[i].hasDate) << i;
    ASSERT_EQ(facts.latitude.has_value(), cases[i].latitude.has_value()) << i;
    if (cases[i].latitude) {
      EXPECT_NEAR(*facts.latitude, *cases[i].latitude, 1e-3) << i;
      EXPECT_NEAR(*facts.longitude, *cases[i].longitude, 1e-3) << i;
    }
  }
  // A null pointer with length 0 is valid input and gives no facts.
  EXPECT_FALSE(readExifFacts(nullptr, 0).dateTaken);
  const std::string junk = "Exif\0\0garbage";
  EXPECT_FALSE(readExifFacts(reinterpret_cast<const unsigned char*>(junk.data()), junk.size()).latitude);
}

// Asset identifiers come from callers, so text that looks like a path must not be resolved as one.
// The list includes "Trip 1/one.jpg", a real photo's relative path, and "smart-all-photos", which
// names an album and not an asset; all four lookups refuse them.
TEST_F(PhotosManagerTest, IdentifiersResolveOnlyInsideThePhotoFolder) {
  auto manager = makeManager();
  const std::vector<std::string> outside = {
      "../../etc/passwd", "asset/../../etc/passwd", "/etc/passwd", "Trip 1/one.jpg", "", "..", "smart-all-photos",
  };
  for (const std::string& id : outside) {
    EXPECT_FALSE(manager->assetFile(id)) << id;
    EXPECT_FALSE(manager->fetchAssetMetadata(id)) << id;
    EXPECT_FALSE(manager->fetchAssetImage(id, 100, 100)) << id;
    EXPECT_FALSE(manager->exportAssetVideo(id)) << id;
  }
  // Symbolic links out of the folder are not followed into an album; one inside it is.
  fs::create_directory_symlink("/etc", folder_.root / "Trip 1" / "etc");
  const fs::path outsidePhoto = home_.root() / "outside.jpg";
  testing::writePhoto(outsidePhoto, {});
  fs::create_symlink(outsidePhoto, folder_.root / "Trip 1" / "outside.jpg");
  fs::create_symlink(folder_.root / "trip 2" / "two.jpg", folder_.root / "Trip 1" / "inside.jpg");
  // The album's own photo and video plus inside.jpg make 3; the linked outside.jpg and the linked
  // directory add nothing. The links were made after the manager had already answered lookups, so
  // changes on disk are picked up.
  EXPECT_EQ(manager->fetchAlbumContents(albumId(*manager, "Trip 1"), 0, 0).totalCount, 3);
  for (const auto& asset : manager->fetchAlbumContents(albumId(*manager, "All Photos"), 0, 0).assets) {
    const auto file = manager->assetFile(asset.localIdentifier);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->string().starts_with(folder_.root.string())) << *file;
  }
}

// Images are turned upright first and then scaled to fit the requested box with their proportions
// kept.
TEST_F(PhotosManagerTest, ImagesComeBackUprightAndFitted) {
  auto manager = makeManager();
  std::map<std::string, std::string> ids;
  for (const auto& asset : manager->fetchAlbumContents(albumId(*manager, "All Photos"), 0, 0).assets) {
    ids[asset.filename] = asset.localIdentifier;
  }
  // Stored 80x40 (white left half) with orientation 6: upright it is 40x80 with the white half on top.
  const auto ten = manager->fetchAssetImage(ids["ten.jpg"], 20, 20);
  ASSERT_TRUE(ten);
  const auto decoded = testing::decodePhoto(*ten);
  // Upright 40x80 into a 20x20 box is limited by the height: 20/80 = 1/4, giving 10x20. Fitting
  // before turning would give 20x10.
  EXPECT_EQ(decoded.width, 10);
  EXPECT_EQ(decoded.height, 20);
  EXPECT_GT(decoded.topMean, 200);
  EXPECT_LT(decoded.bottomMean, 55);
  // Without orientation the picture keeps its layout.
  const auto two = testing::decodePhoto(*manager->fetchAssetImage(ids["two.jpg"], 40, 40));
  // 80x40 into 40x40 is limited by the width: a scale of 1/2 gives 40x20.
  EXPECT_EQ(two.width, 40);
  EXPECT_EQ(two.height, 20);
  EXPECT_GT(two.leftMean, 200);
  EXPECT_LT(two.rightMean, 55);
  ASSERT_TRUE(folder_.hasHeic);
  const auto heic = manager->fetchAssetImage(ids["paris.heic"], 32, 32);
  ASSERT_TRUE(heic);
  EXPECT_EQ(testing::decodePhoto(*heic).width, 32);
  // A video has no still image through this call, even with a valid identifier.
  EXPECT_FALSE(manager->fetchAssetImage(ids["clip.mp4"], 32, 32));
}

// Follows one export folder through its life: simultaneous first exports, reuse of the finished
// copy, a second video, a refused photo and the clean-up.
TEST_F(PhotosManagerTest, VideosAreExportedOnceIntoAPrivateFolder) {
  const fs::path exportFolder = home_.root() / "export";
  auto manager = makeManager(PhotosManager::Options{.exportFolder = exportFolder});
  std::map<std::string, std::string> ids;
  for (const auto& asset : manager->fetchAlbumContents(albumId(*manager, "Videos"), 0, 0).assets) {
    ids[asset.filename] = asset.localIdentifier;
  }
  LogCapture log;
  // Concurrent exports of one asset share one copy.
  std::vector<std::future<std::optional<fs::path>>> exports;
  // launch::async forces real threads; the default policy may defer the calls until get(), which
  // would run them one after another and test nothing concurrent.
  for (int i = 0; i < 4; ++i) {
    exports.push_back(std::async(std::launch::async, [&] { return manager->exportAssetVideo(ids["loose.MOV"]); }));
  }
  // Equal paths collapse in the set, so size 1 means all four callers received the same file.
  std::set<fs::path> results;
  for (auto& result : exports) {
    auto path = result.get();
    ASSERT_TRUE(path);
    results.insert(*path);
  }
  ASSERT_EQ(results.size(), 1u);
  const fs::path exported = *results.begin();
  EXPECT_EQ(exported.parent_path(), exportFolder);
  EXPECT_TRUE(exported.string().ends_with(".MOV"));
  EXPECT_EQ(fs::file_size(exported), fs::file_size(folder_.root / "loose.MOV"));
  // Masking with perms::all keeps the nine access bits and drops set-id and sticky bits; what
  // remains must be owner access only, 0700.
  EXPECT_EQ(fs::status(exportFolder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the finished copy is in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(exportFolder), fs::directory_iterator()), 1);
  EXPECT_LE(log.count("Exported video asset to: "), 1u);

  // Cleared so that the message checked below can only come from the repeated export.
  log.clear();
  EXPECT_EQ(manager->exportAssetVideo(ids["loose.MOV"]), exported);
  EXPECT_TRUE(log.contains("Video already exported: " + exported.string()));

  const auto clip = manager->exportAssetVideo(ids["clip.mp4"]);
  ASSERT_TRUE(clip);
  // Different assets get different file names, so one export cannot overwrite the other.
  EXPECT_NE(*clip, exported);
  EXPECT_TRUE(clip->string().ends_with(".mp4"));

  // A photo is not a video.
  const auto photo = manager->fetchAlbumContents(albumId(*manager, "trip 2"), 0, 0).assets.at(0).localIdentifier;
  EXPECT_FALSE(manager->exportAssetVideo(photo));
  EXPECT_TRUE(log.contains("Video asset not found: " + photo));

  // Start-up empties an existing folder and leaves a missing one missing.
  PhotosManager::cleanupTempFiles(exportFolder);
  // Clean-up removes the contents but keeps the folder itself.
  EXPECT_TRUE(fs::is_directory(exportFolder));
  EXPECT_TRUE(fs::is_empty(exportFolder));
  PhotosManager::cleanupTempFiles(home_.root() / "never-made");
  EXPECT_FALSE(fs::exists(home_.root() / "never-made"));
}

TEST_F(PhotosManagerTest, ExportsOverTheSizeBoundsAreRefused) {
  auto manager = makeManager(PhotosManager::Options{.exportFolder = home_.root() / "export", .maxExportBytes = 100});
  const auto videos = manager->fetchAlbumContents(albumId(*manager, "Videos"), 0, 0).assets;
  ASSERT_FALSE(videos.empty());
  EXPECT_FALSE(manager->exportAssetVideo(videos[0].localIdentifier));
  // Refusal must leave no partial copy behind. is_empty throws on a missing path, so this also
  // relies on the export folder having been created.
  EXPECT_TRUE(fs::is_empty(home_.root() / "export"));
}

// Photos are available only while the switch is on and access is fully authorized; observers are
// told about changes, not about calls.
TEST_F(PhotosManagerTest, SwitchAndAccess) {
  auto manager = makeManager();
  int notified = 0;
  auto token = manager->observe([&] { ++notified; });
  EXPECT_FALSE(manager->isEnabled());
  EXPECT_FALSE(manager->isAvailable());
  manager->setEnabled(true);
  // Setting the same value again changes nothing, so the count stays at 1.
  manager->setEnabled(true);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(home_.defaults()->boolValue(PhotosManager::kEnabledKey), true);
  // A second manager starts enabled because it reads the switch from the shared settings.
  EXPECT_TRUE(makeManager()->isEnabled());
  manager->setAuthorizationStatus(PhotosAuthorizationStatus::limited);
  // Limited access is not enough for availability, even with the switch on.
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_EQ(notified, 2);
  {
    LogCapture log;
    // Asking again tests the folder afresh and replaces the limited status set above; the 3 in the
    // log line is the number for authorized.
    EXPECT_EQ(manager->requestAuthorization(), PhotosAuthorizationStatus::authorized);
    EXPECT_TRUE(log.contains("Photos authorization result: 3"));
  }
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(manager->requestAuthorization(), PhotosAuthorizationStatus::authorized);
  EXPECT_EQ(notified, 3);

  // A folder that cannot be read is no refusal until access is asked for.
  auto missing = makeManager(PhotosManager::Options{.photoFolder = home_.root() / "none"});
  EXPECT_EQ(missing->authorizationStatus(), PhotosAuthorizationStatus::notDetermined);
  // refreshAccess leaves an undecided status undecided while the folder is missing; only
  // requestAuthorization turns it into a denial.
  EXPECT_EQ(missing->refreshAccess(), PhotosAuthorizationStatus::notDetermined);
  EXPECT_EQ(missing->requestAuthorization(), PhotosAuthorizationStatus::denied);
  EXPECT_TRUE(missing->fetchAlbumGroups().empty());
}

// The switch, the folder and access are one live state: whoever changes them, every observer
// sees the change at once, without a restart.
TEST_F(PhotosManagerTest, SwitchFolderAndAccessAreLive) {
  auto manager = makeManager();
  // A plain int is enough here: the changes are made on this thread and the count is read right
  // after each one, so observers must be called before the change returns.
  int notified = 0;
  auto token = manager->observe([&] { ++notified; });

  // The switch written by something else (the settings file's writer) is followed.
  home_.defaults()->set(PhotosManager::kEnabledKey, true);
  EXPECT_TRUE(manager->isEnabled());
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(notified, 1);
  manager->setEnabled(true);
  EXPECT_EQ(notified, 1);

  // Another folder: served at once, its own albums, its own access.
  const fs::path other = home_.root() / "Other Photos";
  manager->setPhotoFolder(other);
  EXPECT_EQ(manager->photoFolder(), other);
  EXPECT_EQ(home_.defaults()->stringValue(PhotosManager::kFolderKey), other.string());
  // A missing folder reads as denied here because this manager already had access to its first
  // folder; a manager that starts on a missing folder reports notDetermined instead.
  EXPECT_EQ(manager->authorizationStatus(), PhotosAuthorizationStatus::denied);
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_TRUE(manager->fetchAlbumGroups().empty());
  // One notification from the switch, then at least one each for the folder and its access.
  EXPECT_GE(notified, 3);  // the folder, then its access

  // Made later: access follows on the next test, and so do its albums.
  testing::writePhoto(other / "Beach" / "sea.jpg", testing::PhotoSpec{});
  // A denied status is not final: refreshAccess moves it to authorized once the folder exists.
  EXPECT_EQ(manager->refreshAccess(), PhotosAuthorizationStatus::authorized);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(titles(manager->searchAlbums("Beach")), (std::vector<std::string>{"Beach"}));

  // Back to the first folder through the setting itself: the first folder's assets again.
  home_.defaults()->set(PhotosManager::kFolderKey, folder_.root.string());
  EXPECT_EQ(manager->photoFolder(), folder_.root);
  EXPECT_TRUE(manager->searchAlbums("Beach").empty());
  // "Trip 10" is found as well because it contains "Trip 1".
  EXPECT_EQ(titles(manager->searchAlbums("Trip 1")), (std::vector<std::string>{"Trip 1", "Trip 10"}));

  // A folder given in the options stays, whatever the setting says.
  auto fixed = makeManager(PhotosManager::Options{.photoFolder = folder_.root});
  home_.defaults()->set(PhotosManager::kFolderKey, other.string());
  EXPECT_EQ(fixed->photoFolder(), folder_.root);
}

// The folder does not exist at first, so the watch has to notice by itself both its creation and
// its removal; the test never calls refreshAccess.
TEST_F(PhotosManagerTest, TheAccessWatchSeesAFolderComeAndGo) {
  const fs::path later = home_.root() / "Later";
  auto manager = makeManager(PhotosManager::Options{.photoFolder = later});
  manager->setEnabled(true);
  // Atomic because the watch can notify from its own thread. The observer is added after
  // setEnabled, so the switch is not counted.
  std::atomic<int> notified{0};
  auto token = manager->observe([&] { ++notified; });
  manager->startAccessWatch(std::chrono::milliseconds(20));
  manager->startAccessWatch(std::chrono::milliseconds(20));  // one watch only
  // Polls up to 500 times at 10 ms, about 5 seconds, and returns the last status seen, so a
  // timeout reports the actual state instead of hanging.
  const auto waitFor = [&](PhotosAuthorizationStatus wanted) {
    for (int i = 0; i < 500 && manager->authorizationStatus() != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return manager->authorizationStatus();
  };
  fs::create_directories(later);
  EXPECT_EQ(waitFor(PhotosAuthorizationStatus::authorized), PhotosAuthorizationStatus::authorized);
  EXPECT_TRUE(manager->isAvailable());
  fs::remove_all(later);
  EXPECT_EQ(waitFor(PhotosAuthorizationStatus::denied), PhotosAuthorizationStatus::denied);
  EXPECT_FALSE(manager->isAvailable());
  // One notification for the folder's arrival and one for its removal: checks every 20 ms that
  // find no change stay silent, and the second startAccessWatch adds no duplicates.
  EXPECT_EQ(notified.load(), 2);
  // Done explicitly because locals are destroyed in reverse order: otherwise the counter would go
  // out of scope while the manager was still watching.
  manager.reset();  // stops the watch
}

}  // namespace
}  // namespace marquelle
