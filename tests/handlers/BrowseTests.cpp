/*
 * Checks directory listing as a client sees it: each test builds real folders through a harness,
 * registers them as locations, dispatches a list request and compares the protobuf answer. The
 * expectations fix the sort order, media types, virtual paths, refusal texts, and the treatment of
 * disc folders, links and names that are not UTF-8. Set-up order matters, because a request sent
 * before logIn is refused and a path under an unregistered location is denied. The helpers reduce
 * an answer to its names, pick out one entry, or write a folder the listing shows as a single
 * video.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "platform/Text.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::HandlerHarness;

// Keeps the answer's order, so one comparison with a literal vector catches wrong sorting, missing
// entries and extra ones together.
std::vector<std::string> names(const ListDirectoryResponse& response) {
  std::vector<std::string> result;
  for (const DirectoryEntry& entry : response.entries()) result.push_back(entry.name());
  return result;
}

// Scans for the first entry with that name and gives nullptr if there is none. The pointer refers
// into response, so it is valid only while that response lives; callers that pass the result of a
// dispatch directly must use it within the same expression.
const DirectoryEntry* find(const ListDirectoryResponse& response, const std::string& name) {
  for (const DirectoryEntry& entry : response.entries()) {
    if (entry.name() == name) return &entry;
  }
  return nullptr;
}

// The disc's total is 100 bytes of index plus streamBytes, which is where expected sizes come
// from: 5000 gives 5100, 1000 gives 1100. Each temporary ofstream closes at the end of its
// statement, so the bytes are on disk before a listing measures them.
void makeDisc(const fs::path& disc, std::size_t streamBytes) {
  fs::create_directories(disc / "BDMV" / "STREAM");
  std::ofstream(disc / "BDMV" / "index.bdmv", std::ios::binary) << std::string(100, 'i');
  std::ofstream(disc / "BDMV" / "STREAM" / "00000.m2ts", std::ios::binary) << std::string(streamBytes, 's');
}

TEST(BrowseTest, RootListsTheLocationsInOrder) {
  HandlerHarness harness(false);
  harness.logIn();
  harness.locations->addLocation(harness.makeTree("Movies", {}).string());
  harness.locations->addLocation(harness.makeTree("Music", {}).string());

  // Both spellings of the root are answered as "/". The paging values 5 and 1 would cut the
  // two-entry list if either were applied as an offset or the 1 as a limit, so seeing both entries
  // shows they are ignored here.
  for (const std::string path : {"/", ""}) {
    const ListDirectoryResponse response = harness.dispatch(HandlerHarness::listRequest(path, 5, 1))->list_directory_response();
    EXPECT_EQ(response.path(), "/");
    EXPECT_TRUE(response.error_message().empty());
    EXPECT_EQ(response.total_count(), 0);
    // An ASSERT, since the indexed reads below need both entries to exist.
    ASSERT_EQ(response.entries_size(), 2);
    const DirectoryEntry& movies = response.entries(0);
    EXPECT_EQ(movies.name(), "Movies");
    EXPECT_EQ(movies.display_name(), "Movies");
    EXPECT_EQ(movies.path(), "/Movies");
    EXPECT_TRUE(movies.is_directory());
    EXPECT_EQ(movies.icon_name(), "folder.fill");
    EXPECT_EQ(movies.media_type(), MEDIA_TYPE_UNSPECIFIED);
    EXPECT_EQ(response.entries(1).name(), "Music");
  }
}

TEST(BrowseTest, FolderListingOrdersFoldersFirstNaturallyAndTypesByExtension) {
  HandlerHarness harness(false);
  harness.logIn();
  // A trailing slash in the list makes a folder, the other names become files. The mix covers
  // digits, upper and lower case, a folder named like a video and a dot file.
  const fs::path root = harness.makeTree(
      "Movies", {"z/", "Season 10/", "Season 2/", "Clips.mkv/", "b", "A", "10", "9", "MOVIE.MP4", "song.flac",
                 "photo.JPG", ".hidden.mkv", "notes.txt"});
  makeDisc(root / "Disc", 5000);
  harness.locations->addLocation(root.string());

  const ListDirectoryResponse response =
      harness.dispatch(HandlerHarness::listRequest("/Movies", 3, 2))->list_directory_response();
  ASSERT_TRUE(response.error_message().empty()) << response.error_message();
  EXPECT_EQ(response.path(), "/Movies");
  // Paging fields change nothing for a folder.
  EXPECT_EQ(response.total_count(), 0);
  // Folders come first, then files, each group in natural order without regard to case: "Season 2"
  // precedes "Season 10" because 2 < 10, and "A", "b", "Disc" interleave the cases. The disc sorts
  // among the files, and ".hidden.mkv" is left out.
  EXPECT_EQ(names(response), (std::vector<std::string>{"Clips.mkv", "Season 2", "Season 10", "z", "9", "10", "A", "b",
                                                        "Disc", "MOVIE.MP4", "notes.txt", "photo.JPG", "song.flac"}));

  // The media type is taken from the extension even for a folder, so this one is a directory and a
  // video at once, with size 0.
  const DirectoryEntry* folder = find(response, "Clips.mkv");
  EXPECT_TRUE(folder->is_directory());
  EXPECT_EQ(folder->media_type(), MEDIA_TYPE_VIDEO);
  EXPECT_EQ(folder->path(), "/Movies/Clips.mkv");
  EXPECT_EQ(folder->size_bytes(), 0);

  const DirectoryEntry* movie = find(response, "MOVIE.MP4");
  EXPECT_FALSE(movie->is_directory());
  EXPECT_EQ(movie->media_type(), MEDIA_TYPE_VIDEO);
  EXPECT_EQ(movie->size_bytes(), 4);
  EXPECT_EQ(movie->path(), "/Movies/MOVIE.MP4");
  EXPECT_TRUE(movie->metadata_title().empty());
  EXPECT_EQ(movie->movie_id(), 0);
  EXPECT_EQ(find(response, "song.flac")->media_type(), MEDIA_TYPE_AUDIO);
  EXPECT_EQ(find(response, "photo.JPG")->media_type(), MEDIA_TYPE_IMAGE);
  EXPECT_EQ(find(response, "notes.txt")->media_type(), MEDIA_TYPE_UNSPECIFIED);
  EXPECT_EQ(find(response, "10")->media_type(), MEDIA_TYPE_UNSPECIFIED);
  for (const DirectoryEntry& entry : response.entries()) EXPECT_EQ(entry.duration_seconds(), 0);

  // A folder with a BDMV structure is presented as one playable item: not a directory, a path
  // marked with "#bdmv", and the summed size 100 + 5000.
  const DirectoryEntry* disc = find(response, "Disc");
  EXPECT_FALSE(disc->is_directory());
  EXPECT_EQ(disc->media_type(), MEDIA_TYPE_VIDEO);
  EXPECT_EQ(disc->path(), "/Movies/Disc#bdmv");
  EXPECT_EQ(disc->size_bytes(), 5100);
}

TEST(BrowseTest, DiscPathFollowsTheRequestPathAndItsSizeIsCached) {
  HandlerHarness harness(false);
  harness.logIn();
  const fs::path root = harness.makeTree("Movies", {});
  makeDisc(root / "Disc", 1000);
  harness.locations->addLocation(root.string());

  // The disc's path is built on the path as requested, so a trailing slash is not doubled and a
  // missing leading slash stays missing. This first listing also has to run before the extra
  // stream is written below, because it puts the size of 1100 in the cache.
  EXPECT_EQ(find(harness.dispatch(HandlerHarness::listRequest("/Movies/"))->list_directory_response(), "Disc")->path(),
            "/Movies/Disc#bdmv");
  EXPECT_EQ(find(harness.dispatch(HandlerHarness::listRequest("Movies"))->list_directory_response(), "Disc")->path(),
            "Movies/Disc#bdmv");
  // The size is computed once per run, not when the folder changes.
  std::ofstream(root / "Disc" / "BDMV" / "STREAM" / "00001.m2ts") << std::string(500, 's');
  // Counting again would give 100 + 1000 + 500 = 1600; the answer stays at the cached 1100.
  EXPECT_EQ(find(harness.dispatch(HandlerHarness::listRequest("/Movies"))->list_directory_response(), "Disc")->size_bytes(),
            1100);
}

TEST(BrowseTest, RefusalsCarryTheRequestPathAndTheirText) {
  HandlerHarness harness(false);
  const fs::path root = harness.makeTree("Movies", {"film.mkv", "Empty/", "Hidden/.only"});
  harness.locations->addLocation(root.string());

  // Not logged in.
  ListDirectoryResponse response = harness.dispatch(HandlerHarness::listRequest("/Movies"))->list_directory_response();
  EXPECT_EQ(response.error_message(), "Authentication required");
  EXPECT_EQ(response.path(), "/Movies");
  EXPECT_EQ(response.entries_size(), 0);

  harness.logIn();
  // Starts capturing before the refused requests are sent, so the message checked after the loop
  // is among those caught.
  testing::LogCapture log;
  struct Case {
    std::string path;
    std::string error;
  };
  // Two kinds of refusal are told apart. A path that maps into no location, or climbs out of one,
  // is an invalid virtual path; a path inside a location that is a file or does not exist is a
  // directory not found. The photo area is recognised with one leading slash or none, while
  // "//__photos__" is treated as an ordinary invalid path.
  const Case cases[] = {
      {"/Nowhere", "Access denied: invalid virtual path"},
      {"/Movies/../../etc", "Access denied: invalid virtual path"},
      {"//__photos__", "Access denied: invalid virtual path"},
      {"/Movies/film.mkv", "Directory not found or not accessible"},
      {"/Movies/Disc#bdmv", "Directory not found or not accessible"},
      {"/Movies/Missing", "Directory not found or not accessible"},
      {"/__photos__", "iCloud Photos is not enabled or not authorized"},
      {"__photos__/my_albums", "iCloud Photos is not enabled or not authorized"},
  };
  for (const Case& c : cases) {
    response = harness.dispatch(HandlerHarness::listRequest(c.path))->list_directory_response();
    EXPECT_EQ(response.error_message(), c.error) << c.path;
    EXPECT_EQ(response.path(), c.path);
    EXPECT_EQ(response.entries_size(), 0);
  }
  EXPECT_TRUE(log.contains("Invalid virtual path requested: /Nowhere"));

  // A folder of hidden files only, and an empty folder: empty lists without error.
  for (const std::string path : {"/Movies/Empty", "/Movies/Hidden"}) {
    response = harness.dispatch(HandlerHarness::listRequest(path))->list_directory_response();
    EXPECT_TRUE(response.error_message().empty());
    EXPECT_EQ(response.entries_size(), 0);
  }
}

// Each entry goes out under the location that holds it: a link under the location its target is in
// (or not at all when the target is in none), a location inside another one under whichever of
// the two comes first.
TEST(BrowseTest, LinksAndNestedLocationsListUnderTheLocationThatHoldsThem) {
  // Each order gets its own harness, so the locations and links of the first run cannot influence
  // the second.
  for (const bool nestedFirst : {false, true}) {
    SCOPED_TRACE(nestedFirst ? "nested location first" : "outer location first");
    HandlerHarness harness(false);
    harness.logIn();
    const fs::path media = harness.makeTree("Media", {"Films/a.mkv", "plain.mkv"});
    const fs::path music = harness.makeTree("Music", {"song.flac"});
    // Lies in the harness's home but in no location, so the link to it below must be missing from
    // the listing.
    std::ofstream(harness.home.root() / "outside.mkv") << "x";
    fs::create_symlink(music / "song.flac", media / "linked.flac");
    fs::create_symlink(music, media / "Linked Folder");
    fs::create_symlink(harness.home.root() / "outside.mkv", media / "outside.mkv");
    fs::create_symlink(media / "gone.mkv", media / "dangling.mkv");
    if (nestedFirst) harness.locations->addLocation((media / "Films").string());
    harness.locations->addLocation(media.string());
    harness.locations->addLocation(music.string());
    if (!nestedFirst) harness.locations->addLocation((media / "Films").string());

    const ListDirectoryResponse response =
        harness.dispatch(HandlerHarness::listRequest("/Media"))->list_directory_response();
    ASSERT_TRUE(response.error_message().empty()) << response.error_message();
    // Names are the links' own, while the paths checked below are those of their targets. "Linked
    // Folder" sorts with the folders because its target is one, and the dangling link stays
    // because its target path still falls inside Media, only with size 0.
    EXPECT_EQ(names(response),
              (std::vector<std::string>{"Films", "Linked Folder", "dangling.mkv", "linked.flac", "plain.mkv"}));
    EXPECT_EQ(find(response, "Films")->path(), nestedFirst ? "/Films" : "/Media/Films");
    EXPECT_EQ(find(response, "Linked Folder")->path(), "/Music");
    EXPECT_TRUE(find(response, "Linked Folder")->is_directory());
    EXPECT_EQ(find(response, "linked.flac")->path(), "/Music/song.flac");
    EXPECT_EQ(find(response, "linked.flac")->size_bytes(), 4);
    EXPECT_EQ(find(response, "dangling.mkv")->path(), "/Media/gone.mkv");
    EXPECT_EQ(find(response, "dangling.mkv")->size_bytes(), 0);
    EXPECT_EQ(find(response, "plain.mkv")->path(), "/Media/plain.mkv");

    // "/Films" can be requested in both runs, yet its file is listed under whichever location was
    // added first.
    const ListDirectoryResponse films =
        harness.dispatch(HandlerHarness::listRequest("/Films"))->list_directory_response();
    ASSERT_EQ(films.entries_size(), 1);
    EXPECT_EQ(films.entries(0).path(), nestedFirst ? "/Films/a.mkv" : "/Media/Films/a.mkv");
  }
}

// Names whose bytes are not UTF-8 (files, folders, a disc) are listed in their wire form, each
// distinct and each a path that lists or names the same entry again; a name that holds the
// escape's own characters is escaped too, so it never meets the byte they stand for.
TEST(BrowseTest, NamesThatAreNotUtf8AreListedByPathsThatReachThem) {
  HandlerHarness harness(false);
  harness.logIn();
  // The literal is split because a hex escape takes in every hex digit that follows, and "d" and
  // "e" would be read as part of it.
  const fs::path root = harness.makeTree("Films", {"good.mkv", "Br\xFC" "der/inside.mkv"});
  for (const std::string name : {"bad\xFF\xFE.mkv", "bad\xFE\xFF.mkv", "pua\uEF80.mkv", "pua\x80.mkv"}) {
    std::ofstream(root / name) << "x";
  }
  makeDisc(root / "Disque \xE9t\xE9", 10);
  harness.locations->addLocation(root.string());

  const MessageEnvelope answer = *harness.dispatch(HandlerHarness::listRequest("/Films"));
  const ListDirectoryResponse& listing = answer.list_directory_response();
  ASSERT_EQ(listing.error_message(), "");
  struct Listed {
    std::string name;
    std::string path;
  };
  // Each byte that is not valid UTF-8 is written as U+EF00 plus its value, so 0xFC becomes U+EFFC.
  // A real U+EF80 in a name is the bytes EE BE 80 and is escaped byte by byte to U+EFEE U+EFBE
  // U+EF80, which keeps it apart from the lone byte 0x80, written as U+EF80.
  const std::vector<Listed> expected{
      {"Br\uEFFC" "der", "/Films/Br\uEFFC" "der"},
      {"bad\uEFFE\uEFFF.mkv", "/Films/bad\uEFFE\uEFFF.mkv"},
      {"bad\uEFFF\uEFFE.mkv", "/Films/bad\uEFFF\uEFFE.mkv"},
      {"Disque \uEFE9t\uEFE9", "/Films/Disque \uEFE9t\uEFE9#bdmv"},
      {"good.mkv", "/Films/good.mkv"},
      {"pua\uEF80.mkv", "/Films/pua\uEF80.mkv"},
      {"pua\uEFEE\uEFBE\uEF80.mkv", "/Films/pua\uEFEE\uEFBE\uEF80.mkv"},
  };
  ASSERT_EQ(listing.entries_size(), static_cast<int>(expected.size()));
  for (const Listed& item : expected) {
    const DirectoryEntry* entry = find(listing, item.name);
    ASSERT_NE(entry, nullptr) << text::escapeControlCharacters(item.name);
    EXPECT_EQ(entry->path(), item.path);
  }
  // The whole answer stays decodable for a client.
  MessageEnvelope decoded;
  EXPECT_TRUE(decoded.ParseFromString(answer.SerializeAsString()));

  // The folder's path lists it.
  const ListDirectoryResponse inside =
      harness.dispatch(HandlerHarness::listRequest("/Films/Br\uEFFC" "der"))->list_directory_response();
  EXPECT_EQ(inside.error_message(), "");
  EXPECT_EQ(names(inside), std::vector<std::string>{"inside.mkv"});
  ASSERT_EQ(inside.entries_size(), 1);
  EXPECT_EQ(inside.entries(0).path(), "/Films/Br\uEFFC" "der/inside.mkv");
  // Escapes that spell UTF-8 are no folder's name.
  EXPECT_EQ(harness.dispatch(HandlerHarness::listRequest("/Films/Br\uEFC3\uEFBC" "der"))
                ->list_directory_response()
                .error_message(),
            "Access denied: invalid virtual path");
}

}  // namespace
}  // namespace marquelle
