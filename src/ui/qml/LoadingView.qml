import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Fills the detail area while a screen's services are still being created.
Item {
    property string text: ""
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: true }
        PlainLabel { objectName: "loadingText"; Layout.alignment: Qt.AlignHCenter; text: parent.parent.text; color: Theme.secondaryText }
    }
}
