import QtQuick
import QtQuick.Layouts

// The title of a screen, the same on every screen: bold title-2 text 16 points in from the left
// and 12 down from the top; items given to it (a screen's Add) sit at its trailing end. Place it
// at the top of the screen, full width (anchors or a layout).
Item {
    id: title
    property alias text: label.text
    default property alias actions: actionSlot.data
    implicitHeight: 52
    implicitWidth: row.implicitWidth + 32
    Layout.fillWidth: true
    // At the top of its cell, never taller, in a layout that has height to spare (an empty state
    // under it that does not grow): the title would move down on that screen only.
    Layout.maximumHeight: implicitHeight
    Layout.alignment: Qt.AlignTop

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 8
        spacing: 8
        PlainLabel {
            id: label
            objectName: "screenTitle"
            Layout.fillWidth: true
            font.pixelSize: Theme.title2Size
            font.weight: Font.Bold
            elide: Text.ElideRight
        }
        RowLayout { id: actionSlot; spacing: 8 }
    }
}
