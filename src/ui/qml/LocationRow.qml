import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// One location: its symbol (a click opens the symbol picker), its display name (a click edits it
// in place; Return keeps the trimmed name, Escape gives up; a name the manager refuses keeps the
// field open with the reason under it) and its folder path, and a remove button, which asks the
// screen (removeRequested) to ask the user first.
Item {
    id: row
    required property var location
    required property var viewModel
    readonly property string path: location.path
    readonly property string displayName: location.displayName
    readonly property alias pickerPopup: pickerPopup
    readonly property alias removeButton: removeButton
    signal removeRequested()
    property bool isEditMode: false
    property string editedName: ""
    // Why the last name typed was refused; empty when it was not.
    property string nameRefusal: ""
    implicitHeight: content.implicitHeight + 8
    objectName: "locationRow-" + displayName

    function startEditing() {
        editedName = displayName
        nameRefusal = ""
        isEditMode = true
        selectTimer.start()
    }
    function commit() {
        const trimmed = nameField.text.trim()
        if (trimmed.length > 0) {
            const refusal = viewModel.setDisplayName(path, trimmed)
            if (refusal.length > 0) {
                nameRefusal = refusal
                nameField.forceActiveFocus()
                return
            }
        }
        nameRefusal = ""
        isEditMode = false
    }
    function cancel() {
        editedName = displayName
        nameRefusal = ""
        isEditMode = false
    }

    Timer {
        id: selectTimer
        interval: 50
        onTriggered: {
            nameField.forceActiveFocus()
            nameField.selectAll()
        }
    }

    HoverHandler { id: hover }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 12
        AbstractButton {
            id: iconButton
            objectName: "iconButton"
            implicitWidth: 28
            implicitHeight: 28
            ToolTip.visible: hovered
            ToolTip.text: "Change icon"
            hoverEnabled: true
            contentItem: SymbolIcon { symbol: row.location.icon; size: 22; color: Theme.blue }
            onClicked: pickerPopup.open()
            Popup {
                id: pickerPopup
                objectName: "pickerPopup"
                // Takes the keyboard while open: Tab stays in the picker, Escape closes it.
                focus: true
                // 360 by 420 below the symbol, moved and cut to stay inside a small window.
                width: 360
                height: Math.min(420, Overlay.overlay ? Overlay.overlay.height - 16 : 420)
                margins: 8
                y: iconButton.height
                padding: 0
                onOpened: picker.begin()
                contentItem: SymbolPicker {
                    id: picker
                    selectedIcon: row.location.icon
                    onIconChosen: (name) => row.viewModel.setIcon(row.path, name)
                    onDone: pickerPopup.close()
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            AbstractButton {
                objectName: "nameButton"
                visible: !row.isEditMode
                Layout.fillWidth: true
                implicitHeight: nameLabel.implicitHeight
                contentItem: PlainLabel {
                    id: nameLabel
                    objectName: "nameLabel"
                    text: row.displayName
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                }
                onClicked: row.startEditing()
            }
            TextField {
                id: nameField
                objectName: "nameField"
                visible: row.isEditMode
                Layout.fillWidth: true
                placeholderText: "Location Name"
                text: row.editedName
                font.pixelSize: Theme.bodySize
                font.weight: Font.Medium
                onAccepted: row.commit()
                onTextEdited: row.nameRefusal = ""
                Keys.onEscapePressed: (event) => {
                    event.accepted = true
                    row.cancel()
                }
            }
            PlainLabel {
                objectName: "nameRefusal"
                visible: row.isEditMode && row.nameRefusal.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: row.nameRefusal
                font.pixelSize: Theme.captionSize
                color: Theme.errorText
            }
            PlainLabel {
                objectName: "pathLabel"
                Layout.fillWidth: true
                text: row.path + (row.location.available ? "" : "  (unavailable)")
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                elide: Text.ElideMiddle
            }
            // What lying inside another location, or holding one, means for its files.
            PlainLabel {
                objectName: "overlapNote"
                visible: text.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: row.location.overlap || ""
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        AbstractButton {
            id: removeButton
            objectName: "removeButton"
            implicitWidth: 24
            implicitHeight: 24
            // Full strength under the pointer or the keyboard (the focus ring is drawn in it).
            opacity: hover.hovered || visualFocus ? 1.0 : 0.6
            ToolTip.visible: hovered
            ToolTip.text: "Remove this location"
            hoverEnabled: true
            contentItem: SymbolIcon { symbol: "trash"; color: hover.hovered || removeButton.visualFocus ? Theme.red : Theme.secondaryText }
            onClicked: row.removeRequested()
        }
    }
}
