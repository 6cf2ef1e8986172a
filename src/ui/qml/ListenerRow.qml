import QtQuick
import QtQuick.Layouts

// One listener of the Status screen: a coloured dot and its name, then its port and client count.
RowLayout {
    id: row
    property string label: ""
    property color dotColor: Theme.gray
    property int port: 0
    property string clientCountText: ""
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
