#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "ui/SymbolImageProvider.h"
#include "ui/SymbolPickerModel.h"

namespace marquelle::ui {
namespace {

// The picker offers only symbols we ship an icon for, in ascending order of character codes.
TEST(SymbolCatalogueTest, EveryNameHasAnIconAndTheListIsSorted) {
  testing::guiApp();
  const auto& names = SymbolCatalogue::bundled().names;
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "folder.fill"), names.end());
  for (const auto& name : names) {
    EXPECT_FALSE(SymbolImageProvider::iconResource(QString::fromStdString(name)).isEmpty()) << name;
  }
}

TEST(SymbolCatalogueTest, FilterMatchesNamesAndKeywordsCaseIgnored) {
  SymbolCatalogue catalogue;
  catalogue.names = {"film", "music.note", "tv"};
  catalogue.keywords = {{"film", {"Movie", "cinema"}}, {"tv", {"television", "movie night"}}};
  struct Case {
    QString query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"", {"film", "music.note", "tv"}},  // everything, in catalogue order
      {"FILM", {"film"}},
      {"movie", {"film", "tv"}},            // by keyword; a name counts once
      {"Cinema", {"film"}},
      {" ", {"tv"}},                        // not trimmed: only "movie night" has a space
      {"note", {"music.note"}},
      {"zzz", {}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(catalogue.filter(query), expected) << query.toStdString();
  }
}

}  // namespace
}  // namespace marquelle::ui
