import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The bar of a channel editor sheet: title, Cancel and Save, and optional extra items.
RowLayout {
    id: bar
    required property var editor
    default property alias extras: extraSlot.data
    Layout.fillWidth: true
    Layout.margins: 12
    spacing: 8
    Button { objectName: "cancelButton"; text: "Cancel"; onClicked: bar.editor.cancel() }
    PlainLabel {
        objectName: "editorTitle"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: bar.editor.title
        font.pixelSize: Theme.headlineSize
        font.weight: Font.DemiBold
    }
    RowLayout { id: extraSlot; spacing: 8 }
    // The save in hand: from the press until the sheet closes. Save keeps the keyboard meanwhile
    // (a button switched off would drop it) and the editor lets no second press through.
    BusyIndicator {
        objectName: "saveIndicator"
        visible: bar.editor.isSaving
        running: visible
        implicitWidth: 24
        implicitHeight: 24
    }
    Item {
        implicitWidth: saveButton.implicitWidth
        implicitHeight: saveButton.implicitHeight
        Button {
            id: saveButton
            objectName: "saveButton"
            anchors.fill: parent
            text: bar.editor.isSaving ? "Saving\u2026" : "Save"
            highlighted: !bar.editor.isSaving
            enabled: bar.editor.isValid
            Accessible.description: bar.editor.isSaving ? "The channel is being saved" : ""
            onClicked: bar.editor.save()
        }
        // A click on Save while it is off is a try all the same: the editor then says why it refuses.
        MouseArea {
            anchors.fill: parent
            visible: !saveButton.enabled
            onClicked: bar.editor.save()
        }
    }
}
