import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Marquelle

// The video channel editor sheet over a VideoChannelEditorModel.
Rectangle {
    id: view
    required property var editor
    // The field that takes the keyboard when the sheet opens.
    readonly property alias firstField: nameField
    // The window's folder chooser.
    property var folderChooser: null
    readonly property alias refreshAlert: refreshAlert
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
                    title: "Media Types"
                    ToggleSwitch { objectName: "includeMovies"; text: "Include Movies"; checked: view.editor.includeMovies; onToggled: view.editor.includeMovies = checked }
                    ToggleSwitch { objectName: "includeShows"; text: "Include TV Shows"; checked: view.editor.includeShows; onToggled: view.editor.includeShows = checked }
                }
                SectionFooter { text: "Select which types of media to include in this channel" }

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
                SectionFooter { text: "Random shuffles media for variety. Alphabetical sorts by title (movies), or show name, season, and episode (TV shows)." }

                FormSection {
                    objectName: "genresSection"
                    title: "Genres"
                    ProgressBar { objectName: "genresLoading"; Layout.fillWidth: true; indeterminate: true; visible: view.editor.isLoading }
                    SectionFooter {
                        objectName: "noGenresText"
                        visible: !view.editor.isLoading && view.editor.availableGenres.length === 0
                        text: "No genres available. Scan your library to populate genres."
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
                SectionFooter { text: "Media must have ANY selected genre." }

                FormSection {
                    objectName: "movieRatingsSection"
                    visible: view.editor.includeMovies
                    title: "Movie Ratings"
                    Repeater {
                        model: view.editor.movieRatingLabels
                        delegate: ToggleSwitch {
                            required property string modelData
                            objectName: "movieRating:" + modelData
                            text: modelData
                            checked: view.editor.selectedMovieRatings.indexOf(modelData) >= 0
                            onToggled: view.editor.setMovieRating(modelData, checked)
                        }
                    }
                }
                SectionFooter { visible: view.editor.includeMovies; text: "Movies must have ANY selected rating. Leave empty to include all movies." }
                AutocompleteSection {
                    objectName: "movieTitlesSection"
                    visible: view.editor.includeMovies
                    editor: view.editor
                    field: "movieTitles"
                    selectedItems: view.editor.selectedMovieTitles
                    availableItems: view.editor.availableMovieTitles
                    placeholder: "Search movies..."
                    headerText: "Movie Titles"
                    footerText: "Only include movies with ANY specified title. Type to search from your library."
                }

                FormSection {
                    objectName: "tvRatingsSection"
                    visible: view.editor.includeShows
                    title: "TV Ratings"
                    Repeater {
                        model: view.editor.tvRatingLabels
                        delegate: ToggleSwitch {
                            required property string modelData
                            objectName: "tvRating:" + modelData
                            text: modelData
                            checked: view.editor.selectedTVRatings.indexOf(modelData) >= 0
                            onToggled: view.editor.setTVRating(modelData, checked)
                        }
                    }
                }
                SectionFooter { visible: view.editor.includeShows; text: "TV shows must have one of the selected ratings. Leave empty to include all shows." }
                AutocompleteSection {
                    objectName: "showTitlesSection"
                    visible: view.editor.includeShows
                    editor: view.editor
                    field: "showTitles"
                    selectedItems: view.editor.selectedShowTitles
                    availableItems: view.editor.availableShowTitles
                    placeholder: "Search TV shows..."
                    headerText: "TV Show Titles"
                    footerText: "Only include episodes from shows with ANY specified title. Type to search from your library."
                }

                AutocompleteSection {
                    objectName: "actorsSection"
                    editor: view.editor
                    field: "actors"
                    selectedItems: view.editor.selectedActors
                    availableItems: view.editor.availableCastMembers
                    placeholder: "Search actors..."
                    headerText: "Actors"
                    footerText: "Media must have ANY specified actor. Type to search from your library's cast members."
                }

                FormSection {
                    objectName: "pathsSection"
                    title: "Explicit Media Paths"
                    SectionFooter { visible: view.editor.mediaPaths.length === 0; text: "No explicit paths selected" }
                    Repeater {
                        model: view.editor.mediaPaths
                        delegate: PathRow {
                            required property string modelData
                            required property int index
                            objectName: "pathRow"
                            path: modelData
                            removeButtonName: "removePath"
                            onRemoveClicked: view.editor.removePath(index)
                        }
                    }
                    Button {
                        id: addPathButton
                        objectName: "addPathButton"
                        text: "Add Path"
                        icon.source: "image://symbol/plus"
                        // Under the button, however it was pressed (the pointer may be anywhere
                        // after a key), with the first choice marked, so Return takes it at once.
                        onClicked: {
                            pathMenu.popup(addPathButton, 0, addPathButton.height)
                            pathMenu.currentIndex = 0
                        }
                        Menu {
                            id: pathMenu
                            objectName: "pathMenu"
                            MenuItem {
                                objectName: "addFolderPathItem"
                                text: "Folder..."
                                onTriggered: view.folderChooser.choose("Choose a folder for this channel",
                                                                       folder => view.editor.addPaths([folder]))
                            }
                            MenuItem { text: "Movie Files..."; onTriggered: filePicker.open() }
                        }
                    }
                }
                SectionFooter { text: "Optionally include specific folders or files"; Layout.bottomMargin: 12 }
            }
        }
    }

    FileDialog {
        id: filePicker
        fileMode: FileDialog.OpenFiles
        nameFilters: ["Movies (*.mp4 *.m4v *.mov *.mkv *.avi *.webm *.ts *.mpg *.mpeg)", "All files (*)"]
        onAccepted: view.editor.addPaths(selectedFiles)
    }

    Alert {
        id: refreshAlert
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
