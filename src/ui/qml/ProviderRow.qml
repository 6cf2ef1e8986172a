import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One configured provider: its kind, its masked key (or that none is needed), and Edit (for kinds
// with a key) and Delete.
RowLayout {
    id: row
    required property var provider
    signal editRequested()
    signal deleteRequested()
    objectName: "provider-" + provider.id
    Layout.fillWidth: true
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    spacing: 12
    SymbolIcon { Layout.preferredWidth: 28; symbol: row.provider.iconName; size: 24; color: row.provider.iconColor }
    // The texts take the room the buttons leave and are cut short to it: a long name or key must
    // not push the buttons off the card.
    ColumnLayout {
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        spacing: 4
        PlainLabel {
            Layout.fillWidth: true
            text: row.provider.displayName
            elide: Text.ElideRight
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
        }
        PlainLabel {
            objectName: "keyText"
            Layout.fillWidth: true
            text: row.provider.keyText
            elide: Text.ElideMiddle
            font.pixelSize: Theme.captionSize
            font.family: row.provider.requiresApiKey ? Theme.monospaceFamily : Theme.bodyFamily
            color: Theme.secondaryText
        }
    }
    RowLayout {
        spacing: 8
        ToolButton {
            objectName: "editButton"
            visible: row.provider.requiresApiKey
            icon.source: "image://symbol/pencil"
            Accessible.name: "Edit"
            ToolTip.visible: hovered
            ToolTip.text: "Edit provider"
            onClicked: row.editRequested()
        }
        ToolButton {
            objectName: "deleteButton"
            icon.source: "image://symbol/trash?color=" + encodeURIComponent(String(Theme.red))
            icon.color: "transparent"
            Accessible.name: "Delete"
            ToolTip.visible: hovered
            ToolTip.text: "Delete provider"
            onClicked: row.deleteRequested()
        }
    }
}
