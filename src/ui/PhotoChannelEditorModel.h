#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVariantList>

#include <cstdint>
#include <string>
#include <vector>

#include "photos/PhotosManager.h"
#include "ui/ChannelEditorModel.h"

namespace marquelle::ui {

// The photo channel editor: name, slide interval (whole seconds, 5 to 60 by the stepper), photo
// albums and folders. Album access follows the photo library's authorisation (authorised or
// limited counts as granted) and switches as soon as it changes. With access, the channel's albums
// show as chips under their titles and the album search runs on the editor's worker; a search
// result lands only if no newer search was asked for meanwhile. Without access (or before the
// stored albums are loaded) an edited channel's albums are kept unchanged on save.
// Concurrency: lives on the GUI thread; library calls run on the editor's worker and post back.
class PhotoChannelEditorModel : public ChannelEditorModel {
  Q_OBJECT
  Q_PROPERTY(int slideInterval READ slideInterval WRITE setSlideInterval NOTIFY slideIntervalChanged)
  Q_PROPERTY(bool albumAccessGranted READ albumAccessGranted NOTIFY albumAccessGrantedChanged)
  Q_PROPERTY(QVariantList selectedAlbums READ selectedAlbums NOTIFY selectedAlbumsChanged)
  Q_PROPERTY(QString albumSearchText READ albumSearchText WRITE setAlbumSearchText NOTIFY albumSearchTextChanged)
  Q_PROPERTY(QVariantList albumResults READ albumResults NOTIFY albumResultsChanged)
  Q_PROPERTY(QStringList mediaPaths READ mediaPaths NOTIFY mediaPathsChanged)

 public:
  static constexpr int kMinimumInterval = 5;
  static constexpr int kMaximumInterval = 60;

  PhotoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services, SaveAction onSave,
                          CancelAction onCancel, QObject* parent = nullptr);
  ~PhotoChannelEditorModel() override;

  QString title() const override;
  Channel buildChannel() const override;

  int slideInterval() const { return slideInterval_; }
  void setSlideInterval(int seconds);
  bool albumAccessGranted() const { return albumAccessGranted_; }
  // Entries {localIdentifier, title}, in the order they were added.
  QVariantList selectedAlbums() const;
  QString albumSearchText() const { return albumSearchText_; }
  // Every change starts a search for the text without its surrounding blanks (none when empty).
  void setAlbumSearchText(const QString& text);
  // The first 10 results not already selected, each {localIdentifier, title, count}.
  QVariantList albumResults() const;

  // Loads the edited channel's albums with their titles; once, when the form is first shown.
  Q_INVOKABLE void loadSelectedAlbums();
  // Appends a result row's album and clears the search.
  Q_INVOKABLE void addAlbum(const QVariantMap& album);
  Q_INVOKABLE void removeAlbum(const QString& localIdentifier);
  QStringList mediaPaths() const { return mediaPaths_; }

  // Chosen folders (local URLs or paths), appended unless already listed.
  Q_INVOKABLE void addFolders(const QVariantList& chosen);
  Q_INVOKABLE void removeFolder(int index);

 signals:
  void slideIntervalChanged();
  void mediaPathsChanged();
  void albumAccessGrantedChanged();
  void selectedAlbumsChanged();
  void albumSearchTextChanged();
  void albumResultsChanged();

 protected:
  // A photo channel shows the pictures of its albums and folders: without either it has none.
  QString contentRefusal() const override;

 private:
  struct SelectedAlbum {
    std::string localIdentifier;
    std::string title;
  };

  // The albums a saved channel names: the selected ones, and while the stored albums are not loaded
  // those too.
  std::vector<std::string> channelAlbumIdentifiers() const;
  void updateAlbumAccess();
  void setAlbumSearchResults(std::vector<PhotoAlbumInfo> results);

  int slideInterval_ = 10;
  QStringList mediaPaths_;
  std::vector<std::string> keptAlbumIdentifiers_;
  bool albumAccessGranted_ = false;
  bool albumsLoadRequested_ = false;
  bool albumsLoaded_ = false;
  std::vector<SelectedAlbum> selectedAlbums_;
  QString albumSearchText_;
  std::vector<PhotoAlbumInfo> albumSearchResults_;
  // Bumped by every search (and by clearing it); a result carrying an older number is dropped.
  std::uint64_t searchGeneration_ = 0;
  GuiThreadPoster accessPoster_{this};
  ObserverToken photosObservation_;
};

}  // namespace marquelle::ui
