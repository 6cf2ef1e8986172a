/*
 * Keeps the channel rows, the editor sheet and the delete question in step with the channels
 * manager and the data store. Setting the services registers the list observer, fills the rows and
 * starts the library check; later changes come back through the poster to refreshChannels. Saves
 * and deletes run on worker_ with their own copies of the manager and the channel or id, and post
 * their outcome to the GUI thread, where unsaved_, editor_ and the operation count change. Jobs
 * only hand `this` on to posted work and never read the model themselves, so its members need no
 * lock.
 */
#include "ui/ChannelsScreenModel.h"

#include <algorithm>

#include <QPointer>

#include "channels/ChannelsManager.h"
#include "composition/ServerComposition.h"
#include "store/SQLiteDataStore.h"
#include "ui/ChannelText.h"
#include "ui/MainWindowModel.h"
#include "ui/MusicChannelEditorModel.h"
#include "ui/PhotoChannelEditorModel.h"
#include "ui/VideoChannelEditorModel.h"

namespace marquelle::ui {

namespace {

// `unsaved`: "" when stored as listed, "new" or "changed" when its last save failed.
QVariantMap rowFor(const Channel& channel, const QString& unsaved) {
  // refreshChannels compares whole rows to decide whether to notify, so a field added here also
  // takes part in that comparison.
  return {{QStringLiteral("id"), QString::fromStdString(channel.id)},
          {QStringLiteral("name"), QString::fromStdString(channel.name)},
          {QStringLiteral("type"), QString::fromUtf8(channelTypeText(channel.channelType).data())},
          {QStringLiteral("summary"), filterSummary(channel)},
          {QStringLiteral("unsaved"), unsaved}};
}

}  // namespace

ChannelsScreenModel::ChannelsScreenModel(QObject* parent) : QObject(parent) {}

ChannelsScreenModel::~ChannelsScreenModel() {
  // Detaching comes first, so results of jobs still running find no target. The open editor is
  // closed here while the model's members still exist.
  poster_.detach();
  if (editor_) editor_->close();
}

void ChannelsScreenModel::setWindowModel(QObject* model) {
  if (model == windowModel_) return;
  windowModel_ = model;
  emit windowModelChanged();
  // For null or another kind of object the cast fails, and the services stay as they were.
  if (auto* window = qobject_cast<MainWindowModel*>(model)) {
    setServices({window->composition().dataStore(), window->composition().channelsManager(),
                 window->composition().photosManager()});
  }
}

void ChannelsScreenModel::setServices(ChannelEditorServices services) {
  services_ = std::move(services);
  // The old observer goes before a new one is registered. Registering comes before the first read
  // below, so a change that falls between the two still leads to a refresh.
  channelsObservation_.reset();
  if (services_.channelsManager) {
    channelsObservation_ = services_.channelsManager->observeChannels(
        [this, poster = poster_] { poster.post([this] { refreshChannels(); }); });
  }
  refreshChannels();
  loadLibraryState();
}

void ChannelsScreenModel::refreshChannels() {
  std::vector<Channel> channels;
  if (services_.channelsManager) channels = services_.channelsManager->channels();
  // Stable, so channels whose names compare equal, such as "News" and "news", keep the manager's
  // order.
  std::stable_sort(channels.begin(), channels.end(), [](const Channel& left, const Channel& right) {
    return naturalLess(QString::fromStdString(left.name), QString::fromStdString(right.name));
  });
  QVariantList video, music, photo;
  for (const Channel& channel : channels) {
    QVariantList& list = channel.channelType == ChannelType::video   ? video
                         : channel.channelType == ChannelType::music ? music
                                                                     : photo;
    // unsaved_ is laid over the manager's list: no entry gives an empty mark, true gives "new" and
    // false gives "changed".
    const auto failed = unsaved_.find(channel.id);
    list << rowFor(channel, failed == unsaved_.end() ? QString()
                            : failed->second     ? QStringLiteral("new")
                                                 : QStringLiteral("changed"));
  }
  const bool any = !channels.empty();
  if (video == videoChannels_ && music == musicChannels_ && photo == photoChannels_ && any == hasChannels_) return;
  videoChannels_ = std::move(video);
  musicChannels_ = std::move(music);
  photoChannels_ = std::move(photo);
  hasChannels_ = any;
  emit channelsChanged();
}

void ChannelsScreenModel::loadLibraryState() {
  // A null store is thrown into the same catch as a failed query. The catch resets both flags
  // because the first query may have succeeded before the second failed; the state still counts as
  // loaded afterwards.
  worker_.post([store = services_.dataStore, poster = poster_, this] {
    bool empty = false;
    bool music = false;
    try {
      if (!store) throw std::runtime_error("no library");
      empty = store->read().isEmpty();
      music = store->read().getLibraryStats().songCount > 0;
    } catch (const std::exception&) {
      empty = false;
      music = false;
    }
    poster.post([this, empty, music] {
      isLibraryEmpty_ = empty;
      hasMusicInLibrary_ = music;
      libraryStateLoaded_ = true;
      emit libraryStateChanged();
    });
  });
}

// A text that names no channel type opens nothing. For "video" the state id becomes
// "create-video".
void ChannelsScreenModel::createChannel(const QString& type) {
  const auto channelType = channelTypeFromText(type.toStdString());
  if (!channelType) return;
  openEditor(*channelType, std::nullopt, QStringLiteral("create-") + type);
}

void ChannelsScreenModel::editChannel(const QString& id) {
  if (!services_.channelsManager) return;
  const auto channel = services_.channelsManager->channel(id.toStdString());
  if (!channel) return;
  openEditor(channel->channelType, channel, QStringLiteral("edit-") + QString::fromStdString(channel->id));
}

void ChannelsScreenModel::openEditor(ChannelType type, std::optional<Channel> channel, QString stateId) {
  // Only one sheet is open at a time. Replacing one emits editorChanged twice, the first time with
  // no editor.
  closeEditor();
  const QString editedId = channel ? QString::fromStdString(channel->id) : QString();
  auto onSave = [this](Channel finished) { handleSave(finished); };
  auto onCancel = [this] { closeEditor(); };
  switch (type) {
    case ChannelType::video: {
      auto* editor = new VideoChannelEditorModel(std::move(channel), services_, onSave, onCancel, this);
      editor->startFirstLoad();
      editor_ = editor;
      break;
    }
    case ChannelType::music: {
      auto* editor = new MusicChannelEditorModel(std::move(channel), services_, onSave, onCancel, this);
      editor->startFirstLoad();
      editor_ = editor;
      break;
    }
    case ChannelType::photo:
      editor_ = new PhotoChannelEditorModel(std::move(channel), services_, onSave, onCancel, this);
      break;
  }
  QStringList otherNames;
  // The edited channel is left out by id and not by name, so another channel that shares its name
  // still contributes that name.
  for (const QVariantList* list : {&videoChannels_, &musicChannels_, &photoChannels_}) {
    for (const QVariant& row : *list) {
      const QVariantMap fields = row.toMap();
      if (fields.value(QStringLiteral("id")).toString() != editedId)
        otherNames << fields.value(QStringLiteral("name")).toString();
    }
  }
  editor_->setOtherChannelNames(std::move(otherNames));
  editStateId_ = std::move(stateId);
  emit editorChanged();
}

void ChannelsScreenModel::closeEditor() {
  if (!editor_) return;
  editor_->close();
  // Deletion is deferred because the editor's own cancel callback leads here, so its code may
  // still be on the call stack.
  editor_->deleteLater();
  editor_ = nullptr;
  editStateId_.clear();
  emit editorChanged();
}

void ChannelsScreenModel::handleSave(const Channel& channel) {
  // Without a manager no operation is counted and no alert is shown; the sheet just learns that
  // the save failed.
  if (!services_.channelsManager) {
    if (editor_) editor_->saveFailed();
    return;
  }
  // The sheet that saved: only it closes on success (a sheet opened since for another new
  // channel of the same kind stays), and only it takes Save again on failure.
  QPointer<ChannelEditorModel> sheet(editor_);
  operationStarted();
  worker_.post([manager = services_.channelsManager, channel, poster = poster_, this, sheet] {
    std::optional<QString> failure;
    // A channel the stored list does not hold yet; one whose earlier save failed stays new.
    bool wasNew = false;
    try {
      // The manager decides between update and create, not the rows on screen. After a failed
      // create it holds the channel in memory, so a retry takes the update branch with wasNew
      // false; saveFailedFor makes up for that.
      if (manager->channel(channel.id)) {
        manager->updateChannel(channel);
      } else {
        wasNew = true;
        manager->createChannel(channel);
      }
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    poster.post([this, failure, sheet, id = channel.id, wasNew] {
      operationEnded();
      // The null test matters: once the sheet is deleted and no other is open, both pointers are
      // null and would compare equal, and editor_ would be dereferenced below.
      const bool stillOpen = sheet && sheet == editor_;
      if (failure) {
        saveFailedFor(id, wasNew);
        if (stillOpen) editor_->saveFailed();
        showError(*failure);
      } else {
        listStored();
        if (stillOpen) closeEditor();
      }
    });
  });
}

QString ChannelsScreenModel::deleteMessage() const {
  if (!channelToDelete_) return {};
  return QStringLiteral("Are you sure you want to delete the channel \u201c") +
         QString::fromStdString(channelToDelete_->name) +
         QStringLiteral("\u201d? Clients can no longer tune in to it, and this cannot be undone.");
}

void ChannelsScreenModel::requestDelete(const QString& id) {
  if (!services_.channelsManager) return;
  const auto channel = services_.channelsManager->channel(id.toStdString());
  if (!channel) return;
  channelToDelete_ = DeleteCandidate{channel->id, channel->name};
  emit deleteQuestionChanged();
}

void ChannelsScreenModel::confirmDelete() {
  if (!channelToDelete_) return;
  // The id is copied first because cancelDelete destroys the candidate it comes from.
  const QString id = QString::fromStdString(channelToDelete_->id);
  cancelDelete();
  deleteChannel(id);
}

void ChannelsScreenModel::cancelDelete() {
  if (!channelToDelete_) return;
  channelToDelete_.reset();
  emit deleteQuestionChanged();
}

// A failed delete shows its error and leaves the marks in unsaved_ alone; a successful one clears
// them through listStored.
void ChannelsScreenModel::deleteChannel(const QString& id) {
  if (!services_.channelsManager) return;
  operationStarted();
  worker_.post([manager = services_.channelsManager, id = id.toStdString(), poster = poster_, this] {
    std::optional<QString> failure;
    try {
      manager->deleteChannel(id);
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    poster.post([this, failure] {
      operationEnded();
      if (failure) {
        showError(*failure);
      } else {
        listStored();
      }
    });
  });
}

// One successful write stores the whole list, so all marks go, not just that of the channel
// concerned: with two channels marked, deleting a third clears both.
void ChannelsScreenModel::listStored() {
  if (unsaved_.empty()) return;
  unsaved_.clear();
  refreshChannels();
}

void ChannelsScreenModel::saveFailedFor(const std::string& id, bool wasNew) {
  // try_emplace leaves an existing entry untouched. A failed create stores true; its failed retry
  // arrives with false, and true || false keeps the row at "new".
  const auto [entry, added] = unsaved_.try_emplace(id, wasNew);
  // A channel never stored stays new through every failed retry.
  if (!added) entry->second = entry->second || wasNew;
  refreshChannels();
}

// Emits even while an alert is showing, so a second failure replaces the message.
void ChannelsScreenModel::showError(const QString& message) {
  errorMessage_ = message.isEmpty() ? QStringLiteral("An unknown error occurred") : message;
  showingError_ = true;
  emit errorChanged();
}

void ChannelsScreenModel::setShowingError(bool showing) {
  if (showing == showingError_) return;
  showingError_ = showing;
  emit errorChanged();
}

// Raised once for each save or delete handed to the worker and lowered when its result arrives, so
// two saves and a delete in the queue count as 3.
void ChannelsScreenModel::operationStarted() {
  ++pendingOperations_;
  emit pendingOperationsChanged();
}

void ChannelsScreenModel::operationEnded() {
  --pendingOperations_;
  emit pendingOperationsChanged();
}

}  // namespace marquelle::ui
