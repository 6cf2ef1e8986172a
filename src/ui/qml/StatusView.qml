import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Status screen: the listeners with their ports and clients, a server failure with Retry, the
// restart notice, the firewall warning, the running playback sessions and the connected clients.
// Everything shown is read from the status model; the screen keeps nothing of its own.
Rectangle {
    id: screen
    required property var viewModel
    // Called each time the screen is shown (the window's model starts observation and polling).
    signal shown()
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

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth - 32
            x: 16
            spacing: 16

            PlainLabel {
                Layout.topMargin: 16
                text: "Status"
                font.pixelSize: Theme.title2Size
                font.weight: Font.Bold
            }

            PlainLabel {
                objectName: "passwordNotice"
                visible: screen.viewModel.passwordMissing
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "No server password is set. Set one in the server's Settings."
                color: Theme.orange
            }

            FormSection {
                header: SectionHeader { title: "Server"; symbol: "server.rack" }

                ListenerRow {
                    objectName: "wssRow"
                    label: "WSS"
                    dotColor: screen.stateColor(screen.serverState)
                    port: screen.viewModel.configuredPort
                    clientCountText: screen.viewModel.clientCountText(screen.viewModel.tlsClientCount)
                }
                ListenerRow {
                    objectName: "wsRow"
                    visible: screen.viewModel.plainListenerActive && screen.viewModel.plainListenerPort > 0
                    label: "WS"
                    dotColor: Theme.green
                    port: screen.viewModel.plainListenerPort
                    clientCountText: screen.viewModel.clientCountText(screen.viewModel.plainClientCount)
                }
                ListenerRow {
                    objectName: "httpRow"
                    visible: screen.viewModel.httpPollServerActive
                    label: "HTTP"
                    dotColor: Theme.green
                    port: screen.viewModel.httpPollServerPort
                    clientCountText: screen.viewModel.clientCountText(screen.viewModel.httpPollClientCount)
                }
                ListenerRow {
                    objectName: "hlsRow"
                    visible: screen.viewModel.hlsServerActive
                    label: "HLS"
                    dotColor: Theme.green
                    port: screen.viewModel.hlsServerPort
                    clientCountText: ""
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
                            text: "Port changed. Restart app to apply."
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
}
