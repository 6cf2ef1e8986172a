import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: mainWindow
    objectName: "main-window"
    title: "Marquelle Server"
    width: 700
    height: 500
    visible: true

    Label {
        anchors.centerIn: parent
        text: "Marquelle Server is running."
    }
}
