import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Locations screen: the folders the server indexes and serves, sorted by display name; Add
// opens the window's folder chooser. Everything shown comes from the locations manager.
Rectangle {
    id: screen
    property var mainModel: null
    readonly property alias viewModel: locationsModel
    // The window's folder chooser.
    property var folderChooser: null
    color: Theme.windowBackground

    LocationsViewModel { id: locationsModel; mainModel: screen.mainModel }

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
                objectName: "addFolderButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                text: "Add Folder"
                highlighted: true
                icon.source: "image://symbol/plus"
                onClicked: screen.openChooser()
            }
        }

        ScrollView {
            visible: locationsModel.locations.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width - 32
                x: 16
                FormSection {
                    header: SectionHeader { title: "Folders"; symbol: "folder.fill" }
                    Repeater {
                        id: rows
                        objectName: "locationRows"
                        // Rows are made per position and read their location by binding, so a
                        // change of name or symbol keeps an open picker or name field.
                        model: locationsModel.locations.length
                        delegate: LocationRow {
                            required property int index
                            Layout.fillWidth: true
                            location: locationsModel.locations[index]
                            viewModel: screen.viewModel
                        }
                    }
                }
            }
        }
    }
}
