import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The About screen: name, version, copyright, the support links and the log report panel.
Rectangle {
    id: screen
    color: Theme.windowBackground
    readonly property alias logPanel: logPanel
    // The first steps, shown again on request (they open by themselves only on the first launch).
    signal gettingStartedRequested()

    AboutModel { id: about }

    ScreenTitle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: "About"
    }

    PageScrollView {
        id: scroll
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        ColumnLayout {
            width: Math.min(scroll.availableWidth - 32, Theme.formMaxWidth)
            x: 16
            spacing: 16

            FormSection {
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    Layout.bottomMargin: 12
                    spacing: 12
                    SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "play.rectangle.fill"; size: 48; color: Theme.blue }
                    PlainLabel {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Marquelle Server"
                        font.pixelSize: Theme.title2Size
                        font.weight: Font.DemiBold
                    }
                    PlainLabel {
                        objectName: "versionText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: "Version " + about.versionText
                        color: Theme.secondaryText
                    }
                }
            }

            FormSection {
                header: SectionHeader { title: "Legal"; symbol: "doc.text" }
                PlainLabel { Layout.fillWidth: true; wrapMode: Text.Wrap; text: about.copyrightText; color: Theme.secondaryText }
            }

            FormSection {
                header: SectionHeader { title: "Support"; symbol: "questionmark.circle" }
                LinkRow {
                    objectName: "emailSupportRow"
                    symbol: "envelope"
                    title: "Email Support"
                    detail: about.supportEmail.length > 0 ? about.supportEmail : "No support address is set"
                    onActivated: about.openEmailSupport()
                }
                LinkRow {
                    objectName: "supportWebsiteRow"
                    symbol: "globe"
                    title: "Support Website"
                    detail: about.hasSupportWebsite ? "" : "No support website is set"
                    showArrow: about.hasSupportWebsite
                    onActivated: about.openSupportWebsite()
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    SymbolIcon { symbol: "book.fill" }
                    PlainLabel { text: "Getting Started"; Layout.fillWidth: true }
                    Button {
                        objectName: "gettingStartedButton"
                        text: "Show"
                        ToolTip.visible: hovered
                        ToolTip.text: "Show the first steps again"
                        onClicked: screen.gettingStartedRequested()
                    }
                }
            }

            FormSection {
                Layout.bottomMargin: 16
                header: SectionHeader { title: "Logging"; symbol: "doc.text.magnifyingglass" }
                LogSubmissionPanel { id: logPanel; Layout.fillWidth: true }
            }
        }
    }
}
