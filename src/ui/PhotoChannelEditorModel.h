#pragma once

#include <QStringList>
#include <QVariantList>

#include "ui/ChannelEditorModel.h"

namespace marquelle::ui {

// The photo channel editor: name, slide interval (whole seconds, 5 to 60 by the stepper), photo
// albums and folders. No photo library is reachable from this window yet, so album access counts
// as not granted: the album section shows its notice, and an edited channel's albums are kept
// unchanged on save instead of being dropped.
// Concurrency: GUI thread only.
class PhotoChannelEditorModel : public ChannelEditorModel {
  Q_OBJECT
  Q_PROPERTY(int slideInterval READ slideInterval WRITE setSlideInterval NOTIFY slideIntervalChanged)
  Q_PROPERTY(bool albumAccessGranted READ albumAccessGranted CONSTANT)
  Q_PROPERTY(QStringList mediaPaths READ mediaPaths NOTIFY mediaPathsChanged)

 public:
  static constexpr int kMinimumInterval = 5;
  static constexpr int kMaximumInterval = 60;

  PhotoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services, SaveAction onSave,
                          CancelAction onCancel, QObject* parent = nullptr);

  QString title() const override;
  Channel buildChannel() const override;

  int slideInterval() const { return slideInterval_; }
  void setSlideInterval(int seconds);
  bool albumAccessGranted() const { return false; }
  QStringList mediaPaths() const { return mediaPaths_; }

  // Chosen folders (local URLs or paths), appended unless already listed.
  Q_INVOKABLE void addFolders(const QVariantList& chosen);
  Q_INVOKABLE void removeFolder(int index);

 signals:
  void slideIntervalChanged();
  void mediaPathsChanged();

 private:
  int slideInterval_ = 10;
  QStringList mediaPaths_;
  std::vector<std::string> keptAlbumIdentifiers_;
};

}  // namespace marquelle::ui
