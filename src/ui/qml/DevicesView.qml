import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The devices that have logged in, from the least to the most recently connected, each with a
// button that forgets it. Forgetting asks first (a forgotten device has to log in again), and the
// page then says what was removed, in place of the list when it was the last.
Rectangle {
    id: screen
    objectName: "devicesScreen"
    required property var viewModel
    // Positions of the selected rows: a click selects one row, Ctrl+click adds or drops one, and
    // Delete (or Backspace) forgets every selected device.
    property var selectedPositions: []
    // What was last forgotten, said on the page; empty until something is.
    property string removedText: ""
    readonly property alias forgetAlert: forgetAlert
    color: Theme.windowBackground

    // Asks before forgetting the devices at `positions`. The alert keeps the devices themselves: a
    // device that connects while it is open moves the rows.
    function askToForget(positions) {
        const devices = screen.viewModel.devices
        const asked = positions.filter(p => p >= 0 && p < devices.length)
                               .map(p => ({ id: devices[p].id, name: devices[p].name }))
        if (asked.length === 0)
            return
        forgetAlert.devices = asked
        forgetAlert.open()
    }
    function forget(devices) {
        if (devices.length === 0)
            return
        for (const device of devices)
            screen.viewModel.removeDevice(device.id)
        removedText = devices.length === 1 ? "\u201c" + devices[0].name + "\u201d was removed."
                                           : devices.length + " devices were removed."
    }
    function selectRow(position, adding) {
        if (!adding) {
            selectedPositions = [position]
        } else if (selectedPositions.indexOf(position) >= 0) {
            selectedPositions = selectedPositions.filter(p => p !== position)
        } else {
            selectedPositions = selectedPositions.concat([position])
        }
        devicesList.forceActiveFocus()
    }
    function deleteSelected() {
        if (selectedPositions.length === 0)
            return
        askToForget(selectedPositions)
    }
    Connections {
        target: screen.viewModel
        // A changed list makes the old positions meaningless.
        function onDevicesChanged() { screen.selectedPositions = [] }
    }

    ScreenTitle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: "Devices"
    }

    ColumnLayout {
        objectName: "devicesEmpty"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: titleBar.height / 2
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
            PlainLabel {
                objectName: "devicesEmptyText"
                Layout.alignment: Qt.AlignHCenter
                text: screen.removedText.length > 0 ? screen.removedText : "No devices have connected yet"
                color: Theme.secondaryText
            }
        }
    }

    // Out to the window's edge, so its scroll bar lies in the margin beside the list.
    PageScrollView {
        id: devicesList
        objectName: "devicesList"
        anchors.fill: parent
        anchors.topMargin: titleBar.height
        anchors.leftMargin: 16
        anchors.bottomMargin: 16
        visible: screen.viewModel.devices.length > 0
        focusPolicy: Qt.ClickFocus
        Keys.onDeletePressed: screen.deleteSelected()
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Backspace) {
                screen.deleteSelected()
                event.accepted = true
            }
        }
        ColumnLayout {
            width: Math.min(devicesList.availableWidth - 16, Theme.formMaxWidth)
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
                        required property int index
                        readonly property bool selected: screen.selectedPositions.indexOf(index) >= 0
                        objectName: "device-" + modelData.id
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        Layout.bottomMargin: 4
                        spacing: 12
                        SymbolIcon {
                            id: rowIcon
                            Layout.preferredWidth: 32
                            symbol: "laptopcomputer"
                            size: 22
                            color: Theme.secondaryText
                            // The selection mark and the click that selects span the whole row,
                            // under its contents.
                            Item {
                                z: -1
                                x: -rowIcon.x - 8
                                y: -rowIcon.y - 4
                                width: row.width + 16
                                height: row.height + 8
                                Rectangle {
                                    objectName: "selectionMark"
                                    anchors.fill: parent
                                    radius: 6
                                    visible: row.selected
                                    color: Theme.selection
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: (mouse) => screen.selectRow(row.index, (mouse.modifiers & Qt.ControlModifier) !== 0)
                                }
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainLabel {
                                Layout.fillWidth: true
                                text: row.modelData.name
                                font.pixelSize: Theme.headlineSize
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                PlainLabel {
                                    text: row.modelData.shortIdentifier
                                    font.pixelSize: Theme.captionSize
                                    font.family: Theme.monospaceFamily
                                    color: Theme.secondaryText
                                }
                                PlainLabel { text: "•"; font.pixelSize: Theme.captionSize; color: Theme.secondaryText }
                                PlainLabel {
                                    Layout.fillWidth: true
                                    text: row.modelData.lastConnected
                                    font.pixelSize: Theme.captionSize
                                    color: Theme.secondaryText
                                    elide: Text.ElideRight
                                }
                            }
                        }
                        ToolButton {
                            objectName: "forget-" + row.modelData.id
                            flat: true
                            icon.source: "image://symbol/xmark.circle?color=" + encodeURIComponent(String(Theme.secondaryText))
                            ToolTip.visible: hovered
                            ToolTip.text: "Forget this device"
                            onClicked: screen.askToForget([row.index])
                        }
                    }
                }
            }
            PlainLabel {
                objectName: "removedNotice"
                Layout.leftMargin: 8
                visible: screen.removedText.length > 0
                text: screen.removedText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            PlainLabel {
                objectName: "devicesCount"
                Layout.leftMargin: 8
                text: screen.viewModel.countText
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
    }

    Alert {
        id: forgetAlert
        objectName: "forgetAlert"
        // The devices asked about ({id, name}).
        property var devices: []
        readonly property var names: devices.map(d => d.name)
        title: names.length > 1 ? "Forget " + names.length + " Devices" : "Forget Device"
        preferredWidth: 380
        padding: 16
        // Cancel: Return keeps the devices.
        defaultButton: cancelForgetButton
        PlainLabel {
            objectName: "forgetMessage"
            width: parent.width
            wrapMode: Text.WordWrap
            text: (forgetAlert.names.length === 1 ? "\u201c" + forgetAlert.names[0] + "\u201d"
                                                  : forgetAlert.names.length + " devices")
                  + " will have to log in again to use this server."
        }
        footer: DialogButtonBox {
            Button {
                objectName: "confirmForgetButton"
                text: "Forget"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    const devices = forgetAlert.devices
                    forgetAlert.close()
                    screen.selectedPositions = []
                    screen.forget(devices)
                }
            }
            Button { id: cancelForgetButton; objectName: "cancelForgetButton"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }
}
