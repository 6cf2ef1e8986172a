import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Library screen: the overview counts, the scan with its progress, the excluded folders and
// the photo library switch. Without a location or a metadata provider a notice takes the whole
// page. Refusals of the services are shown in the "Error" alert.
Rectangle {
    id: screen
    property var mainModel: null
    readonly property alias viewModel: library
    // The window's folder chooser.
    property var folderChooser: null
    readonly property alias validationResultsSheet: validationResults
    property string errorMessage: ""
    property string cleanupCompletionMessage: ""
    property bool showingValidationResults: false
    property bool showingClearHistoryConfirmation: false
    // The excluded-folders row under the pointer, -1 for none. It outlives the rows: after a removal
    // the row that moves into the hovered position shows its remove button.
    property int hoveredExclusionIndex: -1
    color: Theme.windowBackground

    LibraryViewModel {
        id: library
        mainModel: screen.mainModel
        onErrorRaised: (message) => screen.showError(message)
        onCleanupCompleted: (message) => {
            screen.cleanupCompletionMessage = message
            cleanupAlert.open()
        }
    }

    Component.onCompleted: library.loadLibraryStats()
    onShowingValidationResultsChanged: showingValidationResults ? validationResults.open() : validationResults.close()
    onShowingClearHistoryConfirmationChanged: showingClearHistoryConfirmation ? clearHistoryAlert.open() : clearHistoryAlert.close()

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

    readonly property alias deleteEntriesQuestion: deleteEntriesAlert
    // The keyboard was on the delete button when it was pressed: once the deletion has reported, it
    // goes to the card's next button.
    property bool deletionAskedByKeyboard: false

    function askToDeleteEntries(byKeyboard) {
        deletionAskedByKeyboard = byKeyboard
        deleteEntriesAlert.open()
    }

    Alert {
        id: deleteEntriesAlert
        objectName: "deleteEntriesAlert"
        readonly property var results: library.cleanupResults
        property bool confirmed: false
        onAboutToShow: confirmed = false
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(400, parent ? parent.width - 32 : 400)
        padding: 16
        title: "Delete Library Entries"
        // Cancel: Return keeps the entries.
        defaultButton: cancelDeleteEntriesButton
        contentItem: PlainLabel {
            objectName: "deleteEntriesMessage"
            wrapMode: Text.WordWrap
            text: {
                const found = deleteEntriesAlert.results
                if (!found)
                    return ""
                let message = "Marquelle Server deletes " + found.files + " file record(s) from the library database, with the "
                    + found.moviesLeft + " movie(s), " + found.showsLeft + " TV show(s) and " + found.songsLeft
                    + " song(s) left without a file"
                if (found.songsWithoutFiles > 0)
                    message += ", and " + found.songsWithoutFiles + " song(s) that no file plays"
                return message + ". Their play history goes too. Nothing is deleted from the disk."
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmDeleteEntriesButton"
                text: "Delete"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    deleteEntriesAlert.confirmed = true
                    deleteEntriesAlert.close()
                    library.deleteCleanupRecords()
                }
            }
            Button {
                id: cancelDeleteEntriesButton
                objectName: "cancelDeleteEntriesButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        // Kept: the keyboard goes back to the button that asked.
        onClosed: {
            if (!confirmed && screen.deletionAskedByKeyboard)
                deleteRecordsButton.forceActiveFocus(Qt.TabFocusReason)
            if (!confirmed)
                screen.deletionAskedByKeyboard = false
        }
    }

    Alert {
        id: cleanupAlert
        objectName: "cleanupAlert"
        title: "Cleanup Complete"
        onClosed: {
            if (screen.deletionAskedByKeyboard && cleanNowButton.visible)
                cleanNowButton.forceActiveFocus(Qt.TabFocusReason)
            screen.deletionAskedByKeyboard = false
        }
        modal: true
        focus: true
        anchors.centerIn: parent
        width: 400
        padding: 16
        standardButtons: Dialog.Ok
        contentItem: PlainLabel {
            objectName: "cleanupText"
            text: screen.cleanupCompletionMessage.length > 0 ? screen.cleanupCompletionMessage : "Cleanup operation completed"
            wrapMode: Text.Wrap
        }
    }

    // The recorded failures, read live: rows are added while a run records more. 760 by 500, or
    // the window less a margin when that is smaller; the title bar with Close is always in view.
    Dialog {
        id: validationResults
        objectName: "validationResults"
        title: "Validation Results"
        modal: true
        focus: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 16 : 760, Math.max(760, parent ? parent.width - 40 : 760))
        height: Math.min(parent ? parent.height - 16 : 500, Math.max(500, parent ? Math.min(parent.height - 40, 700) : 500))
        padding: 20
        onClosed: screen.showingValidationResults = false
        header: RowLayout {
            spacing: 8
            Button {
                objectName: "closeValidationResultsButton"
                Layout.margins: 10
                text: "Close"
                onClicked: validationResults.close()
            }
            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: validationResults.title
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            // Balances the Close button, so the title sits in the middle.
            Item { Layout.margins: 10; implicitWidth: 64 }
        }
        contentItem: Item {
            PlainLabel {
                objectName: "noFailuresText"
                visible: library.validationFailures.length === 0
                text: "No failures found."
                color: Theme.secondaryText
            }
            ListView {
                objectName: "failureList"
                visible: library.validationFailures.length > 0
                anchors.fill: parent
                clip: true
                spacing: 12
                model: library.validationFailures
                ScrollBar.vertical: PageScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Rectangle {
                    required property var modelData
                    objectName: "failure-" + modelData.id
                    width: ListView.view.width
                    implicitHeight: failureLines.implicitHeight + 24
                    radius: 8
                    color: Theme.windowBackground
                    ColumnLayout {
                        id: failureLines
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 6
                        PlainLabel {
                            objectName: "failurePath"
                            Layout.fillWidth: true
                            text: modelData.path
                            elide: Text.ElideMiddle
                            font.pixelSize: Theme.subheadlineSize
                            font.weight: Font.DemiBold
                        }
                        PlainLabel {
                            objectName: "failureTitle"
                            visible: modelData.mediaTitle.length > 0
                            Layout.fillWidth: true
                            text: modelData.mediaTitle
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                        PlainLabel {
                            objectName: "failureError"
                            Layout.fillWidth: true
                            text: modelData.errorDescription
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.captionSize
                            color: Theme.errorText
                        }
                    }
                }
            }
        }
    }

    Alert {
        id: clearHistoryAlert
        objectName: "clearHistoryAlert"
        title: "Clear Validation History"
        modal: true
        focus: true
        anchors.centerIn: parent
        width: 400
        padding: 16
        onClosed: screen.showingClearHistoryConfirmation = false
        // Cancel: Return keeps the history.
        defaultButton: cancelClearHistoryButton
        footer: DialogButtonBox {
            Button {
                id: cancelClearHistoryButton
                objectName: "cancelClearHistoryButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmClearHistoryButton"
                text: "Clear"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    library.clearValidationHistory()
                    clearHistoryAlert.close()
                }
            }
        }
        contentItem: PlainLabel {
            wrapMode: Text.Wrap
            text: "This will remove all validation results. You will need to re-validate your entire library."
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
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: library.hasLocations
                  ? "Library scanning requires at least one metadata provider to fetch movie, show, and music information. Configure a provider such as TMDB or OMDB in the Providers tab to get started."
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

            LibrarySection {
                id: scanSection
                objectName: "scanSection"
                title: "Library Scanning"

                // The keyboard stays with the scan. Scan Now hands it to Cancel Scan, which takes its
                // place, and gets it back when the scan ends; while neither button shows (the moment
                // of "Scan Complete") the card holds it. Left on Scan Now as it turns off, it would be
                // sent on to the next control that can take it, far down the page, and the page
                // would scroll the scan out of sight after it.
                function keepKeyboard(reason) {
                    scanKeyboard.reason = reason
                    scanKeyboard.forceActiveFocus(reason)
                }
                // From a press of Scan Now until the scan has ended or Cancel Scan was pressed: between
                // the walk and the first file the card briefly shows no progress, and Scan Now must not
                // take the keyboard back then.
                property bool scanStarted: false
                function settleKeyboard() {
                    if (cancelScanButton.activeFocus && !cancelScanButton.visible)
                        keepKeyboard(cancelScanButton.focusReason)
                    if (!scanKeyboard.activeFocus)
                        return
                    if (cancelScanButton.visible)
                        cancelScanButton.forceActiveFocus(scanKeyboard.reason)
                    else if (!scanStarted && scanNowButton.visible && scanNowButton.enabled)
                        scanNowButton.forceActiveFocus(scanKeyboard.reason)
                }
                Connections {
                    target: library
                    function onScanFinished() {
                        scanSection.scanStarted = false
                        scanSection.settleKeyboard()
                    }
                    function onErrorRaised() {
                        scanSection.scanStarted = false
                        scanSection.settleKeyboard()
                    }
                }

                RowLayout {
                    id: scanStatusRow
                    spacing: 12
                    Item {
                        implicitWidth: 24
                        implicitHeight: 24
                        // Where the keyboard waits on the card between its two buttons: the whole
                        // status line ("Scan Complete"), which shows the ring while it holds the
                        // keyboard that pressed a button. Never a stop for Tab.
                        Control {
                            id: scanKeyboard
                            objectName: "scanKeyboard"
                            property int reason: Qt.OtherFocusReason
                            x: -parent.x
                            y: -parent.y
                            width: scanStatusRow.width
                            height: scanStatusRow.height
                            focusPolicy: Qt.NoFocus
                        }
                        // Spinning while there is work; a finished scan shows the check mark. The
                        // spinner steps ten times a second instead of animating every frame: a scan
                        // can run for an hour, and each frame redraws the window (in software on a
                        // machine without a GPU), taking the processor from the scan itself.
                        Item {
                            id: scanSpinner
                            objectName: "scanSpinner"
                            anchors.centerIn: parent
                            width: 20
                            height: 20
                            visible: scanSectionState.active && !library.scanComplete
                            property int step: 0
                            Timer {
                                interval: 100
                                repeat: true
                                running: scanSpinner.visible
                                onTriggered: scanSpinner.step = (scanSpinner.step + 1) % 8
                            }
                            Repeater {
                                model: 8
                                delegate: Rectangle {
                                    required property int index
                                    width: 2.5
                                    height: 6
                                    radius: 1.25
                                    color: Theme.secondaryText
                                    x: scanSpinner.width / 2 - width / 2
                                    y: 0
                                    opacity: 0.2 + 0.8 * (((index - scanSpinner.step + 8) % 8) / 7)
                                    transform: Rotation {
                                        origin.x: 1.25
                                        origin.y: scanSpinner.height / 2
                                        angle: index * 45
                                    }
                                }
                            }
                        }
                        SymbolIcon {
                            objectName: "scanCheckmark"
                            anchors.centerIn: parent
                            visible: !scanSectionState.active || library.scanComplete
                            symbol: "checkmark.circle.fill"
                            size: 22
                            color: Theme.green
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel {
                            objectName: "scanTitle"
                            font.weight: Font.Medium
                            text: scanSectionState.discovering ? "Discovering Media Files..."
                                  : scanSectionState.scanning ? (library.scanComplete ? "Scan Complete" : "Scanning Library...")
                                  : "Ready to Scan"
                        }
                        PlainLabel {
                            objectName: "scanDetail"
                            Layout.fillWidth: true
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            elide: Text.ElideMiddle
                            text: scanSectionState.discovering ? library.discoveryScanPath
                                  : scanSectionState.scanning ? (library.scanComplete ? "Processed all files" : library.currentPath)
                                  : "Scan your library to index movies, shows and music"
                        }
                    }
                }
                ProgressBar {
                    objectName: "discoveryBar"
                    visible: scanSectionState.discovering
                    Layout.fillWidth: true
                    indeterminate: true
                }
                ColumnLayout {
                    visible: scanSectionState.scanning
                    Layout.fillWidth: true
                    spacing: 4
                    ProgressBar {
                        objectName: "scanBar"
                        Layout.fillWidth: true
                        from: 0
                        to: Math.max(library.totalFiles, 1)
                        value: library.totalFiles > 0 ? library.filesScanned : 0
                    }
                    PlainLabel {
                        objectName: "scanCount"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        text: library.filesScanned + " of " + library.totalFiles + " files"
                    }
                }
                Button {
                    id: cancelScanButton
                    objectName: "cancelScanButton"
                    visible: scanSectionState.discovering || (scanSectionState.scanning && !library.scanComplete)
                    text: "Cancel Scan"
                    flat: true
                    palette.buttonText: Theme.errorText
                    onVisibleChanged: scanSection.settleKeyboard()
                    onClicked: {
                        scanSection.scanStarted = false
                        library.cancelScan()
                        scanSection.settleKeyboard()
                    }
                }
                Button {
                    id: scanNowButton
                    objectName: "scanNowButton"
                    visible: !scanSectionState.active
                    enabled: !library.busy
                    text: "Scan Now"
                    highlighted: true
                    icon.source: "image://symbol/arrow.clockwise"
                    onVisibleChanged: scanSection.settleKeyboard()
                    onEnabledChanged: scanSection.settleKeyboard()
                    onClicked: {
                        if (activeFocus)
                            scanSection.keepKeyboard(focusReason)
                        scanSection.scanStarted = true
                        library.startScan()
                        scanSection.settleKeyboard()
                    }
                }
                QtObject {
                    id: scanSectionState
                    readonly property bool discovering: library.discoveryScanPath.length > 0
                    readonly property bool scanning: !discovering && library.hasProgress
                    readonly property bool active: discovering || scanning
                }
            }

            LibrarySection {
                id: cleanupSection
                objectName: "cleanupSection"
                title: "Library Cleanup"
                readonly property var results: library.cleanupResults
                readonly property string cleanupState: library.hasCleanupProgress ? "progress"
                                                       : (results !== undefined && results !== null) ? "results" : "idle"
                // Progress.
                RowLayout {
                    visible: cleanupSection.cleanupState === "progress"
                    spacing: 12
                    BusyIndicator { running: visible; implicitWidth: 24; implicitHeight: 24 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel {
                            objectName: "cleanupProgressTitle"
                            font.weight: Font.Medium
                            text: library.cleanupComplete ? "Cleanup Scan Complete" : "Scanning for Orphaned Files..."
                        }
                        PlainLabel {
                            Layout.fillWidth: true
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            elide: Text.ElideMiddle
                            text: library.cleanupComplete ? "Checked all files" : library.cleanupPath
                        }
                    }
                }
                ProgressBar {
                    visible: cleanupSection.cleanupState === "progress"
                    Layout.fillWidth: true
                    from: 0
                    to: Math.max(library.cleanupTotal, 1)
                    value: library.cleanupTotal > 0 ? library.cleanupChecked : 0
                }
                PlainLabel {
                    objectName: "cleanupCount"
                    visible: cleanupSection.cleanupState === "progress"
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                    text: library.cleanupChecked + " of " + library.cleanupTotal + " files checked"
                }
                Button {
                    objectName: "cancelCleanupButton"
                    visible: cleanupSection.cleanupState === "progress" && !library.cleanupComplete
                    text: "Cancel Scan"
                    flat: true
                    palette.buttonText: Theme.errorText
                    onClicked: library.cancelCleanupScan()
                }
                // Results.
                RowLayout {
                    visible: cleanupSection.cleanupState === "results"
                    spacing: 12
                    readonly property var results: cleanupSection.results
                    readonly property bool clean: results ? results.total === 0 : true
                    SymbolIcon {
                        symbol: parent.clean ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                        size: 22
                        color: parent.clean ? Theme.green : Theme.orange
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel {
                            objectName: "cleanupResultsTitle"
                            font.weight: Font.Medium
                            text: parent.parent.clean ? "No Orphaned Records" : "Orphaned Records Found"
                        }
                        PlainLabel {
                            objectName: "cleanupResultsSummary"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            text: !parent.parent.results ? ""
                                  : parent.parent.clean ? "All file records in the database are valid"
                                  : "Found " + parent.parent.results.files + " orphaned file(s) affecting "
                                    + parent.parent.results.movies + " movie(s), " + parent.parent.results.shows + " TV show(s) and "
                                    + parent.parent.results.songs + " song(s)"
                                    + (parent.parent.results.songsWithoutFiles > 0
                                       ? ", and " + parent.parent.results.songsWithoutFiles + " song(s) without files" : "")
                        }
                    }
                }
                Repeater {
                    model: cleanupSection.cleanupState === "results" ? cleanupSection.results.groups : []
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 4
                        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
                        PlainLabel { objectName: "cleanupGroupTitle"; text: modelData.title; font.pixelSize: Theme.subheadlineSize; font.weight: Font.DemiBold }
                        PlainLabel { text: modelData.description; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                        PlainLabel {
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            text: modelData.summary
                        }
                        PlainLabel {
                            visible: modelData.affected > 0
                            text: "Affected media:"
                            font.pixelSize: Theme.captionSize
                            font.weight: Font.Medium
                        }
                        Repeater {
                            model: modelData.titles
                            delegate: PlainLabel {
                                required property string modelData
                                text: "* " + modelData
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                        PlainLabel {
                            visible: modelData.more > 0
                            text: "...and " + modelData.more + " more"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                }
                Button {
                    objectName: "cleanupDoneButton"
                    visible: cleanupSection.cleanupState === "results" && cleanupSection.results.total === 0
                    text: "Done"
                    highlighted: true
                    icon.source: "image://symbol/checkmark"
                    onClicked: library.dismissCleanupResults()
                }
                Button {
                    id: deleteRecordsButton
                    objectName: "deleteRecordsButton"
                    visible: cleanupSection.cleanupState === "results" && cleanupSection.results.total > 0
                    // One deletion at a time: the button waits for the running one.
                    enabled: !library.deletingRecords
                    text: "Delete entries from library database"
                    highlighted: true
                    palette.buttonText: Theme.errorText
                    icon.source: "image://symbol/trash?color=%23ff3b30"
                    onClicked: screen.askToDeleteEntries(activeFocus && focusReason !== Qt.MouseFocusReason)
                }
                // Idle.
                RowLayout {
                    visible: cleanupSection.cleanupState === "idle"
                    spacing: 12
                    SymbolIcon { symbol: "checkmark.circle.fill"; size: 22; color: Theme.green }
                    ColumnLayout {
                        spacing: 4
                        PlainLabel { objectName: "cleanupIdleTitle"; text: "No Cleanup Needed"; font.weight: Font.Medium }
                        PlainLabel { text: "Automatic cleanup scans run daily at 3 AM"; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                    }
                }
                Button {
                    id: cleanNowButton
                    objectName: "cleanNowButton"
                    visible: cleanupSection.cleanupState === "idle"
                    enabled: !library.busy
                    text: "Clean Now"
                    highlighted: true
                    icon.source: "image://symbol/trash.circle"
                    onClicked: library.startCleanupScan()
                }
            }

            LibrarySection {
                id: validationSection
                objectName: "validationSection"
                title: "Library Validation"
                readonly property string validationState: library.hasValidationProgress ? "running"
                                                          : library.hasValidationResults ? "results" : "ready"

                // The keyboard stays with the validation, as with the scan. Validate Now and Resume
                // Validation hand it to Stop, which takes their place while the run goes on; when
                // the run ends or is stopped it goes to the result: View Results where there are
                // failures, else Resume Validation (Validate Now when nothing was recorded). While
                // none of them can take it (the card changing state, a start button waiting for
                // other work to end) the section holds it. Left on a button as it goes, it would be
                // sent on to the next control, or to the top of the page.
                property int keyboardReason: Qt.OtherFocusReason
                function keepKeyboard(reason) {
                    keyboardReason = reason
                    forceActiveFocus(reason)
                }
                // Where the keyboard belongs now, or null while that control cannot take it.
                function keyboardPlace() {
                    const place = validationState === "running" ? stopValidationButton
                                : viewResultsButton.visible ? viewResultsButton
                                : validationState === "results" ? resumeValidationButton : validateNowButton
                    return place.visible && place.enabled ? place : null
                }
                function settleKeyboard() {
                    for (const button of [validateNowButton, viewCurrentFailuresButton, stopValidationButton,
                                          viewResultsButton, resumeValidationButton]) {
                        if (button.activeFocus && !(button.visible && button.enabled))
                            keepKeyboard(button.focusReason)
                    }
                    if (!activeFocus)
                        return
                    const place = keyboardPlace()
                    if (place)
                        place.forceActiveFocus(keyboardReason)
                }
                // Pressed: the card takes the keyboard before the button goes.
                function pressed(button) {
                    if (button.activeFocus)
                        keepKeyboard(button.focusReason)
                }
                Connections {
                    target: library
                    function onValidationChanged() { validationSection.settleKeyboard() }
                    function onScanChanged() { validationSection.settleKeyboard() }
                }
                // Ready.
                RowLayout {
                    objectName: "validationReady"
                    visible: validationSection.validationState === "ready"
                    Layout.fillWidth: true
                    spacing: 12
                    SymbolIcon { symbol: "checkmark.circle.fill"; size: 22; color: Theme.green }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel { objectName: "validationReadyTitle"; text: "Ready to Validate"; font.weight: Font.Medium }
                        PlainLabel {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Test video files to verify they can be transcoded for playback"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    Button {
                        id: validateNowButton
                        objectName: "validateNowButton"
                        enabled: !library.busy
                        text: "Validate Now"
                        highlighted: true
                        icon.source: "image://symbol/checkmark.shield"
                        onVisibleChanged: validationSection.settleKeyboard()
                        onEnabledChanged: validationSection.settleKeyboard()
                        onClicked: {
                            validationSection.pressed(validateNowButton)
                            library.startValidation()
                            validationSection.settleKeyboard()
                        }
                    }
                }
                // Running.
                RowLayout {
                    visible: validationSection.validationState === "running"
                    Layout.fillWidth: true
                    spacing: 12
                    BusyIndicator { running: visible; implicitWidth: 24; implicitHeight: 24; scale: 0.8 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel { objectName: "validationRunningTitle"; text: "Validating Library..."; font.weight: Font.Medium }
                        PlainLabel {
                            objectName: "validationPath"
                            Layout.fillWidth: true
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            elide: Text.ElideMiddle
                            text: library.validationPath
                        }
                    }
                }
                ColumnLayout {
                    visible: validationSection.validationState === "running"
                    Layout.fillWidth: true
                    spacing: 4
                    ProgressBar {
                        objectName: "validationBar"
                        Layout.fillWidth: true
                        from: 0
                        to: Math.max(library.validationTotal, 1)
                        value: library.filesValidated
                    }
                    PlainLabel {
                        objectName: "validationCount"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        text: library.filesValidated + " of " + library.validationTotal + " files validated"
                    }
                    PlainLabel {
                        objectName: "validationProgressSummary"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                        text: library.progressSuccessCount + " succeeded \u2022 " + library.progressFailureCount + " failed"
                    }
                }
                Button {
                    id: viewCurrentFailuresButton
                    objectName: "viewCurrentFailuresButton"
                    visible: validationSection.validationState === "running"
                    text: "View Current Failures"
                    flat: true
                    onVisibleChanged: validationSection.settleKeyboard()
                    onClicked: screen.showingValidationResults = true
                }
                Button {
                    id: stopValidationButton
                    objectName: "stopValidationButton"
                    visible: validationSection.validationState === "running"
                    text: "Stop"
                    flat: true
                    palette.buttonText: Theme.errorText
                    onVisibleChanged: validationSection.settleKeyboard()
                    onClicked: {
                        validationSection.pressed(stopValidationButton)
                        library.cancelValidation()
                        validationSection.settleKeyboard()
                    }
                }
                // Results.
                RowLayout {
                    visible: validationSection.validationState === "results"
                    Layout.fillWidth: true
                    spacing: 12
                    readonly property bool clean: library.validationFailureCount === 0
                    SymbolIcon {
                        symbol: parent.clean ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                        size: 22
                        color: parent.clean ? Theme.green : Theme.orange
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        PlainLabel {
                            objectName: "validationResultsTitle"
                            font.weight: Font.Medium
                            text: parent.parent.clean ? library.validationSuccessCount + " file(s) validated successfully"
                                                      : "Validation completed with failures"
                        }
                        PlainLabel {
                            objectName: "validationResultsSummary"
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                            text: library.validationSuccessCount + " succeeded \u2022 " + library.validationFailureCount + " failed"
                        }
                    }
                }
                // A run that had nothing to do says so: it shows its progress only for a moment.
                PlainLabel {
                    objectName: "validationNothingLeft"
                    visible: validationSection.validationState !== "running" && library.validationFoundNothing
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                    text: validationSection.validationState === "results"
                          ? "No files left to validate: every video file of the library has a result. Files added later are validated when you resume."
                          : "No video files in the library to validate."
                }
                Button {
                    id: viewResultsButton
                    objectName: "viewResultsButton"
                    visible: validationSection.validationState === "results" && library.validationFailureCount > 0
                    text: "View Results"
                    highlighted: true
                    onVisibleChanged: validationSection.settleKeyboard()
                    onClicked: screen.showingValidationResults = true
                }
                RowLayout {
                    visible: validationSection.validationState === "results"
                    spacing: 8
                    Button {
                        id: resumeValidationButton
                        objectName: "resumeValidationButton"
                        enabled: !library.busy
                        text: "Resume Validation"
                        highlighted: true
                        icon.source: "image://symbol/checkmark.shield"
                        // Under the pointer, and when the keyboard reaches it.
                        hoverEnabled: true
                        ToolTip.visible: hovered || visualFocus
                        ToolTip.text: "Validates the files without a result: those added since, or left by a stopped run"
                        Accessible.description: ToolTip.text
                        onVisibleChanged: validationSection.settleKeyboard()
                        onEnabledChanged: validationSection.settleKeyboard()
                        onClicked: {
                            validationSection.pressed(resumeValidationButton)
                            library.startValidation()
                            validationSection.settleKeyboard()
                        }
                    }
                    Button {
                        objectName: "clearHistoryButton"
                        text: "Clear History"
                        icon.source: "image://symbol/trash"
                        onClicked: screen.showingClearHistoryConfirmation = true
                    }
                }
            }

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
            }
            Item { implicitHeight: 0 }
        }
    }
}
