import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The metadata providers by what they supply, with the add-provider sheet, the delete
// confirmation, the credential check's result, and a notice while no TMDB credential is set.
Rectangle {
    id: screen
    required property var viewModel
    readonly property alias addProviderSheet: addProviderSheet
    objectName: "providersScreen"
    color: Theme.windowBackground

    // The title and Add stay in both states; below them the empty state or the list.
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ScreenTitle {
            objectName: "providersTitle"
            text: "Metadata Providers"
            Button {
                objectName: "toolbarAddButton"
                text: "Add"
                icon.source: "image://symbol/plus"
                ToolTip.visible: hovered
                ToolTip.text: "Add a metadata provider"
                onClicked: screen.viewModel.openCreate()
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            ColumnLayout {
                objectName: "providersEmpty"
                anchors.centerIn: parent
                visible: screen.viewModel.isEmpty
                spacing: 16
                SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "server.rack"; size: 48; color: Theme.secondaryText }
                PlainLabel {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No Providers Configured"
                    font.pixelSize: Theme.title2Size
                    font.weight: Font.Medium
                }
                PlainLabel {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 300
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    objectName: "emptyText"
                    text: "Add metadata providers like TMDB or OMDB to fetch movie and show information, or LRCLib for song lyrics. Music is described by the files' own tags."
                    color: Theme.secondaryText
                }
                Button {
                    objectName: "addProviderButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 8
                    text: "Add Provider"
                    icon.source: "image://symbol/plus"
                    highlighted: true
                    onClicked: screen.viewModel.openCreate()
                }
            }

            // Out to the window's edge, so its scroll bar lies in the margin beside the list.
            PageScrollView {
                id: providersPage
                objectName: "providersList"
                anchors.fill: parent
                anchors.rightMargin: -16
                visible: !screen.viewModel.isEmpty
                ColumnLayout {
                    width: Math.min(providersPage.availableWidth - 16, Theme.formMaxWidth)
                    spacing: 12
                    Repeater {
                        model: [
                            { name: "movieSection", title: "Movie & TV Show Providers", rows: screen.viewModel.movieProviders },
                            { name: "musicSection", title: "Music Providers", rows: screen.viewModel.musicProviders },
                            { name: "lyricsSection", title: "Lyrics Providers", rows: screen.viewModel.lyricsProviders },
                        ]
                        delegate: FormSection {
                            id: section
                            required property var modelData
                            objectName: modelData.name
                            visible: modelData.rows.length > 0
                            header: PlainLabel { text: section.modelData.title; color: Theme.secondaryText; font.weight: Font.Medium }
                            Repeater {
                                model: section.modelData.rows
                                delegate: ProviderRow {
                                    required property var modelData
                                    provider: modelData
                                    onEditRequested: screen.viewModel.openEdit(modelData.id)
                                    onDeleteRequested: screen.viewModel.requestDelete(modelData.id)
                                }
                            }
                        }
                    }
                    FormSection {
                        objectName: "tmdbNotice"
                        visible: !screen.viewModel.hasTMDBKey
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            RowLayout {
                                SymbolIcon { symbol: "exclamationmark.triangle.fill"; color: Theme.orange }
                                PlainLabel { text: "TMDB API Key Recommended"; color: Theme.warningText; font.pixelSize: Theme.headlineSize; font.weight: Font.DemiBold }
                            }
                            PlainLabel {
                                Layout.fillWidth: true
                                wrapMode: Text.WordWrap
                                text: "Recommendations rely heavily on TMDB keywords. Add a TMDB provider with an API Read Access Token to significantly improve recommendation quality."
                                font.pixelSize: Theme.subheadlineSize
                                color: Theme.secondaryText
                            }
                            PlainLabel {
                                Layout.fillWidth: true
                                wrapMode: Text.WordWrap
                                text: "To configure: Add Provider > The Movie Database (TMDB), then paste your API Read Access Token from www.themoviedb.org/settings/api."
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }
        }
    }

    AddProviderSheet { id: addProviderSheet; viewModel: screen.viewModel }

    Alert {
        id: deleteAlert
        objectName: "deleteAlert"
        title: "Delete Provider"
        preferredWidth: 360
        padding: 16
        visible: screen.viewModel.confirmingDelete
        // Cancel: Return keeps the provider.
        defaultButton: cancelDeleteButton
        PlainLabel { objectName: "deleteMessage"; width: parent.width; wrapMode: Text.WordWrap; text: screen.viewModel.deleteMessage }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmDeleteButton"
                text: "Delete"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: screen.viewModel.confirmDelete()
            }
            Button { id: cancelDeleteButton; objectName: "cancelDeleteButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
        onClosed: screen.viewModel.cancelDelete()
    }

    // Over the add-provider sheet it sits below the key field (or above it), never on it: the
    // message is about the key, which stays in view beside it.
    Alert {
        id: resultAlert
        objectName: "validationAlert"
        parent: Overlay.overlay
        // Placed by its own x and y below, not in the window's middle.
        anchors.centerIn: undefined
        // Where the key field lies when the alert opens (in the overlay), or none.
        property rect field: Qt.rect(0, 0, 0, 0)
        x: parent ? (parent.width - width) / 2 : 0
        y: {
            if (!parent)
                return 0
            const centred = (parent.height - height) / 2
            const f = field
            if (f.height === 0 || centred >= f.y + f.height + 8 || centred + height <= f.y - 8)
                return centred
            if (f.y + f.height + 8 + height <= parent.height - 8)
                return f.y + f.height + 8
            if (f.y - 8 - height >= 8)
                return f.y - 8 - height
            return centred
        }
        preferredWidth: 360
        padding: 16
        title: screen.viewModel.validationAlertTitle
        visible: screen.viewModel.showValidationAlert
        closePolicy: Popup.CloseOnEscape
        onAboutToShow: {
            const key = addProviderSheet.keyField
            field = addProviderSheet.visible && key.visible
                    ? Qt.rect(key.mapToItem(parent, 0, 0).x, key.mapToItem(parent, 0, 0).y, key.width, key.height)
                    : Qt.rect(0, 0, 0, 0)
        }
        PlainLabel { objectName: "validationAlertMessage"; width: parent.width; wrapMode: Text.WordWrap; text: screen.viewModel.validationAlertMessage }
        // Return answers the alert wherever its keyboard is, however it was opened (the button
        // itself takes only Space).
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: resultAlert.opened
            onActivated: resultAlert.accept()
        }
        standardButtons: Dialog.Ok
        onClosed: screen.viewModel.showValidationAlert = false
    }
}
