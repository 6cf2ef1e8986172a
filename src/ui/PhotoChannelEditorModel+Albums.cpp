/*
 * Handles the album half of the photo channel form: access to the photo library, titles for the
 * stored albums, the search, and the selection. Library calls go through lookUp, and their answers
 * are applied to the model's lists afterwards. Stored identifiers wait in keptAlbumIdentifiers_
 * until loadSelectedAlbums merges them into selectedAlbums_ and sets albumsLoaded_, which tells
 * the saving code which list to trust. Searches carry a generation number so that a late answer
 * cannot replace a newer one.
 */
#include <algorithm>
#include <unordered_map>

#include "ui/PhotoChannelEditorModel.h"

namespace marquelle::ui {

namespace {

constexpr std::size_t kShownResults = 10;

// Strips spaces and tabs at both ends only, so a tab followed by "a b " becomes "a b". Text made
// only of blanks ends with begin equal to end and gives an empty string.
QString trimmedBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

bool accessGranted(PhotosAuthorizationStatus status) {
  return status == PhotosAuthorizationStatus::authorized || status == PhotosAuthorizationStatus::limited;
}

}  // namespace

// Called at construction and after each reported change in the library. Without a photos manager
// access counts as refused, so albumAccessGranted_ also implies that a manager exists.
void PhotoChannelEditorModel::updateAlbumAccess() {
  const bool granted = services_.photosManager && accessGranted(services_.photosManager->authorizationStatus());
  if (granted == albumAccessGranted_) return;
  albumAccessGranted_ = granted;
  emit albumAccessGrantedChanged();
}

QVariantList PhotoChannelEditorModel::selectedAlbums() const {
  QVariantList list;
  for (const SelectedAlbum& album : selectedAlbums_) {
    list << QVariantMap{{QStringLiteral("localIdentifier"), QString::fromStdString(album.localIdentifier)},
                        {QStringLiteral("title"), QString::fromStdString(album.title)}};
  }
  return list;
}

QVariantList PhotoChannelEditorModel::albumResults() const {
  QVariantList list;
  for (const PhotoAlbumInfo& album : albumSearchResults_) {
    // Tested against the rows already produced, so selected albums are passed over without using
    // up one of the ten places.
    if (static_cast<std::size_t>(list.size()) == kShownResults) break;
    const bool selected = std::any_of(selectedAlbums_.begin(), selectedAlbums_.end(), [&](const SelectedAlbum& s) {
      return s.localIdentifier == album.localIdentifier;
    });
    if (selected) continue;
    list << QVariantMap{{QStringLiteral("localIdentifier"), QString::fromStdString(album.localIdentifier)},
                        {QStringLiteral("title"), QString::fromStdString(album.title)},
                        {QStringLiteral("count"), QVariant::fromValue<qint64>(album.count)}};
  }
  return list;
}

void PhotoChannelEditorModel::loadSelectedAlbums() {
  // The one request is used up even if the next check stops it. A later call then does nothing,
  // and the stored identifiers stay in keptAlbumIdentifiers_ for saving.
  if (albumsLoadRequested_) return;
  albumsLoadRequested_ = true;
  if (!channel_ || keptAlbumIdentifiers_.empty() || !albumAccessGranted_) return;
  lookUp([photos = services_.photosManager] { return photos->fetchAlbumGroups(); },
         [this](std::vector<PhotoAlbumGroup> groups) {
           std::unordered_map<std::string, std::string> titles;
           for (const PhotoAlbumGroup& group : groups) {
             for (const PhotoAlbumInfo& album : group.albums) titles[album.localIdentifier] = album.title;
           }
           // Albums added while the titles were on their way stay after the stored ones.
           std::vector<SelectedAlbum> loaded;
           // An album whose title is not found keeps its identifier under a substitute title, so
           // saving does not lose it. With A and B stored, only A found and C added meanwhile, the
           // list becomes A, Unknown Album (for B), C.
           for (const std::string& id : keptAlbumIdentifiers_) {
             const auto found = titles.find(id);
             loaded.push_back({id, found != titles.end() ? found->second : std::string("Unknown Album")});
           }
           loaded.insert(loaded.end(), selectedAlbums_.begin(), selectedAlbums_.end());
           selectedAlbums_ = std::move(loaded);
           // From now on saving reads selectedAlbums_ alone. Without this flag a stored album the
           // user removes would return on save.
           albumsLoaded_ = true;
           emit selectedAlbumsChanged();
           emit albumResultsChanged();
         });
}

void PhotoChannelEditorModel::setAlbumSearchText(const QString& text) {
  if (text == albumSearchText_) return;
  albumSearchText_ = text;
  emit albumSearchTextChanged();
  // Raised before the blank check, so clearing the text also outdates a search still running.
  const std::uint64_t generation = ++searchGeneration_;
  const QString query = trimmedBlanks(text);
  if (query.isEmpty() || !services_.photosManager) {
    setAlbumSearchResults({});
    return;
  }
  lookUp([photos = services_.photosManager, query = query.toStdString()] { return photos->searchAlbums(query); },
         [this, generation](std::vector<PhotoAlbumInfo> results) {
           if (generation == searchGeneration_) setAlbumSearchResults(std::move(results));
         });
}

void PhotoChannelEditorModel::setAlbumSearchResults(std::vector<PhotoAlbumInfo> results) {
  // Going from empty to empty is no change and emits nothing.
  if (results.empty() && albumSearchResults_.empty()) return;
  albumSearchResults_ = std::move(results);
  emit albumResultsChanged();
}

void PhotoChannelEditorModel::addAlbum(const QVariantMap& album) {
  const std::string id = album.value(QStringLiteral("localIdentifier")).toString().toStdString();
  // A row without an identifier yields an empty string here and is ignored.
  if (id.empty()) return;
  selectedAlbums_.push_back({id, album.value(QStringLiteral("title")).toString().toStdString()});
  emit selectedAlbumsChanged();
  // This call returns early when the text is already empty, so the generation and the results are
  // also reset directly below.
  setAlbumSearchText(QString());
  ++searchGeneration_;
  setAlbumSearchResults({});
}

void PhotoChannelEditorModel::removeAlbum(const QString& localIdentifier) {
  const std::string id = localIdentifier.toStdString();
  const auto end = std::remove_if(selectedAlbums_.begin(), selectedAlbums_.end(),
                                  [&](const SelectedAlbum& album) { return album.localIdentifier == id; });
  if (end == selectedAlbums_.end()) return;
  selectedAlbums_.erase(end, selectedAlbums_.end());
  emit selectedAlbumsChanged();
  // The removed album may appear among the search results again, so they are read anew.
  emit albumResultsChanged();
}

}  // namespace marquelle::ui
