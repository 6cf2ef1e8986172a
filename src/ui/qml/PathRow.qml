import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// One chosen folder or file of an editor's path list, with its remove button.
RowLayout {
    id: row
    property string path: ""
    property string removeButtonName: "removePath"
    signal removeClicked()
    Layout.fillWidth: true
    PlainLabel { text: row.path; font.pixelSize: Theme.captionSize; elide: Text.ElideMiddle; Layout.fillWidth: true }
    AbstractButton {
        objectName: row.removeButtonName
        implicitWidth: 16
        implicitHeight: 16
        contentItem: SymbolIcon { symbol: "xmark.circle.fill"; size: 14; color: Theme.secondaryText }
        onClicked: row.removeClicked()
    }
}
