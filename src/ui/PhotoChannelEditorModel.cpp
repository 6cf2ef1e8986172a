#include "ui/PhotoChannelEditorModel.h"

#include <cmath>

#include <QUrl>

#include "ui/ChannelText.h"

namespace marquelle::ui {

PhotoChannelEditorModel::PhotoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services,
                                                 SaveAction onSave, CancelAction onCancel, QObject* parent)
    : ChannelEditorModel(ChannelType::photo, std::move(channel), std::move(services), std::move(onSave),
                         std::move(onCancel), parent) {
  if (!channel_) return;
  // Whole seconds, the fraction dropped; a stored value is not clamped to the stepper's range.
  const double seconds = std::trunc(channel_->slideInterval);
  slideInterval_ = std::isfinite(seconds) && std::abs(seconds) < 1e9 ? static_cast<int>(seconds) : 10;
  mediaPaths_ = toQStringList(channel_->mediaPaths);
  keptAlbumIdentifiers_ = channel_->albumIdentifiers;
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
  bool changed = false;
  for (const QVariant& entry : chosen) {
    const QUrl url = entry.toUrl();
    const QString path = url.isLocalFile() ? url.toLocalFile() : entry.toString();
    if (path.isEmpty() || mediaPaths_.contains(path)) continue;
    mediaPaths_ << path;
    changed = true;
  }
  if (changed) emit mediaPathsChanged();
}

void PhotoChannelEditorModel::removeFolder(int index) {
  if (index < 0 || index >= mediaPaths_.size()) return;
  mediaPaths_.removeAt(index);
  emit mediaPathsChanged();
}

Channel PhotoChannelEditorModel::buildChannel() const {
  Channel channel = baseChannel();
  channel.blacklistIds.clear();
  channel.sortOrder = ChannelSortOrder::random;
  channel.mediaPaths = toStdStrings(mediaPaths_);
  channel.includeMovies = true;
  channel.includeShows = true;
  channel.slideInterval = static_cast<double>(slideInterval_);
  channel.albumIdentifiers = keptAlbumIdentifiers_;
  return channel;
}

}  // namespace marquelle::ui
