#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "channels/Channel.h"
#include "ui/GuiThreadPoster.h"
#include "ui/SerialWorker.h"

namespace marquelle {
class ChannelsManager;
class PhotosManager;
class SQLiteDataStore;
}  // namespace marquelle

namespace marquelle::ui {

// What the channel editors reach: the library store (may be absent), the channel manager, whose
// programming store the Refresh button writes, and the photo library (may be absent).
struct ChannelEditorServices {
  std::shared_ptr<SQLiteDataStore> dataStore;
  std::shared_ptr<ChannelsManager> channelsManager;
  std::shared_ptr<PhotosManager> photosManager;  // the photo library; may be absent
};

// Common part of the video, music and photo channel editors: the edited channel (or none), the
// name and its validity, Save and Cancel, and the background worker for the editor's look-ups.
// An editor persists nothing: Save hands a complete channel to `onSave`, Cancel calls `onCancel`;
// the Channels screen stores the channel and closes the sheet.
//
// close() ends the sheet's life: look-ups not yet started are dropped and results still on their
// way are ignored, so nothing a closed sheet asked for lands anywhere.
// Concurrency: lives on the GUI thread; look-ups run on the editor's worker and post back.
class ChannelEditorModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kind CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool isEditing READ isEditing CONSTANT)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(bool isValid READ isValid NOTIFY validityChanged)
  // Why Save is off for a named channel (empty when it is on, or when only the name is missing).
  Q_PROPERTY(QString refusal READ refusal NOTIFY validityChanged)
  // Save was tried while it was off: the refusal is then shown as one, until then as a hint.
  Q_PROPERTY(bool saveRefused READ saveRefused NOTIFY saveRefusedChanged)
  // From the press of Save that handed the channel over until the sheet closes (or the save
  // fails): Save shows the work, and further presses do nothing.
  Q_PROPERTY(bool isSaving READ isSaving NOTIFY savingChanged)
  // Said under the name when another channel already has it: clients would list both by it.
  Q_PROPERTY(QString nameNote READ nameNote NOTIFY nameNoteChanged)
  Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY refreshChanged)
  Q_PROPERTY(bool showingRefreshAlert READ showingRefreshAlert WRITE setShowingRefreshAlert NOTIFY refreshChanged)
  Q_PROPERTY(QString refreshAlertMessage READ refreshAlertMessage NOTIFY refreshChanged)

 public:
  using SaveAction = std::function<void(Channel)>;
  using CancelAction = std::function<void()>;

  ChannelEditorModel(ChannelType type, std::optional<Channel> channel, ChannelEditorServices services,
                     SaveAction onSave, CancelAction onCancel, QObject* parent);
  ~ChannelEditorModel() override;

  QString kind() const;
  virtual QString title() const = 0;
  bool isEditing() const { return channel_.has_value(); }
  QString name() const { return name_; }
  void setName(const QString& name);
  // A name, and nothing the editor's kind refuses (see refusal).
  bool isValid() const;
  QString refusal() const { return contentRefusal(); }
  bool saveRefused() const { return saveRefused_; }
  bool isSaving() const { return isSaving_; }
  QString nameNote() const;
  // The names of the other listed channels, for nameNote.
  void setOtherChannelNames(QStringList names);
  // The screen could not store the channel: Save takes presses again.
  void saveFailed();

  bool isRefreshing() const { return isRefreshing_; }
  bool showingRefreshAlert() const { return showingRefreshAlert_; }
  void setShowingRefreshAlert(bool showing);
  QString refreshAlertMessage() const { return refreshAlertMessage_; }
  // Rebuilds and stores 24 hours of programming for the channel as it was handed to the editor
  // (unsaved changes do not count); the outcome is shown in the refresh alert.
  Q_INVOKABLE void refreshProgramming();

  // The channel Save would hand over now.
  virtual Channel buildChannel() const = 0;
  // Hands the channel over, once: a press while the handed channel is being stored does nothing.
  // While Save is off it only marks that a save was tried.
  Q_INVOKABLE void save();
  Q_INVOKABLE void cancel();
  // A suggestion row's text split around the typed text (see highlightParts).
  Q_INVOKABLE QStringList highlight(const QString& item, const QString& typed) const;
  // Called by the screen when the sheet goes.
  void close();
  bool isClosed() const { return closed_; }

 signals:
  void nameChanged();
  void validityChanged();
  void saveRefusedChanged();
  void savingChanged();
  void nameNoteChanged();
  void refreshChanged();

 protected:
  // A channel of the editor's type with the edited channel's id (for a new channel one chosen when
  // the sheet opened, so that every channel built from this sheet is the same one)
  // and blacklist, the name as typed, seed 0 and a start of now; every other field at its default.
  Channel baseChannel() const;
  // Why the channel as built now has nothing to play, or empty; an editor whose selection makes a
  // channel whole emits validityChanged when it changes.
  virtual QString contentRefusal() const { return {}; }
  // Runs `work` on the worker and `apply` with its result on the GUI thread, unless the sheet has
  // closed meanwhile.
  template <typename Work, typename Apply>
  void lookUp(Work work, Apply apply) {
    worker_.post([this, poster = poster_, work = std::move(work), apply = std::move(apply)]() mutable {
      auto result = work();
      // Runs only while the editor lives; a result that was already queued when the sheet closed
      // is dropped here.
      poster.post([this, apply = std::move(apply), result = std::move(result)]() mutable {
        if (!closed_) apply(std::move(result));
      });
    });
  }

  const ChannelType type_;
  const std::optional<Channel> channel_;
  const ChannelEditorServices services_;

 private:
  const SaveAction onSave_;
  const CancelAction onCancel_;
  const ChannelId newId_;
  QString name_;
  QStringList otherNames_;
  bool closed_ = false;
  bool saveRefused_ = false;
  bool isSaving_ = false;
  bool isRefreshing_ = false;
  bool showingRefreshAlert_ = false;
  QString refreshAlertMessage_;
  GuiThreadPoster poster_{this};
  SerialWorker worker_{false};
};

}  // namespace marquelle::ui
