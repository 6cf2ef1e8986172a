import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The devices that have logged in, from the least to the most recently connected, each with a
// button that forgets it at once.
Rectangle {
    id: screen
    objectName: "devicesScreen"
    required property var viewModel
    color: Theme.windowBackground

    ColumnLayout {
        objectName: "devicesEmpty"
        anchors.centerIn: parent
        spacing: 16
        visible: screen.viewModel.devices.length === 0
        SymbolIcon { Layout.alignment: Qt.AlignHCenter; symbol: "laptopcomputer"; size: 48; color: Theme.tertiaryText }
        ColumnLayout {
            spacing: 8
            PlainLabel {
                Layout.alignment: Qt.AlignHCenter
                text: "No Devices"
                font.pixelSize: Theme.title2Size
                font.weight: Font.Medium
            }
            PlainLabel { Layout.alignment: Qt.AlignHCenter; text: "No devices have connected yet"; color: Theme.secondaryText }
        }
    }

    ScrollView {
        objectName: "devicesList"
        anchors.fill: parent
        anchors.margins: 16
        visible: screen.viewModel.devices.length > 0
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            FormSection {
                header: PlainLabel {
                    text: "Known Devices"
                    font.pixelSize: Theme.headlineSize
                    font.weight: Font.DemiBold
                    color: Theme.secondaryText
                }
                Repeater {
                    model: screen.viewModel.devices
                    delegate: RowLayout {
                        id: row
                        required property var modelData
                        objectName: "device-" + modelData.id
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        spacing: 12
                        SymbolIcon { Layout.preferredWidth: 32; symbol: "laptopcomputer"; size: 22; color: Theme.secondaryText }
                        ColumnLayout {
                            spacing: 2
                            PlainLabel { text: row.modelData.name; font.pixelSize: Theme.headlineSize; font.weight: Font.DemiBold }
                            RowLayout {
                                spacing: 8
                                PlainLabel {
                                    text: row.modelData.shortIdentifier
                                    font.pixelSize: Theme.captionSize
                                    font.family: Theme.monospaceFamily
                                    color: Theme.secondaryText
                                }
                                PlainLabel { text: "•"; font.pixelSize: Theme.captionSize; color: Theme.tertiaryText }
                                PlainLabel { text: row.modelData.lastConnected; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        ToolButton {
                            objectName: "forget-" + row.modelData.id
                            flat: true
                            icon.source: "image://symbol/xmark.circle?color=" + encodeURIComponent(String(Theme.secondaryText))
                            ToolTip.visible: hovered
                            ToolTip.text: "Forget this device"
                            onClicked: screen.viewModel.removeDevice(row.modelData.id)
                        }
                    }
                }
            }
            PlainLabel {
                objectName: "devicesCount"
                Layout.leftMargin: 8
                text: screen.viewModel.countText
                font.pixelSize: Theme.captionSize
                color: Theme.tertiaryText
            }
        }
    }
}
