import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Locations screen: the folders the server indexes and serves, sorted by display name; Add
// opens the window's folder chooser. Everything shown comes from the locations manager. Removing a
// location asks first, saying what it does to the library.
Rectangle {
    id: screen
    property var mainModel: null
    readonly property alias viewModel: locationsModel
    // The window's folder chooser.
    property var folderChooser: null
    color: Theme.windowBackground

    LocationsViewModel { id: locationsModel; mainModel: screen.mainModel }

    readonly property alias removeAlert: removeAlert
    // Asks before removing the location of `row`. Once it is removed the keyboard goes where the
    // row was: to the next row's remove button (the one before when it was the last), or to Add
    // Folder when none is left; with its ring when the keyboard asked.
    function askToRemove(row, index) {
        afterRemoval.removedPath = ""
        afterRemoval.index = index
        afterRemoval.reason = row.removeButton.activeFocus ? row.removeButton.focusReason : Qt.MouseFocusReason
        removeAlert.location = row.location
        removeAlert.refusal = ""
        removeAlert.open()
    }
    QtObject {
        id: afterRemoval
        // The location whose removal was confirmed, until the keyboard has been placed after it.
        property string removedPath: ""
        property int index: -1
        property int reason: Qt.OtherFocusReason
    }
    // Once the question has closed and the rows show the list without the location (the manager's
    // news comes a moment after the removal).
    function placeKeyboardAfterRemoval() {
        if (afterRemoval.removedPath === "" || removeAlert.visible
                || locationsModel.locations.some(location => location.path === afterRemoval.removedPath))
            return
        const at = Math.min(afterRemoval.index, locationsModel.locations.length - 1)
        const row = at >= 0 ? rows.itemAt(at) : null
        const target = row ? row.removeButton : addFolderButton
        afterRemoval.removedPath = ""
        if (target.visible && target.enabled)
            target.forceActiveFocus(afterRemoval.reason)
    }
    Connections {
        target: locationsModel
        function onLocationsChanged() { Qt.callLater(screen.placeKeyboardAfterRemoval) }
    }

    function openChooser() { folderChooser.choose("Add a media folder location", folder => screen.folderChosen(folder)) }
    // The chooser's answer (tests hand one in directly).
    function folderChosen(url) { locationsModel.addLocation(url) }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ScreenTitle {
            text: "Locations"
            Button {
                objectName: "addButton"
                text: "Add"
                icon.source: "image://symbol/plus"
                ToolTip.visible: hovered
                ToolTip.text: "Add a media folder location"
                hoverEnabled: true
                onClicked: screen.openChooser()
            }
        }

        ColumnLayout {
            objectName: "emptyState"
            visible: locationsModel.locations.length === 0
            Layout.alignment: Qt.AlignCenter
            Layout.fillHeight: true
            spacing: 16
            SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "folder.badge.plus"; size: 48; color: Theme.secondaryText }
            PlainLabel {
                Layout.alignment: Qt.AlignHCenter
                text: "No Locations Configured"
                font.pixelSize: Theme.title2Size
                font.weight: Font.Medium
            }
            PlainLabel {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 300
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                text: "Add media folders to serve content from those directories."
            }
            Button {
                id: addFolderButton
                objectName: "addFolderButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                text: "Add Folder"
                highlighted: true
                icon.source: "image://symbol/plus"
                onClicked: screen.openChooser()
            }
        }

        // The page every screen has: its scroll bar shows while it scrolls, and what scrolls is cut
        // under the title instead of sliding over it.
        PageScrollView {
            id: page
            objectName: "locationsPage"
            visible: locationsModel.locations.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                width: Math.min(page.availableWidth - 32, Theme.formMaxWidth)
                x: 16
                FormSection {
                    Layout.bottomMargin: 16
                    header: SectionHeader { title: "Folders"; symbol: "folder.fill" }
                    Repeater {
                        id: rows
                        objectName: "locationRows"
                        // Rows are made per position and read their location by binding, so a
                        // change of name or symbol keeps an open picker or name field.
                        model: locationsModel.locations.length
                        delegate: LocationRow {
                            id: locationRow
                            required property int index
                            Layout.fillWidth: true
                            location: locationsModel.locations[index]
                            viewModel: screen.viewModel
                            onRemoveRequested: screen.askToRemove(locationRow, index)
                        }
                    }
                }
            }
        }
    }

    Alert {
        id: removeAlert
        objectName: "removeAlert"
        // The location asked about ({path, displayName}), and why the removal was refused, if it was.
        property var location: ({ path: "", displayName: "" })
        property string refusal: ""
        preferredWidth: 400
        padding: 16
        title: "Remove Location"
        onClosed: Qt.callLater(screen.placeKeyboardAfterRemoval)
        // Cancel: Return keeps the location.
        defaultButton: cancelRemoveButton
        contentItem: Column {
            spacing: 8
            PlainLabel {
                objectName: "removeMessage"
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Marquelle Server stops serving \u201c" + removeAlert.location.displayName
                      + "\u201d (" + removeAlert.location.path + ") and forgets its name and symbol. "
                      + "Its files stay in the library until you delete them in Library Cleanup, which "
                      + "lists them as files from deleted locations. Nothing is deleted from the disk."
            }
            PlainLabel {
                objectName: "removeRefusal"
                visible: removeAlert.refusal.length > 0
                width: parent.width
                wrapMode: Text.WordWrap
                text: removeAlert.refusal
                color: Theme.errorText
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmRemoveButton"
                text: "Remove"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    const refusal = locationsModel.removeAskedLocation(removeAlert.location.path)
                    if (refusal.length > 0) {
                        removeAlert.refusal = refusal
                        return
                    }
                    afterRemoval.removedPath = removeAlert.location.path
                    removeAlert.close()
                }
            }
            Button { id: cancelRemoveButton; objectName: "cancelRemoveButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }
}
