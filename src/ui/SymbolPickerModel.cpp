/*
 * Holds a fixed table of icon names with search keywords and filters it for the symbol picker. The
 * table is turned into a SymbolCatalogue on first use, and that one instance then serves each
 * read. Setting the search text only stores it and signals; the symbols property shares that
 * signal, so QML reads the list again and the filter runs then.
 */
#include "ui/SymbolPickerModel.h"

#include <algorithm>

namespace marquelle::ui {

namespace {

// Every entry has an icon of its own in icons/ (the symbol image provider draws it by name).
const std::vector<std::pair<std::string, std::vector<std::string>>> kSymbols{
    {"book.fill", {"library", "reading", "audiobook"}},
    {"books.vertical", {"library", "collection", "shelf"}},
    {"desktopcomputer", {"mac", "computer", "screen"}},
    {"externaldrive", {"disk", "storage", "usb", "backup"}},
    {"film", {"movie", "cinema", "video"}},
    {"folder", {"directory", "files"}},
    {"folder.fill", {"directory", "files", "default"}},
    {"gamecontroller", {"games", "play", "console"}},
    {"globe", {"world", "network", "internet"}},
    {"heart.fill", {"favourite", "favorite", "love"}},
    {"house.fill", {"home", "family"}},
    {"laptopcomputer", {"computer", "notebook"}},
    {"music.mic", {"karaoke", "singer", "artist", "podcast"}},
    {"music.note", {"song", "audio", "tune"}},
    {"network", {"share", "server", "nas"}},
    {"person.fill", {"user", "people", "family"}},
    {"photo", {"picture", "image", "camera"}},
    {"play.circle", {"video", "media", "start"}},
    {"play.rectangle", {"video", "clip", "movie"}},
    {"play.rectangle.fill", {"video", "clip", "movie"}},
    {"server.rack", {"nas", "storage", "disk"}},
    {"square.stack", {"albums", "collection", "stack"}},
    {"star.fill", {"favourite", "favorite", "rating"}},
    {"tv", {"television", "shows", "series", "screen"}},
};

}  // namespace

const SymbolCatalogue& SymbolCatalogue::bundled() {
  static const SymbolCatalogue catalogue = [] {
    SymbolCatalogue built;
    for (const auto& [name, words] : kSymbols) {
      built.names.push_back(name);
      built.keywords[name] = words;
    }
    // Sorted by character code, so the order of the table does not matter and a plain name
    // precedes its variants: "folder" comes before "folder.fill".
    std::sort(built.names.begin(), built.names.end());
    return built;
  }();
  return catalogue;
}

std::vector<std::string> SymbolCatalogue::filter(const QString& query) const {
  if (query.isEmpty()) return names;
  const QString lowered = query.toLower();
  const auto contains = [&](const std::string& text) {
    return QString::fromStdString(text).contains(lowered, Qt::CaseInsensitive);
  };
  std::vector<std::string> found;
  for (const auto& name : names) {
    if (contains(name)) {
      // Moves on at once, so a name that matches by itself and by a keyword is listed once. The
      // query "network" gives "globe" (by keyword) and then "network" (by name).
      found.push_back(name);
      continue;
    }
    const auto words = keywords.find(name);
    if (words != keywords.end() && std::any_of(words->second.begin(), words->second.end(), contains)) {
      found.push_back(name);
    }
  }
  return found;
}

void SymbolPickerModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit searchTextChanged();
}

QStringList SymbolPickerModel::symbols() const {
  QStringList list;
  // Nothing is cached: each read filters the whole catalogue again.
  for (const auto& name : SymbolCatalogue::bundled().filter(searchText_)) list.append(QString::fromStdString(name));
  return list;
}

}  // namespace marquelle::ui
