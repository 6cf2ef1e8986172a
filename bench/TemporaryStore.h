#pragma once

// The store a benchmark fills and then measures: a store of its own with its tables made, in a
// temporary home that lasts as long as it does. Rows are written through a side connection on
// path() in one transaction, so that building a large library takes seconds.

#include <filesystem>
#include <memory>

#include "platform/AppPaths.h"
#include "store/SQLiteDataStore.h"
#include "support/TempHome.h"

namespace marquelle::bench {

class TemporaryStore {
 public:
  TemporaryStore()
      : home_(std::make_unique<testing::TempHome>()),
        path_(AppPaths::ensureDirectory(AppPaths::applicationSupportDirectory()) / "media.db"),
        store_(std::make_unique<SQLiteDataStore>(path_.string())) {
    store_->initialize();
  }

  SQLiteDataStore& store() { return *store_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<testing::TempHome> home_;  // first made, last gone: the store lives in it
  std::filesystem::path path_;
  std::unique_ptr<SQLiteDataStore> store_;
};

}  // namespace marquelle::bench
