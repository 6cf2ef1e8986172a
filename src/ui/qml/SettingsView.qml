import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The listener ports and switches and the server password. Ports are typed as texts and tested on
// every keystroke; switches change the settings at once; saving stores each modified group, and a
// changed listener setting asks for a restart.
Rectangle {
    id: screen
    objectName: "settingsScreen"
    required property var viewModel
    color: Theme.windowBackground

    Component.onCompleted: {
        viewModel.loadCurrentSettings()
        focusPasswordIfAsked()
    }
    // Sent here from elsewhere (the Status screen's notice): the field gets the keyboard.
    function focusPasswordIfAsked() {
        if (!viewModel.passwordFocusRequested)
            return
        passwordField.forceActiveFocus()
        viewModel.passwordFocusHandled()
    }
    Connections {
        target: screen.viewModel
        function onPasswordFocusRequestedChanged() { screen.focusPasswordIfAsked() }
    }

    ScreenTitle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: "Settings"
    }

    PageScrollView {
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        ColumnLayout {
            width: Math.min(parent.width - 32, Theme.formMaxWidth)
            x: 16
            spacing: 16

            // The password comes first: until one is set, no client can log in.
            FormSection {
                objectName: "securitySection"
                header: SectionHeader { title: "Security"; symbol: "lock" }
                PlainLabel {
                    objectName: "passwordMissingText"
                    visible: !screen.viewModel.passwordSet
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "No server password is set. Clients cannot log in until you set one."
                    color: Theme.warningText
                    font.pixelSize: Theme.captionSize
                }
                RowLayout {
                    Layout.fillWidth: true
                    PlainLabel { text: screen.viewModel.passwordSet ? "New Password" : "Password" }
                    TextField {
                        id: passwordField
                        objectName: "passwordField"
                        Layout.preferredWidth: 200
                        Layout.fillWidth: true
                        Layout.maximumWidth: 260
                        placeholderText: screen.viewModel.passwordSet ? "Type to change" : "Type to set"
                        echoMode: screen.viewModel.passwordRevealed ? TextInput.Normal : TextInput.Password
                        text: screen.viewModel.password
                        onTextEdited: screen.viewModel.password = text
                        onAccepted: screen.viewModel.commitPassword()
                    }
                    ToolButton {
                        objectName: "revealButton"
                        flat: true
                        icon.source: "image://symbol/" + (screen.viewModel.passwordRevealed ? "eye.slash" : "eye")
                                     + "?color=" + encodeURIComponent(String(Theme.secondaryText))
                        Accessible.name: screen.viewModel.passwordRevealed ? "Hide" : "Show"
                        onClicked: screen.viewModel.passwordRevealed = !screen.viewModel.passwordRevealed
                    }
                    Item { Layout.fillWidth: true }
                }
                RowLayout {
                    objectName: "passwordSavedRow"
                    visible: screen.viewModel.passwordSavedText.length > 0
                    spacing: 6
                    SymbolIcon { symbol: "checkmark.circle.fill"; size: 14; color: Theme.green }
                    PlainLabel {
                        objectName: "passwordSavedText"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: screen.viewModel.passwordSavedText
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                }
                Caption { text: "The password is stored only as a verifier and never shown. Clients log in with it." }
            }

            FormSection {
                header: SectionHeader { title: "Secure WebSocket"; symbol: "network" }
                SettingsPortRow {
                    fieldName: "portField"
                    text: screen.viewModel.portText
                    message: screen.viewModel.portError
                    onEdited: (value) => screen.viewModel.portText = value
                    onReturnPressed: screen.viewModel.commitPort()
                }
            }

            FormSection {
                header: SectionHeader { title: "Plain WebSocket (No TLS)"; symbol: "lock.open" }
                ToggleSwitch {
                    objectName: "plainSwitch"
                    text: "Enable Plain WebSocket Listener"
                    checked: screen.viewModel.plainWSEnabled
                    onToggled: screen.viewModel.plainWSEnabled = checked
                }
                SettingsPortRow {
                    visible: screen.viewModel.plainWSEnabled
                    fieldName: "plainPortField"
                    text: screen.viewModel.plainPortText
                    message: screen.viewModel.plainPortError
                    onEdited: (value) => screen.viewModel.plainPortText = value
                    onReturnPressed: screen.viewModel.saveAllChanges()
                }
                Caption { text: "Accepts unencrypted WebSocket connections. Use when an upstream proxy (e.g., Caddy, nginx) terminates TLS." }
            }

            FormSection {
                header: SectionHeader { title: "HLS (HTTP)"; symbol: "play.tv" }
                ToggleSwitch {
                    objectName: "hlsSwitch"
                    text: "Enable HLS Server"
                    checked: screen.viewModel.hlsEnabled
                    onToggled: screen.viewModel.hlsEnabled = checked
                }
                SettingsPortRow {
                    visible: screen.viewModel.hlsEnabled
                    fieldName: "hlsPortField"
                    text: screen.viewModel.hlsPortText
                    message: screen.viewModel.hlsPortError
                    onEdited: (value) => screen.viewModel.hlsPortText = value
                    onReturnPressed: screen.viewModel.saveAllChanges()
                }
                Caption { text: "Serves HLS playlists and segments over HTTP for Apple Watch." }
            }

            FormSection {
                header: SectionHeader { title: "HTTP Polling (watchOS)"; symbol: "applewatch" }
                ToggleSwitch {
                    objectName: "httpPollSwitch"
                    text: "Enable HTTP Polling Server"
                    checked: screen.viewModel.httpPollEnabled
                    onToggled: screen.viewModel.httpPollEnabled = checked
                }
                SettingsPortRow {
                    visible: screen.viewModel.httpPollEnabled
                    fieldName: "httpPollPortField"
                    text: screen.viewModel.httpPollPortText
                    message: screen.viewModel.httpPollPortError
                    onEdited: (value) => screen.viewModel.httpPollPortText = value
                    onReturnPressed: screen.viewModel.saveAllChanges()
                }
                Caption { text: "Accepts HTTP polling connections from Apple Watch clients that cannot use WebSocket." }
            }

            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "saveChangesButton"
                    text: "Save Changes"
                    highlighted: true
                    enabled: screen.viewModel.canSave
                    onClicked: screen.viewModel.saveFromButton()
                }
            }
            Item { Layout.preferredHeight: 8 }
        }
    }

    Connections {
        target: screen.viewModel
        function onShowRestartAlertChanged() {
            if (screen.viewModel.showRestartAlert)
                restartAlert.open()
            else
                restartAlert.close()
        }
    }

    Alert {
        id: restartAlert
        objectName: "restartAlert"
        title: "Restart Required"
        padding: 16
        // Its one button is OK: Escape is OK too.
        closePolicy: Popup.CloseOnEscape
        PlainLabel {
            objectName: "restartMessage"
            width: parent.width
            wrapMode: Text.WordWrap
            text: "Server settings have been changed. Please restart the application for changes to take effect."
        }
        standardButtons: Dialog.Ok
        onClosed: if (screen.viewModel.showRestartAlert) screen.viewModel.acknowledgeRestart()
    }

    component Caption: PlainLabel {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
    }
}
