import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The window's folder chooser, for every screen and sheet that asks for a folder (Locations, the
// excluded folders, the channel editors): one folder, never a file. choose() opens it with a
// title and the function that takes the folder Open hands back. It opens in
// the home folder and lists the folders inside the folder shown. Open hands back the folder picked
// in the list, or the folder shown when none is picked: going into a folder picks nothing inside
// it, so opening "media" and pressing Open gives "media", not its first sub-folder. The list is a
// stop of its own for the keyboard and has it as the chooser opens, however it was opened: arrows or
// a click pick, Return goes into the picked folder (as in the desktop's file manager) and with
// nothing picked does nothing, Backspace goes up; only Open adds.
Dialog {
    id: chooser
    objectName: "folderChooser"
    // The folder whose folders are listed.
    readonly property alias currentFolder: paths.folder
    // The row picked in the list, or -1.
    property int picked: -1
    // What Open hands back.
    readonly property url selectedFolder: picked >= 0 && picked < folderCount ? paths.folders[picked].url : currentFolder
    readonly property int folderCount: paths.folders.length
    // What takes the folder when Open is pressed, for the opening in progress.
    property var takeChosen: null

    // How the list takes the keyboard as the chooser opens: with its ring when the chooser was
    // opened from the keyboard (the control that opened it showed the ring), as a click leaves it
    // otherwise.
    property int openingReason: Qt.OtherFocusReason

    // Opens the chooser titled `heading`; Open hands the folder to `take(url)`, Cancel to nobody.
    function choose(heading, take) {
        title = heading
        takeChosen = take
        const window = parent ? parent.Window.window : null
        const opener = window ? window.activeFocusItem : null
        openingReason = opener && opener.visualFocus === true ? Qt.TabFocusReason : Qt.OtherFocusReason
        open()
    }
    onAccepted: {
        const take = takeChosen
        takeChosen = null
        if (take)
            take(selectedFolder)
    }
    onRejected: takeChosen = null

    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: Math.min(520, parent ? parent.width - 32 : 520)
    height: Math.min(440, parent ? parent.height - 16 : 440)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 12

    // The folder shown and its folders, read by the rules of file addresses.
    FolderChooserModel { id: paths }
    function nameOf(url) { return paths.nameOf(url) }
    function atRoot() { return paths.atRoot }

    function goInto(url) {
        picked = -1
        paths.folder = url
        list.positionViewAtBeginning()
    }
    function goUp() {
        picked = -1
        paths.goUp()
        list.positionViewAtBeginning()
    }
    function pick(index) {
        picked = Math.max(-1, Math.min(index, folderCount - 1))
        if (picked >= 0)
            list.positionViewAtIndex(picked, ListView.Contain)
    }

    // The list is the chooser's control that has the keyboard as it opens, not whichever control
    // had it when the chooser last closed.
    onAboutToShow: {
        goInto(paths.homeFolder())
        listFrame.focus = true
    }
    onOpened: {
        listFrame.forceActiveFocus(openingReason)
        // The list already took the keyboard as the chooser opened, with no reason for a ring:
        // the reason is set anew, as it has the keyboard already.
        listFrame.focusReason = openingReason
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "folderUpButton"
                text: "Up"
                icon.source: "image://symbol/chevron.left"
                enabled: !chooser.atRoot()
                ToolTip.visible: hovered
                ToolTip.text: "Show the folder that holds this one"
                onClicked: chooser.goUp()
            }
            PlainLabel {
                objectName: "currentFolderPath"
                Layout.fillWidth: true
                text: paths.path
                elide: Text.ElideMiddle
                color: Theme.secondaryText
            }
        }

        Frame {
            id: listFrame
            objectName: "folderList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            padding: 1
            // One stop for the keyboard, whatever the number of folders.
            focusPolicy: Qt.StrongFocus
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Down) {
                    chooser.pick(chooser.picked + 1)
                } else if (event.key === Qt.Key_Up) {
                    chooser.pick(chooser.picked <= 0 ? 0 : chooser.picked - 1)
                } else if (event.key === Qt.Key_Home) {
                    chooser.pick(0)
                } else if (event.key === Qt.Key_End) {
                    chooser.pick(chooser.folderCount - 1)
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    // Return never adds: with nothing picked it is not Open.
                    if (chooser.picked >= 0)
                        chooser.goInto(chooser.selectedFolder)
                } else if (event.key === Qt.Key_Backspace) {
                    chooser.goUp()
                } else {
                    return
                }
                event.accepted = true
            }

            ListView {
                id: list
                objectName: "folderListView"
                anchors.fill: parent
                clip: true
                model: paths.folders
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: PageScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                delegate: ItemDelegate {
                    id: row
                    required property int index
                    required property var modelData
                    objectName: "folder-" + modelData.name
                    width: ListView.view.width
                    height: 28
                    // The list is the keyboard's stop; a row is picked with the arrows or a click.
                    // A click gives the list the keyboard too, so Return after it goes into the
                    // folder clicked, as after the arrows.
                    focusPolicy: Qt.NoFocus
                    highlighted: chooser.picked === index
                    onClicked: {
                        chooser.pick(index)
                        listFrame.forceActiveFocus(Qt.MouseFocusReason)
                    }
                    onDoubleClicked: chooser.goInto(modelData.url)
                    contentItem: RowLayout {
                        spacing: 8
                        // White on the picked row's highlight, as its name is: blue on it hardly shows.
                        SymbolIcon { objectName: "folderIcon"; symbol: "folder.fill"; color: row.highlighted ? "white" : Theme.blue }
                        PlainLabel {
                            Layout.fillWidth: true
                            text: row.modelData.name
                            elide: Text.ElideRight
                            color: row.highlighted ? "white" : Theme.primaryText
                        }
                    }
                    background: Rectangle { color: row.highlighted ? Theme.accent : "transparent" }
                }
            }
            PlainLabel {
                anchors.centerIn: parent
                visible: chooser.folderCount === 0
                text: "No folders inside this one"
                color: Theme.secondaryText
            }
        }

        PlainLabel {
            objectName: "chosenFolderText"
            Layout.fillWidth: true
            text: "Open adds \u201c" + chooser.nameOf(chooser.selectedFolder) + "\u201d"
            elide: Text.ElideMiddle
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
    }

    // Open first, for Tab (the list's next stop) as on screen, as the alerts put their affirmative button.
    footer: DialogButtonBox {
        Button { objectName: "folderChooserOpenButton"; text: "Open"; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        Button { objectName: "folderChooserCancelButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
    }
}
