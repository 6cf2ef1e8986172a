import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Library screen's clean-up card: the scan for records whose files are gone with its progress,
// what it found, and the deletion of those records, with its question and the alert that reports it.
LibrarySection {
    id: cleanupSection
    objectName: "cleanupSection"
    title: "Library Cleanup"
    required property LibraryViewModel viewModel
    readonly property var results: viewModel.cleanupResults
    readonly property string cleanupState: viewModel.hasCleanupProgress ? "progress"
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
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: viewModel.cleanupComplete ? "Check Complete" : "Checking the Library's Files..."
            }
            PlainLabel {
                Layout.fillWidth: true
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                elide: Text.ElideMiddle
                text: viewModel.cleanupComplete ? "Checked all files" : viewModel.cleanupPath
            }
        }
    }
    ProgressBar {
        visible: cleanupSection.cleanupState === "progress"
        Layout.fillWidth: true
        from: 0
        to: Math.max(viewModel.cleanupTotal, 1)
        value: viewModel.cleanupTotal > 0 ? viewModel.cleanupChecked : 0
    }
    PlainLabel {
        objectName: "cleanupCount"
        visible: cleanupSection.cleanupState === "progress"
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
        text: viewModel.cleanupChecked + " of " + viewModel.cleanupTotal + " files checked"
    }
    Button {
        objectName: "cancelCleanupButton"
        visible: cleanupSection.cleanupState === "progress" && !viewModel.cleanupComplete
        text: "Cancel Scan"
        flat: true
        palette.buttonText: Theme.errorText
        onClicked: viewModel.cancelCleanupScan()
    }
    // Results.
    RowLayout {
        visible: cleanupSection.cleanupState === "results"
        Layout.fillWidth: true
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
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: parent.parent.clean ? "Nothing to Clean Up" : "Entries to Remove from the Library"
            }
            PlainLabel {
                objectName: "cleanupResultsSummary"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                text: !parent.parent.results ? ""
                      : parent.parent.clean ? "Every file the library lists is in place"
                      : parent.parent.results.summary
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
            PlainLabel {
                objectName: "cleanupGroupTitle"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: modelData.title
                font.pixelSize: Theme.subheadlineSize
                font.weight: Font.DemiBold
            }
            PlainLabel {
                objectName: "cleanupGroupDescription"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: modelData.description
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            PlainLabel {
                objectName: "cleanupGroupSummary"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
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
                    Layout.fillWidth: true
                    elide: Text.ElideRight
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
        onClicked: viewModel.dismissCleanupResults()
    }
    Button {
        id: deleteRecordsButton
        objectName: "deleteRecordsButton"
        visible: cleanupSection.cleanupState === "results" && cleanupSection.results.total > 0
        // One deletion at a time: the button waits for the running one.
        enabled: !viewModel.deletingRecords
        text: "Delete Entries"
        highlighted: true
        palette.buttonText: Theme.errorText
        icon.source: "image://symbol/trash?color=%23ff3b30"
        onClicked: cleanupSection.askToDeleteEntries(activeFocus && focusReason !== Qt.MouseFocusReason)
    }
    // Idle.
    RowLayout {
        visible: cleanupSection.cleanupState === "idle"
        Layout.fillWidth: true
        spacing: 12
        SymbolIcon { symbol: "checkmark.circle.fill"; size: 22; color: Theme.green }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            PlainLabel { objectName: "cleanupIdleTitle"; text: "No Cleanup Needed"; font.weight: Font.Medium }
            PlainLabel {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Automatic cleanup scans run daily at 3 AM"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
    }
    Button {
        id: cleanNowButton
        objectName: "cleanNowButton"
        visible: cleanupSection.cleanupState === "idle"
        enabled: !viewModel.busy
        text: "Clean Now"
        highlighted: true
        icon.source: "image://symbol/trash.circle"
        onClicked: viewModel.startCleanupScan()
    }
    // What the last deletion reported, for the alert that says so.
    property string completionMessage: ""
    Connections {
        target: cleanupSection.viewModel
        function onCleanupCompleted(message) {
            cleanupSection.completionMessage = message
            cleanupAlert.open()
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
        readonly property var results: viewModel.cleanupResults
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
            text: deleteEntriesAlert.results ? deleteEntriesAlert.results.deleteQuestion : ""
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
                    viewModel.deleteCleanupRecords()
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
            if (!confirmed && cleanupSection.deletionAskedByKeyboard)
                deleteRecordsButton.forceActiveFocus(Qt.TabFocusReason)
            if (!confirmed)
                cleanupSection.deletionAskedByKeyboard = false
        }
    }

    Alert {
        id: cleanupAlert
        objectName: "cleanupAlert"
        title: "Cleanup Complete"
        onClosed: {
            if (cleanupSection.deletionAskedByKeyboard && cleanNowButton.visible)
                cleanNowButton.forceActiveFocus(Qt.TabFocusReason)
            cleanupSection.deletionAskedByKeyboard = false
        }
        padding: 16
        standardButtons: Dialog.Ok
        contentItem: PlainLabel {
            objectName: "cleanupText"
            text: cleanupSection.completionMessage.length > 0 ? cleanupSection.completionMessage : "Cleanup operation completed"
            wrapMode: Text.Wrap
        }
    }
}
