import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.folderlistmodel
import Qt.labs.platform as Platform

// The folder chooser of the Locations and Library screens: one folder, never a file. It opens in
// the home folder and lists the folders inside the folder shown. Open hands back the folder picked
// in the list, or the folder shown when none is picked: going into a folder picks nothing inside
// it, so opening "media" and pressing Open gives "media", not its first sub-folder. The list is a
// stop of its own for the keyboard: arrows pick, Return goes into the picked folder, Backspace
// goes up.
Dialog {
    id: chooser
    objectName: "folderChooser"
    // The folder whose folders are listed.
    property url currentFolder
    // The row picked in the list, or -1.
    property int picked: -1
    // What Open hands back.
    readonly property url selectedFolder: picked >= 0 && picked < folders.count ? folders.get(picked, "fileUrl")
                                                                                : currentFolder
    readonly property alias folderCount: folders.count

    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    width: Math.min(520, parent ? parent.width - 32 : 520)
    height: Math.min(440, parent ? parent.height - 16 : 440)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 12

    function localPath(url) {
        const text = decodeURIComponent(String(url))
        return text.startsWith("file://") ? text.substring(7) : text
    }
    function nameOf(url) {
        const path = localPath(url)
        if (path === "/" || path === "")
            return "/"
        const trimmed = path.endsWith("/") ? path.substring(0, path.length - 1) : path
        return trimmed.substring(trimmed.lastIndexOf("/") + 1)
    }
    function parentOf(url) {
        const path = localPath(url)
        const trimmed = path.endsWith("/") && path.length > 1 ? path.substring(0, path.length - 1) : path
        const at = trimmed.lastIndexOf("/")
        return at <= 0 ? "file:///" : "file://" + encodeURI(trimmed.substring(0, at))
    }
    function atRoot() { return localPath(currentFolder) === "/" }

    function goInto(url) {
        picked = -1
        currentFolder = url
        list.positionViewAtBeginning()
    }
    function goUp() {
        if (!atRoot())
            goInto(parentOf(currentFolder))
    }
    function pick(index) {
        picked = Math.max(-1, Math.min(index, folders.count - 1))
        if (picked >= 0)
            list.positionViewAtIndex(picked, ListView.Contain)
    }

    onAboutToShow: goInto(Platform.StandardPaths.writableLocation(Platform.StandardPaths.HomeLocation))

    FolderListModel {
        id: folders
        folder: chooser.currentFolder
        showFiles: false
        showDirs: true
        showDotAndDotDot: false
        showHidden: false
        sortCaseSensitive: false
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
                text: chooser.localPath(chooser.currentFolder)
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
                    chooser.pick(folders.count - 1)
                } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && chooser.picked >= 0) {
                    chooser.goInto(folders.get(chooser.picked, "fileUrl"))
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
                model: folders
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                delegate: ItemDelegate {
                    id: row
                    required property int index
                    required property string fileName
                    required property url fileUrl
                    objectName: "folder-" + fileName
                    width: ListView.view.width
                    height: 28
                    // The list is the keyboard's stop; a row is picked with the arrows or a click.
                    focusPolicy: Qt.NoFocus
                    highlighted: chooser.picked === index
                    onClicked: chooser.pick(index)
                    onDoubleClicked: chooser.goInto(fileUrl)
                    contentItem: RowLayout {
                        spacing: 8
                        SymbolIcon { symbol: "folder.fill"; color: Theme.blue }
                        PlainLabel {
                            Layout.fillWidth: true
                            text: row.fileName
                            elide: Text.ElideRight
                            color: row.highlighted ? "white" : Theme.primaryText
                        }
                    }
                    background: Rectangle { color: row.highlighted ? Theme.accent : "transparent" }
                }
            }
            PlainLabel {
                anchors.centerIn: parent
                visible: folders.status === FolderListModel.Ready && folders.count === 0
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

    footer: DialogButtonBox {
        Button { objectName: "folderChooserCancelButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        Button { objectName: "folderChooserOpenButton"; text: "Open"; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
    }
}
