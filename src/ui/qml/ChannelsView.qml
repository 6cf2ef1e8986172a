import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Channels tab: the channels by type, the channel-type choice, the editor sheet and the error
// alert. Everything it shows comes from its ChannelsScreenModel.
Rectangle {
    id: screen
    property var windowModel: null
    // The window's folder chooser, for the editors.
    property var folderChooser: null
    readonly property alias model: channelsModel
    readonly property alias typePrompt: typePrompt
    readonly property alias errorAlert: errorAlert
    readonly property alias sheet: sheet
    color: Theme.windowBackground

    ChannelsScreenModel {
        id: channelsModel
        windowModel: screen.windowModel
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ScreenTitle {
            text: "Channels"
            Button {
                objectName: "addChannelButton"
                text: "Add"
                icon.source: "image://symbol/plus"
                ToolTip.visible: hovered
                ToolTip.text: "Create a new channel"
                onClicked: typePrompt.open()
            }
        }

        Loader {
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
                                required property var modelData
                                Layout.fillWidth: true
                                channel: modelData
                                onEdit: channelsModel.editChannel(modelData.id)
                                onRemove: channelsModel.deleteChannel(modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: typePrompt
        objectName: "channelTypePrompt"
        title: "Channel Type"
        anchors.centerIn: Overlay.overlay
        modal: true
        focus: true
        width: 360
        padding: 16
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
            Button { objectName: "videoChannelChoice"; Layout.fillWidth: true; text: "Video Channel"; onClicked: { typePrompt.close(); channelsModel.createChannel("video") } }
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
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        anchors.centerIn: Overlay.overlay
        modal: true
        focus: true
        width: 360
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
