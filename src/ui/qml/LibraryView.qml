import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Library screen: the overview counts, the scan, the clean-up and the validation cards (each
// with its own alerts), the excluded folders and the photo library switch. Without a location or a
// metadata provider a notice takes the whole page. Refusals of the services are shown in the
// "Error" alert.
Rectangle {
    id: screen
    property var mainModel: null
    readonly property alias viewModel: library
    // The window's folder chooser.
    property var folderChooser: null
    readonly property alias validationResultsSheet: validationCard.resultsSheet
    readonly property alias deleteEntriesQuestion: cleanupCard.deleteEntriesQuestion
    property string errorMessage: ""
    property alias cleanupCompletionMessage: cleanupCard.completionMessage
    property alias showingValidationResults: validationCard.showingValidationResults
    property alias showingClearHistoryConfirmation: validationCard.showingClearHistoryConfirmation
    // The excluded-folders row under the pointer, -1 for none. It outlives the rows: after a removal
    // the row that moves into the hovered position shows its remove button.
    property int hoveredExclusionIndex: -1
    color: Theme.windowBackground

    LibraryViewModel {
        id: library
        mainModel: screen.mainModel
        onErrorRaised: (message) => screen.showError(message)
    }

    Component.onCompleted: library.loadLibraryStats()

    function showError(message) {
        errorMessage = message
        errorAlert.open()
    }
    // The chooser's answer (tests hand one in directly).
    function exclusionChosen(url) { library.addExclusion(url) }

    Alert {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        modal: true
        focus: true
        anchors.centerIn: parent
        width: 400
        padding: 16
        standardButtons: Dialog.Ok
        contentItem: PlainLabel {
            objectName: "errorText"
            text: screen.errorMessage.length > 0 ? screen.errorMessage : "An unknown error occurred"
            wrapMode: Text.Wrap
        }
    }

    ScreenTitle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: "Library"
    }

    // The notices that take the place of the page.
    ColumnLayout {
        objectName: "prerequisiteNotice"
        visible: !library.hasLocations || !library.hasProviders
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: titleBar.height / 2
        spacing: 16
        SymbolIcon {
            Layout.alignment: Qt.AlignHCenter
            symbol: library.hasLocations ? "server.rack" : "folder"
            size: 48
            color: Theme.secondaryText
        }
        PlainLabel {
            objectName: "noticeTitle"
            Layout.alignment: Qt.AlignHCenter
            text: library.hasLocations ? "No Metadata Providers Configured" : "No Media Locations Configured"
            font.pixelSize: Theme.title2Size
            font.weight: Font.Medium
        }
        PlainLabel {
            objectName: "noticeText"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: library.hasLocations
                  ? "Library scanning starts once a metadata provider is added in the Providers tab: TMDB or OMDB for the details and artwork of films and shows, or LRCLib for song lyrics (no key needed). Music itself needs no provider: it is described by the files' own tags, folders and names."
                  : "Add folders containing your movies, shows, and music in the Locations tab so the library scanner knows where to find your media."
        }
        // The way to what is missing.
        Button {
            objectName: "openProvidersButton"
            Layout.alignment: Qt.AlignHCenter
            visible: library.hasLocations && screen.mainModel !== null
            text: "Open Providers"
            highlighted: true
            onClicked: screen.mainModel.selectedTab = "providers"
        }
    }

    PageScrollView {
        id: page
        objectName: "libraryPage"
        visible: library.hasLocations && library.hasProviders
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        ColumnLayout {
            width: page.availableWidth - 40
            x: 20
            spacing: 24
            Item { implicitHeight: 0 }

            LibrarySection {
                objectName: "overviewSection"
                visible: library.stats !== undefined && library.stats !== null
                title: "Library Overview"
                RowLayout {
                    Layout.fillWidth: true
                    Repeater {
                        model: [
                            { label: "Movies", symbol: "film", key: "movieCount" },
                            { label: "Shows", symbol: "tv", key: "showCount" },
                            { label: "Episodes", symbol: "play.rectangle", key: "episodeCount" },
                            { label: "Artists", symbol: "music.mic", key: "artistCount" },
                            { label: "Albums", symbol: "square.stack", key: "albumCount" },
                            { label: "Songs", symbol: "music.note", key: "songCount" }
                        ]
                        delegate: Item {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: Math.max(tile.implicitHeight, 40)
                            Rectangle { visible: index > 0; width: 1; height: 40; color: Theme.separator; anchors.verticalCenter: parent.verticalCenter }
                            ColumnLayout {
                                id: tile
                                objectName: "tile-" + modelData.label
                                anchors.centerIn: parent
                                spacing: 6
                                SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: modelData.symbol; size: 18; color: Theme.secondaryText }
                                PlainLabel {
                                    objectName: "count"
                                    Layout.alignment: Qt.AlignHCenter
                                    text: library.stats ? String(library.stats[modelData.key]) : ""
                                    font.pixelSize: Theme.title2Size
                                    font.weight: Font.DemiBold
                                }
                                PlainLabel {
                                    Layout.alignment: Qt.AlignHCenter
                                    text: modelData.label
                                    font.pixelSize: Theme.captionSize
                                    color: Theme.secondaryText
                                }
                            }
                        }
                    }
                }
            }

            LibraryScanCard { viewModel: library }

            LibraryCleanupCard { id: cleanupCard; viewModel: library }

            LibraryValidationCard { id: validationCard; viewModel: library }

            LibrarySection {
                objectName: "exclusionsSection"
                title: "Excluded Directories"
                // Rows made anew under a still pointer have not seen it enter; leaving the section
                // ends the hover for them too.
                HoverHandler {
                    onHoveredChanged: if (!hovered) screen.hoveredExclusionIndex = -1
                }
                RowLayout {
                    visible: library.excludedDirectories.length === 0
                    Layout.fillWidth: true
                    spacing: 12
                    SymbolIcon { symbol: "folder.badge.minus"; size: 20; color: Theme.secondaryText }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel { objectName: "noExclusions"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: "No directories excluded from scanning"; font.weight: Font.Medium }
                        PlainLabel {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Add directories to exclude them from library scanning while keeping them browsable"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                }
                Repeater {
                    objectName: "exclusionRows"
                    model: library.excludedDirectories
                    delegate: Item {
                        id: exclusionRow
                        required property string modelData
                        required property int index
                        objectName: "exclusion-" + index
                        Layout.fillWidth: true
                        implicitHeight: 28
                        HoverHandler {
                            onHoveredChanged: {
                                if (hovered)
                                    screen.hoveredExclusionIndex = exclusionRow.index
                                else if (screen.hoveredExclusionIndex === exclusionRow.index && !exclusionRow.leaving)
                                    screen.hoveredExclusionIndex = -1
                            }
                        }
                        // Set while the list rebuilds its rows: a row that goes does not end the hover.
                        property bool leaving: false
                        Component.onDestruction: leaving = true
                        RowLayout {
                            anchors.fill: parent
                            spacing: 12
                            SymbolIcon { symbol: "folder.badge.minus"; size: 18; color: Theme.secondaryText }
                            PlainLabel {
                                objectName: "exclusionPath"
                                Layout.fillWidth: true
                                text: exclusionRow.modelData
                                elide: Text.ElideMiddle
                            }
                            AbstractButton {
                                objectName: "removeExclusionButton"
                                visible: screen.hoveredExclusionIndex === exclusionRow.index
                                implicitWidth: 22
                                implicitHeight: 22
                                contentItem: SymbolIcon { symbol: "trash"; color: Theme.red }
                                onClicked: library.removeExclusion(exclusionRow.index)
                            }
                        }
                    }
                }
                Button {
                    objectName: "addExclusionButton"
                    text: "Add Directory"
                    highlighted: true
                    icon.source: "image://symbol/plus"
                    onClicked: screen.folderChooser.choose("Select a directory to exclude from library scanning",
                                                           folder => screen.exclusionChosen(folder))
                }
            }

            LibrarySection {
                objectName: "photosSection"
                title: "Photo Library"
                symbol: "photo.on.rectangle"
                ToggleSwitch {
                    objectName: "photosSwitch"
                    text: "Enable Photo Library"
                    font.pixelSize: Theme.bodySize
                    checked: library.photosEnabled
                    onToggled: {
                        library.photosEnabled = checked
                        checked = Qt.binding(() => library.photosEnabled)
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    readonly property int access: library.photosAccess
                    SymbolIcon {
                        symbol: parent.access === 3 || parent.access === 4 ? "checkmark.circle.fill"
                                : parent.access === 2 ? "xmark.circle.fill"
                                : parent.access === 1 ? "exclamationmark.triangle.fill" : "questionmark.circle.fill"
                        color: parent.access === 3 ? Theme.green : parent.access === 2 ? Theme.red
                               : (parent.access === 1 || parent.access === 4) ? Theme.yellow : Theme.gray
                    }
                    PlainLabel {
                        objectName: "photosStatus"
                        // The refusal names the photo folder's path, which can be longer than the page.
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        text: parent.access === 0 ? "Click toggle to request access"
                              : parent.access === 1 ? "Access restricted by device policy"
                              : parent.access === 2 ? "Access denied. Make sure the photo folder " + library.photosFolder + " exists and can be read."
                              : parent.access === 3 ? "Access granted"
                              : parent.access === 4 ? "Limited access granted" : "Unknown authorization status"
                    }
                }
                // Which folder the granted access is to: the photo library is that one folder.
                PlainLabel {
                    objectName: "photosFolderNote"
                    Layout.fillWidth: true
                    visible: library.photosAccess === 3 || library.photosAccess === 4
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                    text: "Photo folder: " + library.photosFolder
                }
            }
            Item { implicitHeight: 0 }
        }
    }
}
