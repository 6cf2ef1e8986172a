import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A port field of the Settings screen with its range hint and, below, its message in red. The
// field shows the model's filtered text; Return runs `returnPressed`.
ColumnLayout {
    id: row
    property string text: ""
    property string message: ""
    property string fieldName: ""
    signal edited(string text)
    signal returnPressed()
    spacing: 4
    RowLayout {
        PlainLabel { text: "Port"; Layout.preferredWidth: 40 }
        TextField {
            id: field
            objectName: row.fieldName
            Layout.preferredWidth: 100
            text: row.text
            onTextEdited: row.edited(text)
            onAccepted: row.returnPressed()
        }
        PlainLabel {
            Layout.leftMargin: 10
            text: "Valid range: 1024-65535"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
    }
    PlainLabel {
        objectName: row.fieldName + "Message"
        visible: row.message.length > 0
        Layout.leftMargin: 80
        text: row.message
        font.pixelSize: Theme.captionSize
        color: Theme.errorText
    }
}
