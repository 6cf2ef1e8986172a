import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Library screen's scan card: what the scan is doing (discovering files, scanning them, done) with
// its progress, Scan Now and Cancel Scan.
LibrarySection {
    id: scanSection
    objectName: "scanSection"
    title: "Library Scanning"
    required property LibraryViewModel viewModel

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
        target: viewModel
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
                visible: scanSectionState.active && !viewModel.scanComplete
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
                visible: !scanSectionState.active || viewModel.scanComplete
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
                      : scanSectionState.scanning ? (viewModel.scanComplete ? "Scan Complete" : "Scanning Library...")
                      : "Ready to Scan"
            }
            PlainLabel {
                objectName: "scanDetail"
                Layout.fillWidth: true
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                elide: Text.ElideMiddle
                text: scanSectionState.discovering ? viewModel.discoveryScanPath
                      : scanSectionState.scanning ? (viewModel.scanComplete ? "Processed all files" : viewModel.currentPath)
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
            to: Math.max(viewModel.totalFiles, 1)
            value: viewModel.totalFiles > 0 ? viewModel.filesScanned : 0
        }
        PlainLabel {
            objectName: "scanCount"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            text: viewModel.filesScanned + " of " + viewModel.totalFiles + " files"
        }
    }
    Button {
        id: cancelScanButton
        objectName: "cancelScanButton"
        visible: scanSectionState.discovering || (scanSectionState.scanning && !viewModel.scanComplete)
        text: "Cancel Scan"
        flat: true
        palette.buttonText: Theme.errorText
        onVisibleChanged: scanSection.settleKeyboard()
        onClicked: {
            scanSection.scanStarted = false
            viewModel.cancelScan()
            scanSection.settleKeyboard()
        }
    }
    Button {
        id: scanNowButton
        objectName: "scanNowButton"
        visible: !scanSectionState.active
        enabled: !viewModel.busy
        text: "Scan Now"
        highlighted: true
        icon.source: "image://symbol/arrow.clockwise"
        onVisibleChanged: scanSection.settleKeyboard()
        onEnabledChanged: scanSection.settleKeyboard()
        onClicked: {
            if (activeFocus)
                scanSection.keepKeyboard(focusReason)
            scanSection.scanStarted = true
            viewModel.startScan()
            scanSection.settleKeyboard()
        }
    }
    QtObject {
        id: scanSectionState
        readonly property bool discovering: viewModel.discoveryScanPath.length > 0
        readonly property bool scanning: !discovering && viewModel.hasProgress
        readonly property bool active: discovering || scanning
    }
}
