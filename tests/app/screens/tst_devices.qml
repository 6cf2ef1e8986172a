import QtQuick
import QtTest
import Marquelle

// The Devices screen over the running server's known devices: the empty state, the rows with their
// shortened identifiers and relative times, a real login, and forgetting devices: asked first,
// then told it was done.
Item {
    id: root
    width: 700
    height: 480

    Component {
        id: devicesView
        DevicesView { anchors.fill: parent }
    }

    function findChild(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findChild(children[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item)
            return findChild(item.contentItem, name)
        return null
    }

    ScreenTestCase {
        name: "DevicesScreen"
        when: windowShown

        property var model: services.mainModel.devicesViewModel

        function init() {
            admin.clearDevices()
            tryVerify(() => model.devices.length === 0)
        }

        function makeView() {
            return createTemporaryObject(devicesView, root, { viewModel: model })
        }

        function snapshot(view, name) {
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("devices-" + name))
        }

        function test_emptyState() {
            const view = makeView()
            verify(findChild(view, "devicesEmpty").visible)
            verify(!findChild(view, "devicesList").visible)
            snapshot(view, "empty")
        }

        function test_countAndIdentifiers_data() {
            return [
                { tag: "one device, identifier of 8", devices: [["a", "Den TV", "ABCDEFGH", 300]],
                  count: "1 device", shortIds: ["ABCDEFGH"], times: ["5 minutes ago"] },
                // Whole seconds are stored, so an age of seconds could read one more by the time the row
                // shows: a minute and a half reads "1 minute" for half a minute either way.
                { tag: "two devices, identifier of 9", devices: [["a", "Den TV", "ABCDEFGHI", 7200], ["b", "Phone", "é1234567xyz", 90]],
                  count: "2 devices", shortIds: ["ABCDEFGH...", "é1234567..."], times: ["2 hours ago", "1 minute ago"] },
            ]
        }
        function test_countAndIdentifiers(data) {
            for (const d of data.devices)
                admin.addDevice(d[0], d[1], d[2], d[3])
            tryVerify(() => model.devices.length === data.devices.length)
            const view = makeView()
            compare(findChild(view, "devicesCount").text, data.count)
            for (let i = 0; i < data.devices.length; ++i) {
                compare(model.devices[i].shortIdentifier, data.shortIds[i])
                compare(model.devices[i].lastConnected, data.times[i])
            }
            if (data.devices.length === 2)
                snapshot(view, "list")
        }

        function test_loginRecordsDeviceLastAndOnce() {
            admin.addDevice("Kitchen-ID", "Kitchen (old name)", "Kitchen-ID", 3600)
            admin.addDevice("other", "Other", "other", 60)
            const view = makeView()
            tryVerify(() => services.mainModel.startupFinished, 30000)
            tryVerify(() => admin.logInOnce("Kitchen", "open sesame"), 30000)
            tryVerify(() => model.devices.length === 2 && model.devices[1].name === "Kitchen", 10000)
            compare(model.devices[1].id, "Kitchen-ID")
            compare(model.devices[0].id, "other")
            compare(findChild(view, "devicesCount").text, "2 devices")
        }

        // Answers the forget alert with its Forget or Cancel button.
        function answerForget(view, button) {
            const alert = view.forgetAlert
            tryVerify(() => alert.opened, 5000, "forgetting asks first")
            mouseClick(findChild(alert.footer, button))
            tryVerify(() => !alert.visible)
        }

        function test_forgetButtonAsksFirstAndSaysItWasDone() {
            admin.addDevice("a", "Den TV", "AAAA", 60)
            admin.addDevice("b", "Phone", "BBBB", 30)
            const view = makeView()
            tryVerify(() => model.devices.length === 2)
            waitForRendering(view)
            verify(String(findChild(view, "forget-a").icon.source).startsWith("image://symbol/xmark.circle?"))
            // Cancel keeps the device.
            mouseClick(findChild(view, "forget-a"))
            tryVerify(() => view.forgetAlert.opened)
            verify(findChild(view.forgetAlert.contentItem, "forgetMessage").text.indexOf("\u201cDen TV\u201d") >= 0,
                   findChild(view.forgetAlert.contentItem, "forgetMessage").text)
            snapshot(view, "forget-asks")
            answerForget(view, "cancelForgetButton")
            compare(model.devices.length, 2)
            compare(admin.knownDeviceCount(), 2)
            // Forget removes it and says so.
            mouseClick(findChild(view, "forget-a"))
            answerForget(view, "confirmForgetButton")
            tryVerify(() => model.devices.length === 1)
            compare(admin.knownDeviceCount(), 1)
            compare(model.devices[0].id, "b")
            compare(findChild(view, "devicesCount").text, "1 device")
            tryVerify(() => findChild(view, "removedNotice").visible)
            compare(findChild(view, "removedNotice").text, "\u201cDen TV\u201d was removed.")
            snapshot(view, "after-forget")
            // The last one gone, the page says it was removed, not that none has connected yet.
            mouseClick(findChild(view, "forget-b"))
            answerForget(view, "confirmForgetButton")
            tryVerify(() => model.devices.length === 0)
            verify(findChild(view, "devicesEmpty").visible)
            compare(findChild(view, "devicesEmptyText").text, "\u201cPhone\u201d was removed.")
        }

        // A device that connects again while the alert is open moves the rows: Forget still forgets
        // the device it asked about, by name and in the list.
        function test_forgetKeepsToTheDeviceAskedAboutWhenTheListChanges() {
            admin.addDevice("a", "Den TV", "a", 300)
            admin.addDevice("b", "Phone", "b", 200)
            admin.addDevice("c", "Tablet", "c", 100)
            const view = makeView()
            tryVerify(() => model.devices.length === 3)
            mouseClick(findChild(view, "forget-b"))
            tryVerify(() => view.forgetAlert.opened)
            admin.addDevice("a", "Den TV", "a", 0)  // logs in again: it moves to the last row
            tryVerify(() => model.devices.map(d => d.id).join() === "b,c,a")
            verify(findChild(view.forgetAlert.contentItem, "forgetMessage").text.indexOf("\u201cPhone\u201d") >= 0,
                   findChild(view.forgetAlert.contentItem, "forgetMessage").text)
            answerForget(view, "confirmForgetButton")
            tryVerify(() => model.devices.length === 2)
            compare(model.devices.map(d => d.id), ["c", "a"])
            compare(findChild(view, "removedNotice").text, "\u201cPhone\u201d was removed.")
        }

        function test_deleteKeyForgetsSelectedRows() {
            for (const id of ["a", "b", "c", "d"])
                admin.addDevice(id, "Device " + id, id, 10)
            const view = makeView()
            tryVerify(() => model.devices.length === 4)
            waitForRendering(view)
            // A click selects one row; another click moves the selection; Ctrl+click adds a row.
            mouseClick(findChild(view, "device-b"), 60, 10)
            compare(view.selectedPositions, [1])
            mouseClick(findChild(view, "device-a"), 60, 10)
            mouseClick(findChild(view, "device-c"), 60, 10, Qt.LeftButton, Qt.ControlModifier)
            compare(view.selectedPositions, [0, 2])
            verify(findChild(findChild(view, "device-a"), "selectionMark").visible)
            verify(!findChild(findChild(view, "device-b"), "selectionMark").visible)
            snapshot(view, "selected")
            keyClick(Qt.Key_Delete)
            tryVerify(() => view.forgetAlert.opened)
            compare(model.devices.length, 4)
            answerForget(view, "confirmForgetButton")
            tryVerify(() => model.devices.length === 2)
            compare(findChild(view, "removedNotice").text, "2 devices were removed.")
            compare(model.devices.map(d => d.id), ["b", "d"])
            compare(view.selectedPositions, [])
            compare(findChild(view, "devicesCount").text, "2 devices")
            // Ctrl+click on a selected row drops it again; Backspace with nothing selected does nothing.
            mouseClick(findChild(view, "device-d"), 60, 10)
            mouseClick(findChild(view, "device-d"), 60, 10, Qt.LeftButton, Qt.ControlModifier)
            compare(view.selectedPositions, [])
            keyClick(Qt.Key_Backspace)
            compare(model.devices.length, 2)
            mouseClick(findChild(view, "device-d"), 60, 10)
            keyClick(Qt.Key_Backspace)
            answerForget(view, "confirmForgetButton")
            tryVerify(() => model.devices.length === 1)
            compare(model.devices[0].id, "b")
        }

        function test_removeSeveralPositions() {
            for (const id of ["a", "b", "c", "d"])
                admin.addDevice(id, "Device " + id, id, 10)
            tryVerify(() => model.devices.length === 4)
            model.removeDevicesAt([3, 1])
            compare(model.devices.length, 2)
            compare(model.devices[0].id, "a")
            compare(model.devices[1].id, "c")
            // A position past the end, and one already gone, change nothing more.
            model.removeDevicesAt([7])
            compare(model.devices.length, 2)
        }
    }
}
