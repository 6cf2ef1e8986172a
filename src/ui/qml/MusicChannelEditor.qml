import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The music channel editor sheet over a MusicChannelEditorModel.
Rectangle {
    id: view
    required property var editor
    // The field that takes the keyboard when the sheet opens.
    readonly property alias firstField: nameField
    color: Theme.windowBackground
    implicitWidth: 520
    implicitHeight: 640

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        EditorToolbar {
            editor: view.editor
            BusyIndicator { objectName: "refreshIndicator"; visible: view.editor.isEditing && view.editor.isRefreshing; running: visible; implicitWidth: 24; implicitHeight: 24 }
            Button {
                objectName: "refreshButton"
                visible: view.editor.isEditing && !view.editor.isRefreshing
                text: "Refresh"
                ToolTip.visible: hovered
                ToolTip.text: "Regenerate programming schedule for this channel"
                onClicked: view.editor.refreshProgramming()
            }
        }
        PageScrollView {
            objectName: "editorScroll"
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
                    }
                }
                SectionFooter {
                    objectName: "nameNote"
                    visible: text.length > 0
                    text: view.editor.nameNote
                    color: Theme.warningText
                }

                FormSection {
                    title: "Programming Order"
                    RowLayout {
                        PlainLabel { text: "Sort Order"; Layout.fillWidth: true }
                        SegmentedControl {
                            objectName: "sortOrder"
                            options: ["Random", "Alphabetical"]
                            currentIndex: view.editor.sortOrder
                            onActivated: (index) => view.editor.sortOrder = index
                        }
                    }
                }
                SectionFooter { text: "Random shuffles songs for variety. Alphabetical sorts by artist, then album, then track." }

                FormSection {
                    title: "Genres"
                    ProgressBar { Layout.fillWidth: true; indeterminate: true; visible: view.editor.isLoading }
                    SectionFooter {
                        objectName: "noGenresText"
                        visible: !view.editor.isLoading && view.editor.availableGenres.length === 0
                        text: "No music genres available. Scan your library to populate genres."
                    }
                    Repeater {
                        model: view.editor.isLoading ? [] : view.editor.availableGenres
                        delegate: ToggleSwitch {
                            required property string modelData
                            objectName: "genre:" + modelData
                            text: modelData
                            checked: view.editor.selectedGenres.indexOf(modelData) >= 0
                            onToggled: view.editor.setGenre(modelData, checked)
                        }
                    }
                }
                SectionFooter { text: "Songs must have ANY selected genre. Genres filter the artist/song selection below." }

                IdChipSection {
                    id: artists
                    objectName: "artistsSection"
                    headerText: "Artists"
                    footerText: "Songs by ANY selected artist will be included, filtered by genre if genres are selected."
                    placeholder: "Search artists..."
                    chips: view.editor.artistChips
                    suggestionRows: { view.editor.artistChips; return view.editor.artistSuggestions(searchField.text) }
                    onPicked: (recordId) => { view.editor.addArtist(recordId); searchField.text = "" }
                    onRemoved: (recordId) => view.editor.removeArtist(recordId)
                }
                IdChipSection {
                    id: albums
                    objectName: "albumsSection"
                    headerText: "Albums"
                    footerText: "All songs from selected albums will be included regardless of genre/artist filters."
                    placeholder: "Search albums..."
                    chips: view.editor.albumChips
                    suggestionRows: { view.editor.albumChips; return view.editor.albumSuggestions(searchField.text) }
                    onPicked: (recordId) => { view.editor.addAlbum(recordId); searchField.text = "" }
                    onRemoved: (recordId) => view.editor.removeAlbum(recordId)
                }
                IdChipSection {
                    id: songs
                    objectName: "songsSection"
                    headerText: "Songs"
                    footerText: "Specific songs are always included regardless of genre/artist filters."
                    placeholder: "Search songs..."
                    chips: view.editor.songChips
                    suggestionRows: view.editor.songRows
                    Layout.bottomMargin: 12
                    onPicked: (recordId) => view.editor.addSong(recordId)
                    onRemoved: (recordId) => view.editor.removeSong(recordId)
                    Connections {
                        target: songs.searchField
                        function onTextChanged() { view.editor.songSearchText = songs.searchField.text }
                    }
                    Connections {
                        target: view.editor
                        function onSongSearchChanged() {
                            if (songs.searchField.text !== view.editor.songSearchText)
                                songs.searchField.text = view.editor.songSearchText
                        }
                    }
                }
            }
        }
    }

    Alert {
        objectName: "refreshAlert"
        title: "Programming Refreshed"
        preferredWidth: 340
        padding: 16
        visible: view.editor.showingRefreshAlert
        onClosed: view.editor.showingRefreshAlert = false
        standardButtons: Dialog.Ok
        PlainLabel { objectName: "refreshMessage"; width: parent.width; wrapMode: Text.WordWrap; text: view.editor.refreshAlertMessage }
    }
}
