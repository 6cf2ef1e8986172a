import QtQuick
import QtQuick.Layouts

// One listener of the Status screen: a coloured dot and its name, then the port it listens on and
// its client count. A port saved since the listener started shows below, until a restart applies it:
// the port above is the one clients can reach meanwhile. A listener switched on since the start
// shows the port it will start on and says it starts after a restart; one switched off says it
// stops then.
ColumnLayout {
    id: row
    property string label: ""
    property color dotColor: Theme.gray
    // The port in use, and the one saved for the listener (0: none known).
    property int port: 0
    property int savedPort: 0
    property string clientCountText: ""
    // What the next start does to the listener: "starts", "stops" or "" (nothing).
    property string pendingChange: ""
    readonly property bool savedPortPending: savedPort > 0 && port > 0 && savedPort !== port && pendingChange !== "stops"
    Layout.fillWidth: true
    spacing: 2
    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Rectangle { objectName: "dot"; width: 8; height: 8; radius: 4; color: row.dotColor }
        PlainLabel { text: row.label }
        Item { Layout.fillWidth: true }
        PlainLabel {
            objectName: "portText"
            text: String(row.port)
            font.family: Theme.monospaceFamily
        }
        PlainLabel { visible: row.clientCountText.length > 0; text: "·"; color: Theme.secondaryText }
        PlainLabel {
            objectName: "clientCountText"
            visible: row.clientCountText.length > 0
            text: row.clientCountText
            color: Theme.secondaryText
        }
    }
    PlainLabel {
        objectName: "savedPortText"
        visible: row.savedPortPending
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
        text: "Saved port " + row.savedPort + " takes effect after a restart"
        font.pixelSize: Theme.captionSize
        color: Theme.warningText
    }
    PlainLabel {
        objectName: "switchPendingText"
        visible: row.pendingChange.length > 0
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
        text: row.pendingChange === "starts" ? "Starts after a restart" : "Stops after a restart"
        font.pixelSize: Theme.captionSize
        color: Theme.warningText
    }
}
