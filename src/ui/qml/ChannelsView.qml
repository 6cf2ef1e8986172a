import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Channels tab: the channels by type, the channel-type choice, the editor sheet, the question
// before a channel is deleted and the error alert. Everything it shows comes from its
// ChannelsScreenModel.
Rectangle {
    id: screen
    property var windowModel: null
    // The window's folder chooser, for the editors.
    property var folderChooser: null
    readonly property alias model: channelsModel
    readonly property alias typePrompt: typePrompt
    readonly property alias errorAlert: errorAlert
    readonly property alias deleteAlert: deleteAlert
    readonly property alias sheet: sheet
    color: Theme.windowBackground

    ChannelsScreenModel {
        id: channelsModel
        windowModel: screen.windowModel
    }

    // The rows shown, by channel id.
    property var rowsById: ({})
    function listedIds() {
        return channelsModel.videoChannels.concat(channelsModel.musicChannels, channelsModel.photoChannels).map(c => c.id)
    }

    // Asks before deleting the channel of `row`. Once it is deleted the keyboard goes where the
    // row was: to the next row's Delete (the one before when it was the last), or to the button
    // that makes a channel when none is left; with its ring when the keyboard asked.
    function askToDelete(row) {
        const ids = listedIds()
        const at = ids.indexOf(row.channel.id)
        afterDelete.askedId = row.channel.id
        afterDelete.deletedId = ""
        afterDelete.nextId = at + 1 < ids.length ? ids[at + 1] : at > 0 ? ids[at - 1] : ""
        afterDelete.reason = row.deleteButton.activeFocus ? row.deleteButton.focusReason : Qt.MouseFocusReason
        channelsModel.requestDelete(row.channel.id)
    }
    QtObject {
        id: afterDelete
        property string askedId: ""
        // The channel whose deletion was confirmed, until the keyboard has been placed after it.
        property string deletedId: ""
        property string nextId: ""
        property int reason: Qt.OtherFocusReason
    }
    function placeKeyboardAfterDelete() {
        if (afterDelete.deletedId === "" || listedIds().indexOf(afterDelete.deletedId) >= 0)
            return
        const row = afterDelete.nextId !== "" ? rowsById[afterDelete.nextId] : null
        const content = channelContent.item
        const target = row ? row.deleteButton
                     : content && content.createButton ? content.createButton : addChannelButton
        afterDelete.deletedId = ""
        if (target && target.visible && target.enabled)
            target.forceActiveFocus(afterDelete.reason)
    }
    Connections {
        target: channelsModel
        // Once the rows of the new list are made.
        function onChannelsChanged() { Qt.callLater(screen.placeKeyboardAfterDelete) }
        function onErrorChanged() {
            if (channelsModel.showingError)
                afterDelete.deletedId = ""
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ScreenTitle {
            text: "Channels"
            Button {
                id: addChannelButton
                objectName: "addChannelButton"
                text: "Add"
                icon.source: "image://symbol/plus"
                ToolTip.visible: hovered
                ToolTip.text: "Create a new channel"
                onClicked: typePrompt.open()
            }
        }

        Loader {
            id: channelContent
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: channelsModel.hasChannels ? channelList
                           : (channelsModel.isLibraryEmpty ? noMedia : noChannels)
        }
    }

    Component {
        id: noMedia
        Item {
            ColumnLayout {
                objectName: "noMediaState"
                anchors.centerIn: parent
                spacing: 16
                SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "books.vertical"; size: 48; color: Theme.secondaryText }
                PlainLabel { Layout.alignment: Qt.AlignHCenter; text: "No Media Imported"; font.pixelSize: Theme.title2Size; font.weight: Font.Medium }
                PlainLabel {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 400
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: "Channels are built from your imported media library. Visit the Library tab to scan and import your movies, shows, and music before creating channels."
                }
            }
        }
    }

    Component {
        id: noChannels
        Item {
            readonly property alias createButton: createButton
            ColumnLayout {
                objectName: "noChannelsState"
                anchors.centerIn: parent
                spacing: 16
                SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "tv"; size: 48; color: Theme.secondaryText }
                PlainLabel { Layout.alignment: Qt.AlignHCenter; text: "No Channels Configured"; font.pixelSize: Theme.title2Size; font.weight: Font.Medium }
                PlainLabel {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 300
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: "Create channels to organize your media into curated broadcast-style streams."
                }
                Button {
                    id: createButton
                    objectName: "createChannelButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 8
                    highlighted: true
                    text: "Create Channel"
                    icon.source: "image://symbol/plus"
                    onClicked: typePrompt.open()
                }
            }
        }
    }

    Component {
        id: channelList
        PageScrollView {
            id: channelPage
            objectName: "channelList"
            ColumnLayout {
                width: channelPage.availableWidth
                spacing: 16
                Repeater {
                    model: [
                        { key: "video", label: "Video Channels", symbol: "tv.circle.fill", empty: "No video channels configured" },
                        { key: "music", label: "Music Channels", symbol: "music.note.tv", empty: "No music channels configured" },
                        { key: "photo", label: "Photo Channels", symbol: "photo.on.rectangle.angled", empty: "No photo channels configured" }
                    ]
                    delegate: FormSection {
                        id: section
                        required property var modelData
                        readonly property var channelRows: modelData.key === "video" ? channelsModel.videoChannels
                                                  : modelData.key === "music" ? channelsModel.musicChannels
                                                  : channelsModel.photoChannels
                        objectName: modelData.key + "Section"
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        header: RowLayout {
                            spacing: 6
                            SymbolIcon { symbol: section.modelData.symbol; size: 14; color: Theme.secondaryText }
                            PlainLabel { text: section.modelData.label; font.weight: Font.DemiBold }
                        }
                        PlainLabel {
                            objectName: "emptyText"
                            visible: section.channelRows.length === 0
                            text: section.modelData.empty
                            color: Theme.secondaryText
                        }
                        Repeater {
                            model: section.channelRows
                            delegate: ChannelRow {
                                id: channelRow
                                required property var modelData
                                Layout.fillWidth: true
                                channel: modelData
                                onEdit: channelsModel.editChannel(modelData.id)
                                onRemove: screen.askToDelete(channelRow)
                                Component.onCompleted: screen.rowsById[modelData.id] = channelRow
                                Component.onDestruction: {
                                    if (screen.rowsById[modelData.id] === channelRow)
                                        delete screen.rowsById[modelData.id]
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // Opens, as every alert does, with its first choice ringed, so the keyboard that opened it
    // goes on from there.
    Alert {
        id: typePrompt
        objectName: "channelTypePrompt"
        title: "Channel Type"
        preferredWidth: 360
        padding: 16
        defaultButton: videoChoice
        // The prompt is as tall as its choices (a child that fills the dialog would leave the
        // dialog at its bare title's height, with the choices running out of it).
        contentItem: ColumnLayout {
            spacing: 8
            PlainLabel {
                objectName: "typePromptMessage"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                visible: !channelsModel.hasMusicInLibrary
                text: "Music channels require music in your library. Add music files to your library locations first."
            }
            Button { id: videoChoice; objectName: "videoChannelChoice"; Layout.fillWidth: true; text: "Video Channel"; onClicked: { typePrompt.close(); channelsModel.createChannel("video") } }
            Button { objectName: "musicChannelChoice"; Layout.fillWidth: true; text: "Music Channel"; enabled: channelsModel.hasMusicInLibrary; onClicked: { typePrompt.close(); channelsModel.createChannel("music") } }
            Button { objectName: "photoChannelChoice"; Layout.fillWidth: true; text: "Photo Channel"; onClicked: { typePrompt.close(); channelsModel.createChannel("photo") } }
            Button { objectName: "typePromptCancel"; Layout.fillWidth: true; text: "Cancel"; onClicked: typePrompt.close() }
        }
    }

    Popup {
        id: sheet
        objectName: "editorSheet"
        parent: Overlay.overlay
        anchors.centerIn: Overlay.overlay
        modal: true
        // Escape gives up the edit, as Cancel does; clicking outside does nothing.
        closePolicy: Popup.CloseOnEscape
        // Takes the keyboard when it opens, so Escape reaches it before any field is clicked.
        focus: true
        visible: channelsModel.editor !== null
        onClosed: if (channelsModel.editor) channelsModel.editor.cancel()
        // The editor's first field takes typing as soon as the sheet is open, whichever comes
        // last: the sheet opening or its editor loading.
        function focusFirstField() {
            const editorView = contentItem.item
            if (opened && editorView && editorView.firstField && !editorView.firstField.activeFocus)
                editorView.firstField.forceActiveFocus(Qt.OtherFocusReason)
        }
        onOpened: Qt.callLater(focusFirstField)
        width: Math.min(Overlay.overlay ? Overlay.overlay.width - 20 : 560, 560)
        height: Math.min(Overlay.overlay ? Overlay.overlay.height - 20 : 680, 680)
        padding: 0
        contentItem: Loader {
            objectName: "editorLoader"
            readonly property var editor: channelsModel.editor
            onLoaded: Qt.callLater(sheet.focusFirstField)
            sourceComponent: !editor ? null
                           : editor.kind === "video" ? videoEditor
                           : editor.kind === "music" ? musicEditor : photoEditor
        }
    }
    Component { id: videoEditor; VideoChannelEditor { editor: channelsModel.editor; folderChooser: screen.folderChooser } }
    Component { id: musicEditor; MusicChannelEditor { editor: channelsModel.editor } }
    Component { id: photoEditor; PhotoChannelEditor { editor: channelsModel.editor; folderChooser: screen.folderChooser } }

    Alert {
        id: deleteAlert
        objectName: "deleteAlert"
        title: "Delete Channel"
        padding: 16
        visible: channelsModel.confirmingDelete
        // Cancel: Return keeps the channel.
        defaultButton: cancelDeleteButton
        PlainLabel { objectName: "deleteMessage"; width: parent.width; wrapMode: Text.WordWrap; text: channelsModel.deleteMessage }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmDeleteButton"
                text: "Delete"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    afterDelete.deletedId = afterDelete.askedId
                    channelsModel.confirmDelete()
                    deleteAlert.close()
                }
            }
            Button { id: cancelDeleteButton; objectName: "cancelDeleteButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
        onClosed: channelsModel.cancelDelete()
    }

    Alert {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        preferredWidth: 360
        padding: 16
        visible: channelsModel.showingError
        onClosed: channelsModel.showingError = false
        standardButtons: Dialog.Ok
        PlainLabel {
            objectName: "errorText"
            width: parent.width
            wrapMode: Text.WordWrap
            text: channelsModel.errorMessage.length > 0 ? channelsModel.errorMessage : "An unknown error occurred"
        }
    }
}
