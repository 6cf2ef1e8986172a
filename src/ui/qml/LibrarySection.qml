import QtQuick
import QtQuick.Layouts
import Marquelle

// One section of the Library screen: a headline title above a rounded panel.
ColumnLayout {
    id: section
    property string title: ""
    property string symbol: ""
    default property alias content: panel.data
    Layout.fillWidth: true
    spacing: 12
    RowLayout {
        spacing: 6
        SymbolIcon { visible: section.symbol.length > 0; symbol: section.symbol; size: 16 }
        PlainLabel { text: section.title; font.pixelSize: Theme.headlineSize; font.weight: Font.DemiBold }
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: panel.implicitHeight + 32
        radius: 8
        color: Theme.groupBackground
        clip: true
        ColumnLayout {
            id: panel
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
        }
    }
}
