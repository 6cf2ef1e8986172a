import QtQuick
import QtQuick.Controls

// The scroll bar of every page, sheet and list: the style's, with a thumb that people can see
// against what it lies on (the style's own reads 1.5:1 on the window's background). It shows and
// fades as the style's does.
ScrollBar {
    id: bar
    contentItem: Rectangle {
        objectName: "scrollThumb"
        implicitWidth: bar.interactive ? 6 : 2
        implicitHeight: bar.interactive ? 6 : 2
        radius: width / 2
        color: bar.pressed ? Theme.scrollThumbPressed : Theme.scrollThumb
        opacity: 0

        states: State {
            name: "active"
            when: bar.policy === ScrollBar.AlwaysOn || (bar.active && bar.size < 1.0)
            PropertyChanges { bar.contentItem.opacity: 1 }
        }
        transitions: Transition {
            from: "active"
            SequentialAnimation {
                PauseAnimation { duration: 450 }
                NumberAnimation { target: bar.contentItem; duration: 200; property: "opacity"; to: 0 }
            }
        }
    }
}
