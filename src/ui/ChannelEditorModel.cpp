/*
 * Holds the state the channel editors share: the name, the save and refresh flags, and the
 * callbacks that receive the outcome. Validity joins a non-blank name with contentRefusal, which a
 * derived editor can override, and save() checks it before handing over buildChannel(). A refresh
 * goes through lookUp, so the schedule is generated and stored on the worker while the flags
 * change on the GUI thread. Once close() has run, save() returns at once.
 */
#include "ui/ChannelEditorModel.h"

#include "channels/ChannelsManager.h"
#include "channels/ProgrammingScheduler.h"
#include "platform/Random.h"
#include "store/SQLiteDataStore.h"
#include "ui/ChannelText.h"

namespace marquelle::ui {

// newId_ is initialised from the member channel_, not from the moved-from parameter, so channel_
// must stay declared before newId_.
ChannelEditorModel::ChannelEditorModel(ChannelType type, std::optional<Channel> channel,
                                       ChannelEditorServices services, SaveAction onSave, CancelAction onCancel,
                                       QObject* parent)
    : QObject(parent),
      type_(type),
      channel_(std::move(channel)),
      services_(std::move(services)),
      onSave_(std::move(onSave)),
      onCancel_(std::move(onCancel)),
      newId_(channel_ ? channel_->id : makeUuidString()) {
  if (channel_) name_ = QString::fromStdString(channel_->name);
}

// Detaches before any member is destroyed; worker_, declared last, is then the first member to go.
ChannelEditorModel::~ChannelEditorModel() { poster_.detach(); }

QString ChannelEditorModel::kind() const { return QString::fromUtf8(channelTypeText(type_).data()); }

void ChannelEditorModel::setName(const QString& name) {
  if (name == name_) return;
  // The old note is taken before name_ changes, so the signal goes out only when the text differs:
  // "News" to "News " trims to the same name and leaves the note alone.
  const QString note = nameNote();
  name_ = name;
  emit nameChanged();
  emit validityChanged();
  if (nameNote() != note) emit nameNoteChanged();
}

QString ChannelEditorModel::nameNote() const {
  const QString trimmed = trimSpacesAndTabs(name_);
  // The match is exact, so "news" does not clash with "News".
  if (trimmed.isEmpty() || !otherNames_.contains(trimmed)) return {};
  return QStringLiteral("Another channel is already named \u201c") + trimmed +
         QStringLiteral("\u201d. Both will be saved, and clients will list both under this name.");
}

void ChannelEditorModel::setOtherChannelNames(QStringList names) {
  // Trimmed the same way as the edited name, or a listed name with outer blanks would never match
  // in nameNote.
  for (QString& name : names) name = trimSpacesAndTabs(name);
  const QString note = nameNote();
  otherNames_ = std::move(names);
  if (nameNote() != note) emit nameNoteChanged();
}

void ChannelEditorModel::saveFailed() {
  if (!isSaving_) return;
  isSaving_ = false;
  emit savingChanged();
}

bool ChannelEditorModel::isValid() const { return !trimSpacesAndTabs(name_).isEmpty() && contentRefusal().isEmpty(); }

void ChannelEditorModel::save() {
  if (closed_ || isSaving_) return;
  if (!isValid()) {
    if (!saveRefused_) {
      saveRefused_ = true;
      emit saveRefusedChanged();
    }
    return;
  }
  if (!onSave_) return;
  // Set before the callback runs: saveFailed() called from inside onSave_ would otherwise return
  // early, and the flag set afterwards would stay on.
  isSaving_ = true;
  emit savingChanged();
  onSave_(buildChannel());
}

void ChannelEditorModel::cancel() {
  if (onCancel_) onCancel_();
}

QStringList ChannelEditorModel::highlight(const QString& item, const QString& typed) const {
  return highlightParts(item, typed);
}

void ChannelEditorModel::close() {
  closed_ = true;
  worker_.dropPending();
  poster_.detach();
}

void ChannelEditorModel::setShowingRefreshAlert(bool showing) {
  if (showing == showingRefreshAlert_) return;
  showingRefreshAlert_ = showing;
  emit refreshChanged();
}

void ChannelEditorModel::refreshProgramming() {
  if (!channel_ || isRefreshing_) return;
  isRefreshing_ = true;
  emit refreshChanged();
  // The work gets its own copies of the services and the channel because it runs off the GUI
  // thread. Exceptions become message text there, so a failure still reaches the second function,
  // which clears isRefreshing_.
  lookUp(
      [services = services_, channel = *channel_]() -> QString {
        try {
          if (!services.dataStore || !services.channelsManager) {
            throw std::runtime_error("The library database is not available");
          }
          ProgrammingScheduler scheduler(*services.dataStore);
          auto schedule = scheduler.generate24HourSchedule(channel, timestampNow());
          // Counted before the schedule is moved into the store.
          const std::size_t count = schedule.size();
          services.channelsManager->programmingStore()->saveSchedule(channel.id, std::move(schedule));
          return QStringLiteral("Programming schedule refreshed with %1 programs.").arg(count);
        } catch (const std::exception& error) {
          return QStringLiteral("Failed to refresh programming: ") + QString::fromUtf8(error.what());
        }
      },
      [this](QString message) {
        refreshAlertMessage_ = std::move(message);
        showingRefreshAlert_ = true;
        isRefreshing_ = false;
        emit refreshChanged();
      });
}

Channel ChannelEditorModel::baseChannel() const {
  Channel channel;
  channel.id = newId_;
  if (channel_) channel.blacklistIds = channel_->blacklistIds;
  channel.name = name_.toStdString();
  channel.channelType = type_;
  channel.seed = 0;
  channel.epochStart = timestampNow();
  channel.slideInterval = 10.0;
  return channel;
}

}  // namespace marquelle::ui
