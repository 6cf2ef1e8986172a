import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// A listener switched on or off in Settings starts or stops at the next start: until then its row
// on the Status screen says so, and the restart notice shows. The server runs the TLS WebSocket
// and HLS; the plain WebSocket and HTTP polling are switched on and HLS off, saved, and the rows
// say what a restart will do (and what the server does meanwhile is what they show: the listeners
// switched on do not listen yet, HLS still does). Switched back, nothing waits for a restart. By
// keyboard (Space on the switches, Return on Save and on the alert) at one size, by clicks at the
// other. Besides off screen, it runs on X11 with a window manager. Screenshots at 600 by 400 and
// 1280 by 800.
ScreenTestCase {
    id: test
    name: "StatusListenerPending"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    property int plainPort: 0
    property int hlsPort: 0
    property int pollPort: 0

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        // Ports of their own, free now; the plain WebSocket and HTTP polling are off, HLS on.
        plainPort = services.freePort()
        do { hlsPort = services.freePort() } while (hlsPort === plainPort)
        do { pollPort = services.freePort() } while (pollPort === plainPort || pollPort === hlsPort)
        services.setDefault("com.ostrel.Marquelle.plainWSEnabled", false)
        services.setDefault("com.ostrel.Marquelle.plainWSPort", plainPort)
        services.setDefault("com.ostrel.Marquelle.hlsEnabled", true)
        services.setDefault("com.ostrel.Marquelle.hlsPort", hlsPort)
        services.setDefault("com.ostrel.Marquelle.httpPollEnabled", false)
        services.setDefault("com.ostrel.Marquelle.httpPollPort", pollPort)
        services.setDefault("hasShownTutorial", true)
        const app = services.mainModel
        tryVerify(() => app.startupFinished, 30000)
        app.statusScreenShown()
        tryCompare(app.statusViewModel, "serverState", "serverRunning", 30000)
        tryVerify(() => services.acceptsConnections(hlsPort), 30000, "HLS does not listen on " + hlsPort)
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

    // Sets the three switches of Settings ({plainSwitch: on, …}) and saves, by keyboard or by
    // clicks, answering the restart alert the same way. Saving what the server started with asks
    // for no restart (`askedToRestart` false).
    function saveSwitches(wanted, byKeyboard, askedToRestart) {
        const settings = select("settings")
        for (const name of ["plainSwitch", "hlsSwitch", "httpPollSwitch"]) {
            const control = find(settings, name)
            verify(control && Checks.shown(control), name)
            if (control.checked === wanted[name])
                continue
            if (byKeyboard) {
                find(window.contentItem, "sidebar-settings").forceActiveFocus(Qt.TabFocusReason)
                tabTo(name)
                keyClick(Qt.Key_Space)
            } else {
                Checks.scrollingViewOf(control).contentY = Math.max(0, control.mapToItem(Checks.scrollingViewOf(control).contentItem, 0, 0).y - 40)
                waitForRendering(window.contentItem)
                mouseClick(control)
            }
            tryCompare(control, "checked", wanted[name], 5000, name)
        }
        const save = find(settings, "saveChangesButton")
        tryVerify(() => save.enabled, 5000, "nothing to save")
        if (byKeyboard) {
            tabTo("saveChangesButton")
            keyClick(Qt.Key_Return)
        } else {
            const flick = Checks.scrollingViewOf(save)
            flick.contentY = Math.max(0, flick.contentHeight - flick.height)
            waitForRendering(window.contentItem)
            mouseClick(save)
        }
        const alert = find(settings, "restartAlert")
        if (!askedToRestart) {
            tryVerify(() => !save.enabled, 5000, "the switches are not saved")
            waitForRendering(window.contentItem)
            verify(!alert.visible, "saving what the server started with asks for a restart")
            return
        }
        tryVerify(() => alert.opened, 10000, "saving the switches asks for no restart")
        if (byKeyboard)
            keyClick(Qt.Key_Return)
        else
            mouseClick(alert.standardButton(Dialog.Ok))
        tryVerify(() => !alert.visible)
    }

    // The row `name` of Status shows, with `note` under it ("" for none).
    function verifyRow(status, name, port, note) {
        const row = find(status, name)
        verify(row && Checks.shown(row), name + " is not shown")
        compare(find(row, "portText").text, String(port), name + "'s port")
        const pending = find(row, "switchPendingText")
        verify(pending, name + " has no place for a pending switch")
        if (note.length === 0) {
            verify(!Checks.shown(pending), name + " says \"" + pending.text + "\"")
            return row
        }
        verify(Checks.shown(pending), name + " does not say it waits for a restart")
        compare(pending.text, note, name)
        return row
    }

    function test_1_aSwitchedListenerWaitsForTheRestart() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const byKeyboard = size.width === 600
            saveSwitches({ plainSwitch: true, hlsSwitch: false, httpPollSwitch: true }, byKeyboard, true)

            const status = select("status")
            const ws = verifyRow(status, "wsRow", plainPort, "Starts after a restart")
            const http = verifyRow(status, "httpRow", pollPort, "Starts after a restart")
            verifyRow(status, "hlsRow", hlsPort, "Stops after a restart")
            // Not running yet: no green dot, no client count.
            for (const row of [ws, http]) {
                verify(String(find(row, "dot").color) !== String(Theme.green), row.objectName + " has a green dot")
                verify(!Checks.shown(find(row, "clientCountText")), row.objectName + " counts clients")
            }
            verify(!Checks.shown(find(find(status, "hlsRow"), "savedPortText")))
            const notice = find(status, "restartNotice")
            verify(notice && Checks.shown(notice), "no restart notice")
            verify(find(status, "restartNoticeText").text.indexOf("Port changed") < 0,
                   "the notice blames a port: " + find(status, "restartNoticeText").text)
            // What the rows say is what the server does until then.
            verify(!services.acceptsConnections(plainPort), "the plain WebSocket already listens")
            verify(!services.acceptsConnections(pollPort), "HTTP polling already listens")
            verify(services.acceptsConnections(hlsPort), "HLS stopped before the restart")
            // The Server section at the top of the page, every note in view.
            const page = Checks.scrollingViewOf(notice)
            page.contentY = 0
            waitForRendering(window.contentItem)
            for (const name of ["wsRow", "httpRow", "hlsRow"]) {
                const note = find(find(status, name), "switchPendingText")
                const area = Checks.visibleRect(note, window)
                verify(area && area.height >= note.height - 1, name + "'s note is out of view at the top of the page")
            }
            snapshot("status-listener-pending")

            // Switched back: nothing waits for a restart.
            saveSwitches({ plainSwitch: false, hlsSwitch: true, httpPollSwitch: false }, byKeyboard, false)
            const again = select("status")
            verify(!Checks.shown(find(again, "wsRow")), "the plain WebSocket row stays")
            verify(!Checks.shown(find(again, "httpRow")), "the HTTP polling row stays")
            verifyRow(again, "hlsRow", hlsPort, "")
            verify(!Checks.shown(find(again, "restartNotice")), "the restart notice stays")
        }
    }
}
