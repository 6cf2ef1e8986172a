import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One running playback session: file, folder, device, format and progress.
ColumnLayout {
    id: row
    property var session: ({})
    readonly property real position: isFinite(session.currentPosition) ? session.currentPosition : 0
    readonly property real length: isFinite(session.duration) ? session.duration : 0
    readonly property real fraction: length > 0 ? Math.max(0, Math.min(1, position / length)) : 0
    readonly property string timeText: {
        if (length > 0)
            return position > 0 ? session.formattedPosition + " (" + session.formattedProgress + ")" : "Starting..."
        return position > 0 ? session.formattedPosition : "Starting..."
    }
    spacing: 4

    PlainLabel { objectName: "sessionFile"; Layout.fillWidth: true; text: row.session.fileName; font.bold: true; elide: Text.ElideRight }
    PlainLabel {
        objectName: "sessionFolder"
        visible: row.session.directoryPath.length > 0
        Layout.fillWidth: true
        text: row.session.directoryPath
        elide: Text.ElideMiddle
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
    RowLayout {
        spacing: 4
        SymbolIcon { symbol: "person.fill"; size: 11; color: Theme.secondaryText }
        PlainLabel { text: row.session.deviceName; font.pixelSize: Theme.captionSize; color: Theme.secondaryText; elide: Text.ElideRight }
    }
    RowLayout {
        spacing: 4
        PlainLabel { text: row.session.codec; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
        PlainLabel { text: "·"; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
        PlainLabel { text: row.session.resolution; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
        PlainLabel { text: "·"; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
        PlainLabel { objectName: "sessionBitrate"; text: row.session.formattedBitrate; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        ProgressBar {
            objectName: "sessionProgress"
            visible: row.length > 0
            Layout.fillWidth: true
            from: 0
            to: 1
            value: row.fraction
        }
        BusyIndicator {
            objectName: "sessionSpinner"
            visible: row.length <= 0
            running: visible
            implicitWidth: 16
            implicitHeight: 16
        }
        Item { visible: row.length <= 0; Layout.fillWidth: true }
        PlainLabel {
            objectName: "sessionTime"
            Layout.minimumWidth: 80
            horizontalAlignment: Text.AlignRight
            text: row.timeText
            font.family: Theme.monospaceFamily
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
    }
}
