import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Status screen: the listeners with their ports and clients (and those switched on or off
// since the start, which a restart starts or stops), a server failure with Retry, the restart
// notice, the firewall warning, the running playback sessions and the connected clients.
// Everything shown is read from the status model; the screen keeps nothing of its own.
Rectangle {
    id: screen
    required property var viewModel
    // Called each time the screen is shown (the window's model starts observation and polling).
    signal shown()
    // The no-password notice was clicked: the window shows the password field.
    signal passwordSettingRequested()
    color: Theme.windowBackground

    readonly property string serverState: viewModel ? viewModel.serverState : "idle"

    function stateColor(state) {
        switch (state) {
        case "serverRunning": return Theme.green
        case "serverFailed": return Theme.red
        case "serverStarting": return Theme.yellow
        default: return Theme.gray
        }
    }

    Component.onCompleted: shown()

    ScreenTitle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: "Status"
    }

    PageScrollView {
        id: scroll
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, Theme.formMaxWidth)
            x: 16
            spacing: 16

            // Until a password is set nobody can log in: the notice takes the user to the field.
            Button {
                id: passwordNotice
                objectName: "passwordNotice"
                visible: screen.viewModel.passwordMissing
                Layout.fillWidth: true
                text: "No server password is set. Set one in the server's Settings."
                ToolTip.visible: hovered
                ToolTip.text: "Open Settings at the password field"
                onClicked: screen.passwordSettingRequested()
                background: Rectangle {
                    radius: 8
                    color: passwordNotice.down ? "#ffe2b8" : passwordNotice.hovered ? "#fff0d9" : "#fff6e8"
                    border.color: Theme.orange
                    border.width: 1
                }
                contentItem: RowLayout {
                    spacing: 8
                    SymbolIcon { symbol: "exclamationmark.triangle.fill"; color: Theme.orange }
                    PlainLabel {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: passwordNotice.text
                    }
                    PlainLabel { text: "Set Password"; color: Theme.linkText; font.weight: Font.Medium }
                    SymbolIcon { symbol: "chevron.right"; size: 12; color: Theme.blue }
                }
            }

            FormSection {
                header: SectionHeader { title: "Server"; symbol: "server.rack" }

                // Each row shows the port its listener is on, which clients can reach, and beside
                // it a port saved since, until a restart applies it.
                ListenerRow {
                    objectName: "wssRow"
                    label: "WSS"
                    dotColor: screen.stateColor(screen.serverState)
                    port: screen.viewModel.runningServerPort > 0 && screen.serverState === "serverRunning"
                          ? screen.viewModel.runningServerPort : screen.viewModel.configuredPort
                    savedPort: screen.viewModel.configuredPort
                    clientCountText: screen.viewModel.clientCountText(screen.viewModel.tlsClientCount)
                }
                // A listener switched on in Settings since the start shows too, grey, on the port
                // it will start on.
                ListenerRow {
                    objectName: "wsRow"
                    readonly property bool running: screen.viewModel.plainListenerActive && screen.viewModel.plainListenerPort > 0
                    visible: running || pendingChange === "starts"
                    label: "WS"
                    dotColor: running ? Theme.green : Theme.gray
                    port: running ? screen.viewModel.plainListenerPort : screen.viewModel.plainConfiguredPort
                    savedPort: screen.viewModel.plainConfiguredPort
                    clientCountText: running ? screen.viewModel.clientCountText(screen.viewModel.plainClientCount) : ""
                    pendingChange: screen.viewModel.plainPendingChange
                }
                ListenerRow {
                    objectName: "httpRow"
                    readonly property bool running: screen.viewModel.httpPollServerActive
                    visible: running || pendingChange === "starts"
                    label: "HTTP"
                    dotColor: running ? Theme.green : Theme.gray
                    port: running && screen.viewModel.httpPollRunningPort > 0 ? screen.viewModel.httpPollRunningPort
                                                                               : screen.viewModel.httpPollServerPort
                    savedPort: screen.viewModel.httpPollServerPort
                    clientCountText: running ? screen.viewModel.clientCountText(screen.viewModel.httpPollClientCount) : ""
                    pendingChange: screen.viewModel.httpPollPendingChange
                }
                ListenerRow {
                    objectName: "hlsRow"
                    readonly property bool running: screen.viewModel.hlsServerActive
                    visible: running || pendingChange === "starts"
                    label: "HLS"
                    dotColor: running ? Theme.green : Theme.gray
                    port: running && screen.viewModel.hlsRunningPort > 0 ? screen.viewModel.hlsRunningPort
                                                                        : screen.viewModel.hlsServerPort
                    savedPort: screen.viewModel.hlsServerPort
                    clientCountText: ""
                    pendingChange: screen.viewModel.hlsPendingChange
                }

                RowLayout {
                    objectName: "serverErrorRow"
                    visible: screen.serverState === "serverFailed"
                    Layout.fillWidth: true
                    spacing: 8
                    SymbolIcon { Layout.alignment: Qt.AlignTop; symbol: "exclamationmark.triangle.fill"; color: Theme.red }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 2
                        PlainLabel { text: "Server Error"; font.pixelSize: Theme.subheadlineSize; font.weight: Font.Medium }
                        PlainLabel {
                            objectName: "serverErrorMessage"
                            Layout.fillWidth: true
                            text: screen.viewModel.serverMessage
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                    Button {
                        objectName: "retryButton"
                        Layout.alignment: Qt.AlignTop
                        text: "Retry"
                        font.pixelSize: Theme.captionSize
                        highlighted: true
                        onClicked: screen.viewModel.retryServer()
                    }
                }

                RowLayout {
                    objectName: "restartNotice"
                    visible: screen.viewModel.restartRequired
                    Layout.fillWidth: true
                    spacing: 8
                    SymbolIcon { symbol: "info.circle.fill"; color: Theme.orange }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel { text: "Restart Required"; font.pixelSize: Theme.subheadlineSize; font.weight: Font.Medium }
                        PlainLabel {
                            objectName: "restartNoticeText"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: screen.viewModel.restartNoticeText
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                }

                RowLayout {
                    objectName: "firewallRow"
                    visible: screen.viewModel.hasFirewallWarning
                    Layout.fillWidth: true
                    spacing: 8
                    SymbolIcon {
                        Layout.alignment: Qt.AlignTop
                        symbol: "shield.lefthalf.filled.trianglebadge.exclamationmark"
                        color: Theme.orange
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 2
                        PlainLabel { text: "Firewall Issue Detected"; font.pixelSize: Theme.subheadlineSize; font.weight: Font.Medium }
                        PlainLabel {
                            objectName: "firewallMessage"
                            Layout.fillWidth: true
                            text: screen.viewModel.firewallWarning
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                    }
                }
            }

            // How a client reaches this server: what to type or pick in a client, and the
            // fingerprint it pins. The listeners' ports are the rows of the Server section.
            FormSection {
                objectName: "connectSection"
                header: SectionHeader { title: "Connect a Client"; symbol: "laptopcomputer" }
                InfoRow {
                    label: "Server Name"
                    PlainLabel {
                        objectName: "serverNameText"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: screen.viewModel.serverName
                    }
                }
                InfoRow {
                    label: "Host Name"
                    PlainLabel {
                        objectName: "hostNameText"
                        Layout.fillWidth: true
                        wrapMode: Text.WrapAnywhere
                        text: screen.viewModel.hostName.length > 0 ? screen.viewModel.hostName : "None on this network"
                        color: screen.viewModel.hostName.length > 0 ? Theme.primaryText : Theme.secondaryText
                        font.family: screen.viewModel.hostName.length > 0 ? Theme.monospaceFamily : Theme.bodyFamily
                    }
                }
                InfoRow {
                    label: "Addresses"
                    ColumnLayout {
                        objectName: "addressList"
                        Layout.fillWidth: true
                        spacing: 2
                        PlainLabel {
                            visible: screen.viewModel.lanAddresses.length === 0
                            text: "No network address"
                            color: Theme.secondaryText
                        }
                        Repeater {
                            model: screen.viewModel.lanAddresses
                            delegate: PlainLabel {
                                required property string modelData
                                objectName: "lanAddress"
                                Layout.fillWidth: true
                                wrapMode: Text.WrapAnywhere
                                text: modelData
                                font.family: Theme.monospaceFamily
                            }
                        }
                    }
                }
                InfoRow {
                    label: "Certificate SHA-256"
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        PlainLabel {
                            objectName: "fingerprintText"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            // Lines break only between bytes (after a colon, where an invisible
                            // break is offered), so every line starts with a whole pair to compare.
                            wrapMode: Text.WordWrap
                            text: screen.viewModel.certificateFingerprint.length > 0
                                  ? screen.viewModel.certificateFingerprint.replace(/:/g, ":\u200b")
                                  : "Made when the server first starts"
                            font.family: screen.viewModel.certificateFingerprint.length > 0 ? Theme.monospaceFamily : Theme.bodyFamily
                            font.pixelSize: Theme.captionSize
                            color: screen.viewModel.certificateFingerprint.length > 0 ? Theme.primaryText : Theme.secondaryText
                        }
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            spacing: 0
                            ToolButton {
                                objectName: "copyFingerprintButton"
                                Layout.alignment: Qt.AlignHCenter
                                visible: screen.viewModel.certificateFingerprint.length > 0
                                icon.source: "image://symbol/" + (copiedTimer.running ? "checkmark" : "doc.on.doc") + "?color="
                                             + encodeURIComponent(String(Theme.secondaryText))
                                Accessible.name: "Copy"
                                ToolTip.visible: hovered
                                ToolTip.text: "Copy the fingerprint"
                                onClicked: {
                                    screen.viewModel.copyText(screen.viewModel.certificateFingerprint)
                                    copiedTimer.restart()
                                }
                            }
                            // Says for a moment that the copy happened: the pasteboard shows nothing.
                            PlainLabel {
                                objectName: "fingerprintCopied"
                                Layout.alignment: Qt.AlignHCenter
                                visible: copiedTimer.running
                                text: "Copied"
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                            Timer { id: copiedTimer; interval: 2000 }
                        }
                    }
                }
            }

            FormSection {
                header: SectionHeader {
                    objectName: "streamingHeader"
                    title: "Streaming"
                    symbol: "play.circle"
                    showBadge: screen.viewModel.transcodingSessions.length > 0
                    badgeCount: screen.viewModel.transcodingSessions.length
                }
                PlainLabel {
                    objectName: "streamingEmpty"
                    visible: screen.viewModel.transcodingSessions.length === 0
                    text: "No active streaming sessions"
                    color: Theme.secondaryText
                }
                Repeater {
                    objectName: "sessionRows"
                    model: screen.viewModel.transcodingSessions
                    delegate: SessionRow { required property var modelData; session: modelData; Layout.fillWidth: true }
                }
            }

            FormSection {
                Layout.bottomMargin: 16
                header: SectionHeader {
                    objectName: "connectionsHeader"
                    title: "Connections"
                    symbol: "network"
                    showBadge: screen.viewModel.socketConnections.length > 0
                    badgeCount: screen.viewModel.socketConnections.length
                }
                PlainLabel {
                    objectName: "connectionsEmpty"
                    visible: screen.viewModel.socketConnections.length === 0
                    text: "No active connections"
                    color: Theme.secondaryText
                }
                Repeater {
                    objectName: "connectionRows"
                    model: screen.viewModel.socketConnections
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 8
                        Item {
                            implicitWidth: 20
                            implicitHeight: 20
                            SymbolIcon { anchors.centerIn: parent; symbol: "desktopcomputer"; color: Theme.secondaryText }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel {
                                objectName: "connectionDevice"
                                Layout.fillWidth: true
                                text: modelData.deviceName
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            PlainLabel {
                                objectName: "connectionAddress"
                                Layout.fillWidth: true
                                text: modelData.clientAddress
                                font.family: Theme.monospaceFamily
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                                elide: Text.ElideRight
                            }
                            PlainLabel {
                                text: screen.viewModel.connectedText(modelData.connectedAt)
                                font.pixelSize: Theme.captionSize
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }
        }
    }

    // A labelled row of the connection section: the label in a fixed column, the value beside it.
    component InfoRow: RowLayout {
        property string label: ""
        default property alias value: valueSlot.data
        Layout.fillWidth: true
        spacing: 12
        PlainLabel {
            Layout.preferredWidth: 130
            Layout.alignment: Qt.AlignTop
            text: parent.label
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        ColumnLayout { id: valueSlot; Layout.fillWidth: true; spacing: 2 }
    }
}
