import QtQuick
import QtQuick.Controls

// An on/off switch whose state reads at a glance: on is a blue track with the knob at its right
// end, off a grey track with the knob at its left. The window's focus ring marks it for the
// keyboard (a border on the track vanished on a blue one).
Switch {
    id: control
    readonly property color onColor: Theme.blue
    readonly property color offColor: "#c7c7cc"
    font.pixelSize: Theme.bodySize
    spacing: 8

    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? control.onColor : control.offColor
        opacity: control.enabled ? 1.0 : 0.45
        Rectangle {
            objectName: "switchKnob"
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: "white"
            border.width: 1
            border.color: "#1f000000"
        }
    }

    contentItem: PlainLabel {
        text: control.text
        font: control.font
        color: Theme.primaryText
        opacity: control.enabled ? 1.0 : 0.45
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        leftPadding: control.text.length > 0 ? control.indicator.width + control.spacing : control.indicator.width
    }
}
