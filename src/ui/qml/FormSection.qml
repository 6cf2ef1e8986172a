import QtQuick
import QtQuick.Layouts

// One section of a grouped form: a header above a rounded group of rows.
ColumnLayout {
    id: section
    property alias header: headerSlot.data
    default property alias rows: body.data
    Layout.fillWidth: true
    spacing: 6
    Item {
        id: headerSlot
        Layout.fillWidth: true
        Layout.leftMargin: 8
        implicitHeight: childrenRect.height
        visible: children.length > 0
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 16
        radius: 8
        color: Theme.groupBackground
        border.color: Theme.separator
        border.width: 1
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 8
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
        }
    }
}
