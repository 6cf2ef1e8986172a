#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "channels/Channel.h"
#include "config/ObserverList.h"
#include "ui/ChannelEditorModel.h"
#include "ui/GuiThreadPoster.h"
#include "ui/SerialWorker.h"

namespace marquelle::ui {

// The Channels tab: the manager's channels in three lists by type (each in the file browser's name
// order), the library flags that decide the empty states and whether a music channel can be made,
// the editor sheet (`editor`, keyed by `editStateId`), and save and delete with their error alert.
// Deleting asks first: a row's Delete names the channel to delete (`requestDelete`), and only the
// answer deletes it (`confirmDelete`); nothing undoes a deletion.
//
// A save that failed leaves its channel in the list as it was edited (the manager keeps the change
// in memory): its row says it is not saved (`unsaved`: "new" or "changed") until a later save or
// delete writes the list, which stores it with the rest.
//
// Set `windowModel` (the main window's model) to show it: that starts the library check and the
// observation of the channel list. Saves and deletes run on the screen's worker (they query the
// library and write files) and always run to the end, also when the screen goes meanwhile.
// Concurrency: GUI thread; the manager's observer and the worker post back through the poster.
class ChannelsScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* windowModel READ windowModel WRITE setWindowModel NOTIFY windowModelChanged)
  Q_PROPERTY(QVariantList videoChannels READ videoChannels NOTIFY channelsChanged)
  Q_PROPERTY(QVariantList musicChannels READ musicChannels NOTIFY channelsChanged)
  Q_PROPERTY(QVariantList photoChannels READ photoChannels NOTIFY channelsChanged)
  Q_PROPERTY(bool hasChannels READ hasChannels NOTIFY channelsChanged)
  Q_PROPERTY(bool isLibraryEmpty READ isLibraryEmpty NOTIFY libraryStateChanged)
  Q_PROPERTY(bool hasMusicInLibrary READ hasMusicInLibrary NOTIFY libraryStateChanged)
  Q_PROPERTY(bool libraryStateLoaded READ libraryStateLoaded NOTIFY libraryStateChanged)
  Q_PROPERTY(QString editStateId READ editStateId NOTIFY editorChanged)
  Q_PROPERTY(QObject* editor READ editor NOTIFY editorChanged)
  Q_PROPERTY(bool showingError READ showingError WRITE setShowingError NOTIFY errorChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
  Q_PROPERTY(int pendingOperations READ pendingOperations NOTIFY pendingOperationsChanged)
  Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY deleteQuestionChanged)
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deleteQuestionChanged)

 public:
  explicit ChannelsScreenModel(QObject* parent = nullptr);
  ~ChannelsScreenModel() override;

  // For tests and the window: the services directly.
  void setServices(ChannelEditorServices services);

  QObject* windowModel() const { return windowModel_; }
  void setWindowModel(QObject* model);
  QVariantList videoChannels() const { return videoChannels_; }
  QVariantList musicChannels() const { return musicChannels_; }
  QVariantList photoChannels() const { return photoChannels_; }
  bool hasChannels() const { return hasChannels_; }
  bool isLibraryEmpty() const { return isLibraryEmpty_; }
  bool hasMusicInLibrary() const { return hasMusicInLibrary_; }
  bool libraryStateLoaded() const { return libraryStateLoaded_; }
  QString editStateId() const { return editStateId_; }
  QObject* editor() const { return editor_; }
  bool showingError() const { return showingError_; }
  void setShowingError(bool showing);
  QString errorMessage() const { return errorMessage_; }
  int pendingOperations() const { return pendingOperations_; }
  bool confirmingDelete() const { return channelToDelete_.has_value(); }
  QString deleteMessage() const;

  // Opens the sheet for a new channel of `type` ("video", "music", "photo").
  Q_INVOKABLE void createChannel(const QString& type);
  // Opens the sheet with a copy of the listed channel.
  Q_INVOKABLE void editChannel(const QString& id);
  Q_INVOKABLE void closeEditor();
  // Asks whether to delete the listed channel; nothing happens for an id that is not listed.
  Q_INVOKABLE void requestDelete(const QString& id);
  // Deletes the channel asked about, and ends the question.
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();
  // Deletes at once, without asking.
  Q_INVOKABLE void deleteChannel(const QString& id);

  // Stores a finished channel: updated when one with its id is listed, created otherwise; the
  // sheet closes once that succeeded, and takes Save again when it failed.
  void handleSave(const Channel& channel);

 signals:
  void windowModelChanged();
  void channelsChanged();
  void libraryStateChanged();
  void editorChanged();
  void errorChanged();
  void pendingOperationsChanged();
  void deleteQuestionChanged();

 private:
  void refreshChannels();
  void loadLibraryState();
  void openEditor(ChannelType type, std::optional<Channel> channel, QString stateId);
  void showError(const QString& message);
  void operationStarted();
  void operationEnded();
  // A change of the list was written (every channel in memory with it), or failed for `id`.
  void listStored();
  void saveFailedFor(const std::string& id, bool wasNew);

  QObject* windowModel_ = nullptr;
  ChannelEditorServices services_;
  ObserverToken channelsObservation_;
  QVariantList videoChannels_, musicChannels_, photoChannels_;
  bool hasChannels_ = false;
  bool isLibraryEmpty_ = false;
  bool hasMusicInLibrary_ = false;
  bool libraryStateLoaded_ = false;
  QString editStateId_;
  ChannelEditorModel* editor_ = nullptr;
  bool showingError_ = false;
  QString errorMessage_;
  int pendingOperations_ = 0;
  // The channel the delete question is about: {id, name}, as listed when it was asked.
  struct DeleteCandidate {
    std::string id;
    std::string name;
  };
  std::optional<DeleteCandidate> channelToDelete_;
  // Listed channels whose last save failed: true for one the stored list does not have yet.
  std::map<std::string, bool> unsaved_;
  GuiThreadPoster poster_{this};
  SerialWorker worker_{true};
};

}  // namespace marquelle::ui
