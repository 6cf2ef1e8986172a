import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// A port saved in Settings takes effect at the next start: until then each listener's row on the
// Status screen shows the port it listens on, the one clients can reach, with the saved port and
// the restart notice beside it. The four listeners run (TLS and plain WebSocket, HLS, HTTP
// polling), each on a free port of its own; each port is changed in Settings by keyboard and
// saved with Return, the alert answered by Return at one size and by a click at the other.
// Besides off screen, it runs on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "StatusPorts"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    // Each listener: its Settings field, its Status row and the port it was started on.
    property var listeners: []
    property var usedPorts: []

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    // A free port no listener of this test has used or been given.
    function newPort() {
        for (;;) {
            const port = services.freePort()
            if (usedPorts.indexOf(port) < 0) {
                usedPorts.push(port)
                return port
            }
        }
    }

    function typeText(text) {
        for (const character of text)
            keyClick(character)
    }

    function initTestCase() {
        // Every listener on: ports of their own, free now (each screen test runs a server of its own).
        const plain = newPort(), hls = newPort(), poll = newPort()
        services.setDefault("com.ostrel.Marquelle.plainWSEnabled", true)
        services.setDefault("com.ostrel.Marquelle.plainWSPort", plain)
        services.setDefault("com.ostrel.Marquelle.hlsEnabled", true)
        services.setDefault("com.ostrel.Marquelle.hlsPort", hls)
        services.setDefault("com.ostrel.Marquelle.httpPollEnabled", true)
        services.setDefault("com.ostrel.Marquelle.httpPollPort", poll)
        services.setDefault("hasShownTutorial", true)
        const app = services.mainModel
        tryVerify(() => app.startupFinished, 30000)
        const status = app.statusViewModel
        // The model follows the server from the first time Status is shown.
        app.statusScreenShown()
        tryCompare(status, "serverState", "serverRunning", 30000)
        tryVerify(() => status.runningServerPort > 0)
        usedPorts.push(status.runningServerPort)
        listeners = [
            { field: "portField", row: "wssRow", port: status.runningServerPort },
            { field: "plainPortField", row: "wsRow", port: plain },
            { field: "hlsPortField", row: "hlsRow", port: hls },
            { field: "httpPollPortField", row: "httpRow", port: poll },
        ]
        for (const listener of listeners)
            tryVerify(() => services.acceptsConnections(listener.port), 30000, listener.row + " does not listen on " + listener.port)
        window = mainWindow.createObject(null, { appModel: app })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // Types `port` into the Settings field `name` and saves it with Return; the restart alert is
    // answered by Return, or by a click on its OK.
    function savePort(settings, name, port, byKeyboard) {
        const field = find(settings, name)
        verify(field && Checks.shown(field), name)
        // As Tab gives it the keyboard: the page scrolls it into view.
        field.forceActiveFocus(Qt.TabFocusReason)
        tryVerify(() => field.activeFocus && Checks.visibleRect(field, window) !== null)
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        typeText(String(port))
        compare(field.text, String(port), name + " at " + sizeName() + ", the keyboard on " + describe(focused()))
        keyClick(Qt.Key_Return)
        const alert = find(settings, "restartAlert")
        tryVerify(() => alert.opened, 10000, "saving " + name + " asks for no restart")
        if (byKeyboard)
            keyClick(Qt.Key_Return)
        else
            mouseClick(alert.standardButton(Dialog.Ok))
        tryVerify(() => !alert.visible)
        // The keyboard goes back to the field the alert came from.
        tryVerify(() => focused() === field, 5000, "after the alert the keyboard is on " + describe(focused()))
        // The window hands it back once the events in hand are done: a frame later it has settled.
        window.update()
        waitForRendering(window.contentItem)
        compare(focused(), field, "after the alert the keyboard went on to " + describe(focused()))
    }

    function test_1_eachRowShowsThePortInUseBesideTheSavedOne() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const byKeyboard = size.width === 600
            const settings = select("settings")
            const saved = {}
            for (const listener of listeners) {
                saved[listener.row] = newPort()
                savePort(settings, listener.field, saved[listener.row], byKeyboard)
            }

            const status = select("status")
            for (const listener of listeners) {
                const row = find(status, listener.row)
                verify(row && Checks.shown(row), listener.row + " is not shown")
                compare(find(row, "portText").text, String(listener.port),
                        listener.row + " shows a port its listener is not on")
                const pending = find(row, "savedPortText")
                verify(pending && Checks.shown(pending), listener.row + " does not say a port was saved")
                verify(pending.text.indexOf(String(saved[listener.row])) >= 0, pending.text)
                verify(pending.text.indexOf("restart") >= 0, pending.text)
                // What the row shows is what a client can reach.
                verify(services.acceptsConnections(listener.port), listener.row + ": " + listener.port + " refuses")
                verify(!services.acceptsConnections(saved[listener.row]),
                       listener.row + ": the saved " + saved[listener.row] + " already listens")
            }
            compare(String(find(find(status, "wssRow"), "dot").color), "#34c759")
            const notice = find(status, "restartNotice")
            verify(notice && Checks.shown(notice), "no restart notice")
            // The HLS row, the one the first report was about, in view for the picture.
            const hls = find(status, "hlsRow")
            let flick = hls.parent
            while (flick && flick.contentY === undefined)
                flick = flick.parent
            verify(flick, "the Status page does not scroll")
            flick.contentY = Math.max(0, Math.min(hls.mapToItem(flick.contentItem, 0, 0).y - 40,
                                                  flick.contentHeight - flick.height))
            tryVerify(() => Checks.visibleRect(find(hls, "savedPortText"), window) !== null)
            snapshot("status-port-pending")
        }
    }
}
