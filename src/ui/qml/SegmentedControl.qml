import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One choice among a few, as joined buttons: the chosen one is filled in blue with white text,
// the others are plain, so the choice reads at a glance. `activated` reports a click.
Rectangle {
    id: control
    property var options: []
    property int currentIndex: 0
    signal activated(int index)
    implicitWidth: row.implicitWidth + 2
    implicitHeight: 26
    radius: 6
    color: Theme.groupBackground
    border.color: Theme.separator

    Row {
        id: row
        anchors.fill: parent
        anchors.margins: 1
        Repeater {
            model: control.options
            delegate: AbstractButton {
                id: segment
                required property string modelData
                required property int index
                readonly property bool chosen: control.currentIndex === index
                objectName: "segment-" + modelData
                checkable: false
                height: row.height
                implicitWidth: label.implicitWidth + 24
                Accessible.role: Accessible.RadioButton
                Accessible.checked: chosen
                onClicked: {
                    if (control.currentIndex !== index) {
                        control.currentIndex = index
                        control.activated(index)
                    }
                }
                background: Rectangle {
                    radius: 5
                    color: segment.chosen ? Theme.accent : segment.hovered ? Theme.windowBackground : "transparent"
                }
                contentItem: PlainLabel {
                    id: label
                    text: segment.modelData
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: segment.chosen ? "white" : Theme.primaryText
                    font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                }
            }
        }
    }
}
