import QtQuick
import QtQuick.Layouts

// A screen that this version of the server does not offer yet.
Rectangle {
    property string title: ""
    property string symbol: ""
    color: Theme.windowBackground
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: parent.parent.symbol; size: 40; color: Theme.gray }
        PlainLabel {
            Layout.alignment: Qt.AlignHCenter
            text: parent.parent.title
            font.pixelSize: Theme.title2Size
            font.weight: Font.DemiBold
        }
        PlainLabel {
            objectName: "placeholderText"
            Layout.alignment: Qt.AlignHCenter
            text: "This screen is not available in this version yet."
            color: Theme.secondaryText
        }
    }
}
