/*
 * Sets up the photo channel form, handles its folders and slide interval, and builds the channel
 * to save. The constructor copies the stored channel into the form and follows changes in photo
 * library access until the destructor ends that. Changes to albums or folders trigger a new
 * validity check, because contentRefusal needs at least one of either. Both that check and
 * buildChannel take their albums from channelAlbumIdentifiers, so they agree on what the channel
 * contains.
 */
#include "ui/PhotoChannelEditorModel.h"

#include <algorithm>
#include <cmath>

#include "ui/ChannelText.h"

namespace marquelle::ui {

PhotoChannelEditorModel::PhotoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services,
                                                 SaveAction onSave, CancelAction onCancel, QObject* parent)
    : ChannelEditorModel(ChannelType::photo, std::move(channel), std::move(services), std::move(onSave),
                         std::move(onCancel), parent) {
  if (services_.photosManager) {
    // The callback only posts, so updateAlbumAccess runs on the GUI thread whichever thread
    // reports the change.
    photosObservation_ = services_.photosManager->observe(
        [this, poster = accessPoster_] { poster.post([this] { updateAlbumAccess(); }); });
  }
  connect(this, &PhotoChannelEditorModel::selectedAlbumsChanged, this, &ChannelEditorModel::validityChanged);
  connect(this, &PhotoChannelEditorModel::mediaPathsChanged, this, &ChannelEditorModel::validityChanged);
  // Reads the starting state after the observer is in place, so a change between the two steps is
  // not missed.
  updateAlbumAccess();
  if (!channel_) return;
  // Whole seconds, the fraction dropped; a stored value is not clamped to the stepper's range.
  const double seconds = std::trunc(channel_->slideInterval);
  // 7.9 becomes 7 and 90 stays 90. NaN, infinity and values of a billion or more become 10,
  // because converting a double outside the range of int is undefined.
  slideInterval_ = std::isfinite(seconds) && std::abs(seconds) < 1e9 ? static_cast<int>(seconds) : 10;
  mediaPaths_ = toQStringList(channel_->mediaPaths);
  keptAlbumIdentifiers_ = channel_->albumIdentifiers;
}

PhotoChannelEditorModel::~PhotoChannelEditorModel() {
  // Detaching first stops updates already posted from reaching a model that is being destroyed.
  accessPoster_.detach();
  photosObservation_.reset();
}

QString PhotoChannelEditorModel::title() const {
  return isEditing() ? QStringLiteral("Edit Photo Channel") : QStringLiteral("New Photo Channel");
}

void PhotoChannelEditorModel::setSlideInterval(int seconds) {
  if (seconds == slideInterval_) return;
  slideInterval_ = seconds;
  emit slideIntervalChanged();
}

void PhotoChannelEditorModel::addFolders(const QVariantList& chosen) {
  if (PathSelection::add(mediaPaths_, chosen)) emit mediaPathsChanged();
}

void PhotoChannelEditorModel::removeFolder(int index) {
  if (PathSelection::removeAt(mediaPaths_, index)) emit mediaPathsChanged();
}

QString PhotoChannelEditorModel::contentRefusal() const {
  if (!mediaPaths_.isEmpty() || !channelAlbumIdentifiers().empty()) return {};
  return QStringLiteral("Add an album or a folder: a photo channel without either has no photos to show.");
}

std::vector<std::string> PhotoChannelEditorModel::channelAlbumIdentifiers() const {
  // Stored albums that were never loaded (no access when the form was shown) are kept, ahead of
  // any added since.
  std::vector<std::string> identifiers;
  // With A and B kept and B and C added since, the result is A, B, C: the search below skips
  // identifiers already present.
  if (!albumsLoaded_) identifiers = keptAlbumIdentifiers_;
  for (const SelectedAlbum& album : selectedAlbums_) {
    if (std::find(identifiers.begin(), identifiers.end(), album.localIdentifier) == identifiers.end()) {
      identifiers.push_back(album.localIdentifier);
    }
  }
  return identifiers;
}

Channel PhotoChannelEditorModel::buildChannel() const {
  Channel channel = baseChannel();
  channel.blacklistIds.clear();
  // This and the two include flags are fixed for photo channels, whatever baseChannel supplied.
  channel.sortOrder = ChannelSortOrder::random;
  channel.mediaPaths = toStdStrings(mediaPaths_);
  channel.includeMovies = true;
  channel.includeShows = true;
  channel.slideInterval = static_cast<double>(slideInterval_);
  channel.albumIdentifiers = channelAlbumIdentifiers();
  return channel;
}

}  // namespace marquelle::ui
