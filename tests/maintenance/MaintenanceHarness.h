/*
 * Gives each maintenance test its own library database, settings and disk tree under one home
 * directory, with short helpers that insert records and return their ids. The store is initialized
 * before the test body runs, and the helpers build on each other: a song needs an album, and an
 * album an artist. A virtual path given to them is only text in a record, so a test that needs the
 * file on disk creates it through the tree as well.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/ExcludedDirectoriesManager.h"
#include "config/FolderTree.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// A private home with a real library file, real locations and exclusions, and helpers to seed
// records.
class MaintenanceTest : public ::testing::Test {
 protected:
  // GoogleTest calls this after the members are constructed and before the test body. A derived
  // fixture with its own SetUp has to call this one first, or the helpers reach a store that was
  // never initialized.
  void SetUp() override { store->initialize(); }

  std::int64_t fileRecord(const std::string& virtualPath) {
    MediaFile file;
    file.path = virtualPath;
    return *store->write().createOrGetFile(file).id;
  }
  std::int64_t movie(const std::string& title) {
    Movie record;
    record.title = title;
    return *store->write().createMovie(record).id;
  }
  // Returns the movie's id, not the file's; a test that needs the file id looks it up by its path.
  std::int64_t movieWithFile(const std::string& title, const std::string& virtualPath) {
    const auto id = movie(title);
    store->write().linkMovieToFile(id, fileRecord(virtualPath));
    return id;
  }
  std::int64_t show(const std::string& title) {
    Show record;
    record.title = title;
    return *store->write().createShow(record).id;
  }
  std::int64_t episode(std::int64_t showId, std::int64_t season, std::int64_t number,
                       std::optional<std::string> title = std::nullopt) {
    Episode record;
    record.showId = showId;
    record.seasonNumber = season;
    record.episodeNumber = number;
    record.title = std::move(title);
    return *store->write().createEpisode(record).id;
  }
  std::int64_t artist(const std::string& name) {
    Artist record;
    record.name = name;
    return *store->write().createArtist(record).id;
  }
  std::int64_t album(std::int64_t artistId, const std::string& title) {
    Album record;
    record.artistId = artistId;
    record.title = title;
    return *store->write().createAlbum(record).id;
  }
  // A song of the album (by its artist), linked to a file record at each path.
  std::int64_t song(std::int64_t albumId, const std::string& title, const std::vector<std::string>& virtualPaths = {}) {
    Song record;
    record.albumId = albumId;
    // Read back from the album, so song and album cannot name different artists. The album must
    // already exist, because the result is dereferenced unchecked.
    record.artistId = store->read().getAlbum(albumId)->artistId;
    record.title = title;
    const auto id = *store->write().createSong(record).id;
    for (const auto& path : virtualPaths) store->write().linkSongToFile(id, fileRecord(path));
    return id;
  }
  // A disc folder with the structure a Blu-ray folder needs (or without STREAM when `complete` is false).
  std::string discFolder(const std::string& relative, bool complete = true) {
    tree.file(relative + "/BDMV/index.bdmv");
    // The index file is written either way, so an incomplete disc differs only by the absent
    // STREAM folder.
    if (complete) tree.folder(relative + "/BDMV/STREAM");
    return tree.path(relative);
  }

  // Reads through a second connection to the same database file, so it sees what the store has
  // committed. Only the first column of each row is returned: an integer as decimal text, other
  // values as text, and a null as the word NULL.
  std::vector<std::string> texts(const std::string& sql) {
    SQLiteConnection connection((home.root() / "media.db").string());
    SQLiteStatement statement(connection, sql);
    std::vector<std::string> values;
    while (statement.step()) {
      if (const auto number = statement.integerColumn(0)) {
        values.push_back(std::to_string(*number));
      } else {
        values.push_back(statement.textColumn(0).value_or("NULL"));
      }
    }
    return values;
  }

  // Must stay the first member: the tree, store, locations and exclusions below are built from it,
  // and reverse destruction order keeps it alive until they are gone.
  TempHome home;
  FolderTree tree{home.root() / "disk"};
  LogCapture log;
  std::shared_ptr<SQLiteDataStore> store = std::make_shared<SQLiteDataStore>((home.root() / "media.db").string());
  std::shared_ptr<LocationsManager> locations = std::make_shared<LocationsManager>(home.defaults());
  // Shares the locations object that tests add folders to, rather than having one of its own.
  std::shared_ptr<VirtualPathMapper> mapper = std::make_shared<VirtualPathMapper>(locations);
  std::shared_ptr<ExcludedDirectoriesManager> excluded = std::make_shared<ExcludedDirectoriesManager>(home.defaults());
};

}  // namespace marquelle::testing
