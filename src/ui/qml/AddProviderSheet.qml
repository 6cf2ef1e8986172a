import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The add-provider sheet: the list of provider kinds, then the key form whose Add/Save tests the
// credential against the service before the provider is stored. It is open while the model says so.
Popup {
    id: sheet
    required property var viewModel
    objectName: "addProviderSheet"
    readonly property alias keyField: keyField
    // 450 wide and as tall as its content, so every kind shows (the list scrolls only in a window
    // too small for it); never larger than the window.
    width: Math.min(450, Overlay.overlay ? Overlay.overlay.width - 16 : 450)
    height: Math.min(Math.max(300, (viewModel.showingKeyForm ? keyForm.implicitHeight : kindList.implicitHeight)
                              + topPadding + bottomPadding),
                     Overlay.overlay ? Overlay.overlay.height - 16 : 420)
    anchors.centerIn: Overlay.overlay
    modal: true
    // Takes the keyboard while open, so Tab stays in it and Escape reaches it.
    focus: true
    // Escape gives up, in the kind list and in the key form alike, as Cancel does; a click
    // outside does nothing.
    closePolicy: Popup.CloseOnEscape
    visible: viewModel.sheetOpen
    onClosed: if (viewModel.sheetOpen) viewModel.cancelSheet()
    // The key form takes typing in its key field as soon as it shows, however it was reached: as
    // the sheet opens on it (an edit) or as it replaces the kind list. Later changes of the form
    // (a check under way) leave the keyboard where the user put it.
    readonly property bool keyFormShown: viewModel.showingKeyForm
    function focusKeyField(byKeyboard) {
        if (!opened || !viewModel.showingKeyForm)
            return
        if (keyField.visible) {
            if (!keyField.activeFocus)
                keyField.forceActiveFocus(Qt.OtherFocusReason)
            return
        }
        // A form without a key (MusicBrainz, LRCLib) has the keyboard on Add, ringed when the
        // keyboard chose the kind: the row it was on has gone.
        if (saveButton.visible && saveButton.enabled && !saveButton.activeFocus)
            saveButton.forceActiveFocus(byKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
    // The kind list opens with the keyboard on its first kind, TMDB, ringed, however the sheet was
    // opened (a click, or Space on a button left behind it): Return or Space chooses it, Tab goes on
    // to the next kind. Back from a form, the keyboard waits in `kindStart`: the first Tab goes to
    // the first kind, Shift+Tab to Cancel.
    property Item firstKind: null
    // The last kind was chosen with the keyboard (Space or Return on its ringed row).
    property bool kindChosenByKeyboard: false
    // The key is a secret: shown as dots until the eye beside it shows it, and hidden again for
    // every form that opens.
    property bool keyRevealed: false
    // Each opening starts at the top of the kind list, its first heading whole: the sheet is
    // built once, and its list kept where an earlier opening left it (scrolled to its last kind).
    onAboutToShow: {
        keyRevealed = false
        kindScroll.contentItem.contentY = kindScroll.contentItem.originY
    }
    onOpened: {
        if (viewModel.showingKeyForm)
            focusKeyField()
        else if (firstKind)
            firstKind.forceActiveFocus(Qt.TabFocusReason)
        else
            kindStart.forceActiveFocus(Qt.OtherFocusReason)
    }
    onKeyFormShownChanged: {
        keyRevealed = false
        if (keyFormShown)
            Qt.callLater(() => sheet.focusKeyField(sheet.kindChosenByKeyboard))
        else if (opened)
            kindStart.forceActiveFocus(Qt.OtherFocusReason)
    }
    padding: 12

    readonly property var kind: viewModel.kindInfo(viewModel.selectedType)
    readonly property var helpTexts: ({
        "tmdb": "Get your API Read Access Token from https://www.themoviedb.org/settings/api. Use the longer 'API Read Access Token', not the shorter 'API Key'.",
        "omdb": "Get your OMDB API key from https://www.omdbapi.com/apikey.aspx",
        "lastfm": "Get your Last.fm API key from https://www.last.fm/api/account/create. Marquelle Server never asks Last.fm: music is described by the files' own tags, folders and names.",
        "musicbrainz": "MusicBrainz is a free service that does not require an API key. It uses User-Agent identification instead. Marquelle Server never asks MusicBrainz: music is described by the files' own tags, folders and names.",
        "lrclib": "LRCLib is a free lyrics service that does not require an API key."
    })
    readonly property var sections: [
        { title: "Movie & TV Show Providers", kinds: [
            { type: "tmdb", text: "Movie, TV show, and cast metadata with images" },
            { type: "omdb", text: "Movie and TV show ratings and details" }] },
        { title: "Music Providers", kinds: [
            { type: "musicbrainz", text: "Not asked here \u2014 music comes from the files' tags" },
            { type: "lastfm", text: "Not asked here \u2014 music comes from the files' tags" }] },
        { title: "Lyrics Providers", kinds: [
            { type: "lrclib", text: "Song lyrics \u2014 no API key required" }] },
    ]

    // Where the keyboard waits as the kind list shows (no control of its own, so no ring).
    Item {
        id: kindStart
        objectName: "kindStart"
        Keys.onTabPressed: event => {
            if (sheet.firstKind)
                sheet.firstKind.forceActiveFocus(Qt.TabFocusReason)
            event.accepted = true
        }
        Keys.onBacktabPressed: event => {
            kindCancelButton.forceActiveFocus(Qt.BacktabFocusReason)
            event.accepted = true
        }
    }

    // The kind list.
    ColumnLayout {
        id: kindList
        anchors.fill: parent
        visible: !sheet.viewModel.showingKeyForm
        spacing: 6
        PlainLabel { objectName: "sheetTitle"; text: "Add Provider"; font.pixelSize: Theme.headlineSize; font.weight: Font.DemiBold }
        ScrollView {
            id: kindScroll
            objectName: "kindScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: kindsColumn.implicitHeight
            contentWidth: availableWidth
            ColumnLayout {
                id: kindsColumn
                width: kindScroll.availableWidth
                spacing: 2
                Repeater {
                    model: sheet.sections
                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel { text: modelData.title; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                        PlainLabel {
                            objectName: "musicKindsNote"
                            visible: modelData.title === "Music Providers"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: "Marquelle Server never asks these services: it describes music from the files' own tags, folders and names. They can be kept in the list, but they do not make a library scan possible."
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                        Repeater {
                            model: modelData.kinds
                            delegate: ItemDelegate {
                                id: kindRow
                                required property var modelData
                                readonly property var info: sheet.viewModel.kindInfo(modelData.type)
                                objectName: "kind-" + modelData.type
                                Layout.fillWidth: true
                                // Reached by Tab and chosen with Space, as by a click.
                                focusPolicy: Qt.StrongFocus
                                onClicked: {
                                    sheet.kindChosenByKeyboard = visualFocus
                                    sheet.viewModel.selectType(modelData.type)
                                }
                                Component.onCompleted: if (modelData.type === sheet.sections[0].kinds[0].type) sheet.firstKind = kindRow
                                contentItem: RowLayout {
                                    spacing: 12
                                    SymbolIcon { Layout.preferredWidth: 28; symbol: info.iconName; size: 20; color: info.iconColor }
                                    ColumnLayout {
                                        spacing: 2
                                        PlainLabel { text: info.displayName }
                                        PlainLabel { objectName: "kindDescription"; text: modelData.text; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                                    }
                                    Item { Layout.fillWidth: true }
                                    SymbolIcon { objectName: "kindChevron"; symbol: "chevron.right"; size: Theme.captionSize; color: Theme.tertiaryText }
                                }
                            }
                        }
                    }
                }
            }
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button { id: kindCancelButton; objectName: "cancelButton"; text: "Cancel"; onClicked: sheet.viewModel.cancelSheet() }
        }
    }

    // The key form.
    ColumnLayout {
        id: keyForm
        anchors.fill: parent
        visible: sheet.viewModel.showingKeyForm
        spacing: 8
        PlainLabel {
            objectName: "formTitle"
            text: sheet.viewModel.editing ? "Edit Provider" : sheet.kind.displayName
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
        }
        PlainLabel {
            text: sheet.kind.requiresApiKey ? "API Key" : "Configuration"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        RowLayout {
            visible: sheet.kind.requiresApiKey
            Layout.fillWidth: true
            spacing: 4
            TextField {
                id: keyField
                objectName: "apiKeyField"
                Layout.fillWidth: true
                placeholderText: "Enter API key"
                font.family: Theme.monospaceFamily
                echoMode: sheet.keyRevealed ? TextInput.Normal : TextInput.Password
                text: sheet.viewModel.apiKey
                onTextEdited: sheet.viewModel.apiKey = text
                onAccepted: sheet.viewModel.validateAndSave()
            }
            ToolButton {
                objectName: "revealKeyButton"
                flat: true
                icon.source: "image://symbol/" + (sheet.keyRevealed ? "eye.slash" : "eye")
                             + "?color=" + encodeURIComponent(String(Theme.secondaryText))
                Accessible.name: sheet.keyRevealed ? "Hide" : "Show"
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: sheet.keyRevealed ? "Hide the key" : "Show the key"
                onClicked: sheet.keyRevealed = !sheet.keyRevealed
            }
        }
        PlainLabel {
            objectName: "extractionError"
            visible: sheet.viewModel.extractionError.length > 0
            text: sheet.viewModel.extractionError
            font.pixelSize: Theme.captionSize
            color: Theme.errorText
        }
        PlainLabel {
            objectName: "helpText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: sheet.helpTexts[sheet.viewModel.selectedType] || ""
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            id: formButtons
            Button {
                objectName: "backButton"
                visible: !sheet.viewModel.editing
                text: "Back"
                icon.source: "image://symbol/chevron.left"
                onClicked: sheet.viewModel.back()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "websiteButton"
                readonly property string toolTipText: "Open " + sheet.kind.shortName + " website"
                // Room around the name, which is longer than the other buttons' words: the plain
                // label gives the button its whole width, where the style's would elide it.
                leftPadding: 12
                rightPadding: 12
                // As wide as the widest kind's name needs: a row laid out while hidden would keep
                // the width of the kind shown before.
                Layout.preferredWidth: Math.max(80, Math.ceil(Math.max(...["tmdb", "omdb", "musicbrainz", "lastfm", "lrclib"].map(
                    type => nameMetrics.advanceWidth(sheet.viewModel.kindInfo(type).shortName)))) + leftPadding + rightPadding + 2)
                FontMetrics { id: nameMetrics; font: Qt.font({ family: Theme.bodyFamily, pixelSize: Theme.bodySize }) }
                text: sheet.kind.shortName
                contentItem: PlainLabel {
                    text: parent.text
                    font: parent.font
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                ToolTip.visible: hovered
                ToolTip.text: toolTipText
                onClicked: sheet.viewModel.openWebsite()
            }
            Button { objectName: "cancelFormButton"; text: "Cancel"; onClicked: sheet.viewModel.cancelSheet() }
            BusyIndicator {
                objectName: "validatingIndicator"
                visible: sheet.viewModel.isValidating
                running: visible
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            Button {
                id: saveButton
                objectName: "saveButton"
                visible: !sheet.viewModel.isValidating
                text: sheet.viewModel.editing ? "Save" : "Add"
                highlighted: true
                enabled: sheet.viewModel.canSave && !sheet.viewModel.isValidating
                onClicked: sheet.viewModel.validateAndSave()
            }
        }
    }
}
