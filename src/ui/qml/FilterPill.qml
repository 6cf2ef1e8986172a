import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// A removable chip showing one chosen value.
Rectangle {
    id: pill
    property string text: ""
    signal removeClicked()
    objectName: "pill"
    implicitWidth: content.implicitWidth + 20
    implicitHeight: content.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(0, 0.48, 1, 0.15)
    RowLayout {
        id: content
        anchors.centerIn: parent
        spacing: 4
        PlainLabel { objectName: "pillText"; text: pill.text; font.pixelSize: Theme.subheadlineSize; maximumLineCount: 1 }
        AbstractButton {
            objectName: "pillRemove"
            implicitWidth: 14
            implicitHeight: 14
            contentItem: SymbolIcon { symbol: "xmark.circle.fill"; size: 12; color: Theme.secondaryText }
            onClicked: pill.removeClicked()
        }
    }
}
