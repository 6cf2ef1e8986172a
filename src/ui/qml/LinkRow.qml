import QtQuick
import QtQuick.Layouts

// A row that opens a link when clicked anywhere on it.
Item {
    id: row
    property string symbol: ""
    property string title: ""
    property string detail: ""
    property bool showArrow: false
    signal activated()
    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 4
    RowLayout {
        id: content
        anchors.fill: parent
        spacing: 6
        SymbolIcon { symbol: row.symbol }
        PlainLabel { text: row.title }
        Item { Layout.fillWidth: true }
        PlainLabel { objectName: "detail"; visible: row.detail.length > 0; text: row.detail; color: Theme.secondaryText }
        SymbolIcon { visible: row.showArrow; symbol: "arrow.up.right"; size: 10; color: Theme.secondaryText }
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: row.activated() }
}
