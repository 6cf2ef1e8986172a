import QtQuick

// A count on a capsule, as the section headers show it.
Rectangle {
    id: badge
    property int count: 0
    implicitWidth: countText.implicitWidth + 16
    implicitHeight: countText.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(0.43, 0.43, 0.45, 0.15)
    PlainLabel {
        id: countText
        objectName: "badgeText"
        anchors.centerIn: parent
        text: String(badge.count)
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
}
