import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// One channel of the list: its type's symbol, name, filter summary (and whether its last save
// failed), and Edit and Delete.
RowLayout {
    id: row
    required property var channel
    readonly property alias deleteButton: deleteButton
    signal edit()
    signal remove()
    objectName: "channel-" + channel.id
    spacing: 12
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    SymbolIcon {
        size: 32
        symbol: row.channel.type === "video" ? "tv.circle.fill" : row.channel.type === "music" ? "music.note.tv" : "photo.on.rectangle.angled"
        color: row.channel.type === "video" ? Theme.blue : row.channel.type === "music" ? "#af52de" : Theme.green
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        PlainLabel { objectName: "channelName"; text: row.channel.name; font.pixelSize: Theme.headlineSize; font.weight: Font.DemiBold; Layout.fillWidth: true; elide: Text.ElideRight }
        PlainLabel {
            objectName: "channelSummary"
            Layout.fillWidth: true
            text: row.channel.summary
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        // The manager keeps a channel whose save failed as it was edited, but only until the
        // server quits: the list says so rather than showing it as any other channel.
        PlainLabel {
            objectName: "unsavedNote"
            Layout.fillWidth: true
            visible: text.length > 0
            text: row.channel.unsaved === "new"
                  ? "Not saved: its save failed. Save it again, or it is gone when the server quits."
                  : row.channel.unsaved === "changed"
                  ? "Changes not saved: the save failed. Save again, or the stored version comes back when the server quits."
                  : ""
            font.pixelSize: Theme.captionSize
            color: Theme.warningText
            wrapMode: Text.WordWrap
        }
    }
    RowLayout {
        spacing: 8
        ToolButton {
            objectName: "editButton"
            icon.source: "image://symbol/pencil"
            ToolTip.visible: hovered
            ToolTip.text: "Edit channel"
            onClicked: row.edit()
        }
        ToolButton {
            id: deleteButton
            objectName: "deleteButton"
            icon.source: "image://symbol/trash?color=" + encodeURIComponent(String(Theme.red))
            icon.color: "transparent"
            ToolTip.visible: hovered
            ToolTip.text: "Delete channel"
            onClicked: row.remove()
        }
    }
}
