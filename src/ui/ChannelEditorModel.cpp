#include "ui/ChannelEditorModel.h"

#include "platform/Random.h"
#include "ui/ChannelText.h"

namespace marquelle::ui {

ChannelEditorModel::ChannelEditorModel(ChannelType type, std::optional<Channel> channel,
                                       ChannelEditorServices services, SaveAction onSave, CancelAction onCancel,
                                       QObject* parent)
    : QObject(parent),
      type_(type),
      channel_(std::move(channel)),
      services_(std::move(services)),
      onSave_(std::move(onSave)),
      onCancel_(std::move(onCancel)) {
  if (channel_) name_ = QString::fromStdString(channel_->name);
}

ChannelEditorModel::~ChannelEditorModel() { poster_.detach(); }

QString ChannelEditorModel::kind() const { return QString::fromUtf8(channelTypeText(type_).data()); }

void ChannelEditorModel::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
}

bool ChannelEditorModel::isValid() const { return !trimSpacesAndTabs(name_).isEmpty(); }

void ChannelEditorModel::save() {
  if (!isValid() || closed_) return;
  if (onSave_) onSave_(buildChannel());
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

Channel ChannelEditorModel::baseChannel() const {
  Channel channel;
  channel.id = channel_ ? channel_->id : makeUuidString();
  if (channel_) channel.blacklistIds = channel_->blacklistIds;
  channel.name = name_.toStdString();
  channel.channelType = type_;
  channel.seed = 0;
  channel.epochStart = timestampNow();
  channel.slideInterval = 10.0;
  return channel;
}

}  // namespace marquelle::ui
