import QtQuick
import QtQuick.Layouts

// One section of a grouped form: a header (a plain `title`, or any `header` item) above a rounded
// group of rows.
ColumnLayout {
    id: section
    property string title: ""
    property alias header: headerSlot.data
    default property alias rows: body.data
    Layout.fillWidth: true
    spacing: 6
    PlainLabel {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        visible: section.title !== ""
        text: section.title
        font.weight: Font.DemiBold
    }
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
