import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The photo channel editor sheet over a PhotoChannelEditorModel.
Rectangle {
    id: view
    required property var editor
    // The field that takes the keyboard when the sheet opens.
    readonly property alias firstField: nameField
    // The window's folder chooser.
    property var folderChooser: null
    color: Theme.windowBackground
    implicitWidth: 520
    implicitHeight: 520

    Component.onCompleted: view.editor.loadSelectedAlbums()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        EditorToolbar { editor: view.editor }
        // Why Save is off, under the bar that holds it: what the channel still needs, said as a
        // refusal only once a save was tried.
        PlainLabel {
            objectName: "saveRefusal"
            visible: text.length > 0
            text: view.editor.refusal
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.captionSize
            color: view.editor.saveRefused ? Theme.warningText : Theme.secondaryText
        }
        PageScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                width: parent.width - 24
                x: 12
                spacing: 12

                FormSection {
                    title: "Channel Name"
                    TextField {
                        id: nameField
                        objectName: "nameField"
                        Layout.fillWidth: true
                        placeholderText: "Enter channel name"
                        text: view.editor.name
                        onTextEdited: view.editor.name = text
                        // Return saves, as the sheet's default button would.
                        onAccepted: view.editor.save()
                    }
                }
                SectionFooter {
                    objectName: "nameNote"
                    visible: text.length > 0
                    text: view.editor.nameNote
                    color: Theme.warningText
                }

                FormSection {
                    title: "Slide Interval"
                    RowLayout {
                        PlainLabel { objectName: "intervalLabel"; text: view.editor.slideInterval + " seconds per slide"; Layout.fillWidth: true }
                        SpinBox {
                            objectName: "intervalStepper"
                            from: 5
                            to: 60
                            stepSize: 1
                            value: view.editor.slideInterval
                            onValueModified: view.editor.slideInterval = value
                        }
                    }
                }
                SectionFooter { text: "How long each photo is displayed before advancing to the next. Minimum 5 seconds, maximum 60 seconds." }

                FormSection {
                    objectName: "albumsSection"
                    title: "Photo Albums"
                    ColumnLayout {
                        objectName: "albumAccessNotice"
                        visible: !view.editor.albumAccessGranted
                        Layout.fillWidth: true
                        spacing: 8
                        RowLayout {
                            SymbolIcon { objectName: "albumAccessSymbol"; symbol: "exclamationmark.triangle"; size: 14; color: Theme.orange }
                            PlainLabel { text: "Photos Access Required"; color: Theme.warningText }
                        }
                        PlainLabel {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Turn on Photos in the Library screen and make sure the photo folder can be read to select its albums."
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    Flow {
                        objectName: "albumChips"
                        Layout.fillWidth: true
                        spacing: 6
                        visible: view.editor.albumAccessGranted && view.editor.selectedAlbums.length > 0
                        Repeater {
                            model: view.editor.selectedAlbums.length
                            delegate: FilterPill {
                                required property int index
                                readonly property var entry: view.editor.selectedAlbums[index] || ({})
                                objectName: "albumChip"
                                text: entry.title || ""
                                onRemoveClicked: view.editor.removeAlbum(entry.localIdentifier)
                            }
                        }
                    }
                    ColumnLayout {
                        objectName: "albumSearch"
                        Layout.fillWidth: true
                        spacing: 0
                        visible: view.editor.albumAccessGranted
                        TextField {
                            id: albumSearchField
                            objectName: "albumSearchField"
                            Keys.onDownPressed: event => albumBox.enterFrom(event)
                            Layout.fillWidth: true
                            placeholderText: "Search albums..."
                            text: view.editor.albumSearchText
                            onTextEdited: view.editor.albumSearchText = text
                        }
                        SuggestionBox {
                            id: albumBox
                            objectName: "albumResults"
                            Layout.fillWidth: true
                            visible: view.editor.albumResults.length > 0
                            searchField: albumSearchField
                            model: view.editor.albumResults.length
                            onChosen: index => {
                                const album = view.editor.albumResults[index]
                                if (album)
                                    view.editor.addAlbum(album)
                            }
                            delegate: SuggestionRow {
                                id: albumRow
                                readonly property var entry: view.editor.albumResults[index] || ({})
                                objectName: "albumResult"
                                contentItem: Column {
                                    spacing: 1
                                    PlainLabel { text: albumRow.entry.title || "" }
                                    PlainLabel {
                                        text: albumRow.entry.count + " photo(s)"
                                        font.pixelSize: Theme.captionSize
                                        color: Theme.secondaryText
                                    }
                                }
                            }
                        }
                    }
                }
                SectionFooter { text: "Search and select albums of the photo folder to include in this channel." }

                FormSection {
                    objectName: "foldersSection"
                    title: "Filesystem Folders"
                    SectionFooter { visible: view.editor.mediaPaths.length === 0; text: "No folders selected" }
                    Repeater {
                        model: view.editor.mediaPaths
                        delegate: PathRow {
                            required property string modelData
                            required property int index
                            objectName: "folderRow"
                            path: modelData
                            removeButtonName: "removeFolder"
                            onRemoveClicked: view.editor.removeFolder(index)
                        }
                    }
                    Button {
                        objectName: "addFolderButton"
                        text: "Add Folder"
                        icon.source: "image://symbol/plus"
                        onClicked: view.folderChooser.choose("Choose a folder of photos",
                                                             folder => view.editor.addFolders([folder]))
                    }
                }
                SectionFooter { text: "Optionally include specific folders containing photos. Folders are scanned recursively."; Layout.bottomMargin: 12 }
            }
        }
    }
}
