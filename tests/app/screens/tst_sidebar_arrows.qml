import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The sidebar as GNOME and KDE have it: one Tab stop, which the selected row takes; Up and Down
// move through the rows and show each row's page as they reach it (Home and End go to the ends),
// Return shows the page of the row with the keyboard; Tab goes from the sidebar into the page,
// Shift+Tab from the page's first control back to the sidebar, and from the sidebar round to the
// page's last control. Quit is the sidebar's last row: Down from About reaches it without
// quitting, Return or Space there quits (as Ctrl+Q does anywhere). Clicked, a row shows its page
// and takes the keyboard without a ring; the arrows go on from it. Besides off screen, it runs on
// X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "SidebarArrows"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var tabs: ["locations", "library", "channels", "providers", "devices", "settings", "status", "about"]
    property var quits: null
    Component {
        id: quitSpy
        SignalSpy { signalName: "quitRequested" }
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        quits = quitSpy.createObject(test, { target: services.mainModel })
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function row(tab) { return find(window.contentItem, tab === "quit" ? "quitButton" : "sidebar-" + tab) }
    function detail() { return find(window.contentItem, "detail") }

    // The keyboard is on the row of `tab`, with its ring, and its page shows.
    function verifyOnRow(tab, what) {
        const item = row(tab)
        tryVerify(() => focused() === item, 5000, what + ": the keyboard is on " + describe(focused()) + ", not on " + tab)
        verify(item.visualFocus, what + ": " + tab + " has the keyboard but shows no ring")
        if (tab !== "quit")
            compare(services.mainModel.selectedTab, tab, what + ": the page shown")
    }

    // Every stop Tab visits from where the keyboard is now, once round.
    function tabStops() {
        const stops = []
        for (let i = 0; i < 300; ++i) {
            keyClick(Qt.Key_Tab)
            const item = focused()
            if (!item || stops.indexOf(item) >= 0)
                break
            stops.push(item)
        }
        return stops
    }

    function test_1_byKeyboard() {
        for (const size of sizes) {
            resizeWindow(window, size)
            select("locations")
            row("locations").forceActiveFocus(Qt.TabFocusReason)

            // One stop: of the sidebar Tab visits only the selected row; Quit is not a stop.
            const outside = tabStops().filter(item => !Checks.within(item, detail()))
            compare(outside.map(describe).join(", "), "sidebar-locations", "the sidebar's Tab stops")

            // Shift+Tab from the page's first control comes back to it.
            keyClick(Qt.Key_Backtab)
            verifyOnRow("locations", "Shift+Tab after a round of Tab")

            // Down shows each page in turn, and Quit comes last without quitting.
            for (let i = 1; i < tabs.length; ++i) {
                keyClick(Qt.Key_Down)
                verifyOnRow(tabs[i], "Down from " + tabs[i - 1])
                if (tabs[i] === "status")
                    snapshot("sidebar-arrows")
            }
            keyClick(Qt.Key_Down)
            verifyOnRow("quit", "Down from About")
            compare(services.mainModel.selectedTab, "about", "reaching Quit changes the page")
            keyClick(Qt.Key_Down)
            verifyOnRow("quit", "Down at the end")
            compare(quits.count, 0, "reaching Quit quit")
            snapshot("sidebar-arrows-quit")
            for (let i = tabs.length - 1; i >= 0; --i) {
                keyClick(Qt.Key_Up)
                verifyOnRow(tabs[i], "Up to " + tabs[i])
            }
            keyClick(Qt.Key_Up)
            verifyOnRow("locations", "Up at the top")
            keyClick(Qt.Key_End)
            verifyOnRow("quit", "End")
            keyClick(Qt.Key_Home)
            verifyOnRow("locations", "Home")

            // Tab goes into the page at once, and Shift+Tab comes back to the selected row.
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            verifyOnRow("channels", "Down twice")
            keyClick(Qt.Key_Tab)
            verify(focused() && Checks.within(focused(), detail()),
                   "the first Tab from the sidebar went to " + describe(focused()) + ", not into the page")
            keyClick(Qt.Key_Backtab)
            verifyOnRow("channels", "Shift+Tab from the page")
            // Shift+Tab from the sidebar goes round to the page's last control, and Tab from
            // there comes back to the sidebar's row.
            keyClick(Qt.Key_Backtab)
            verify(focused() && Checks.within(focused(), detail()),
                   "Shift+Tab from the sidebar went to " + describe(focused()) + ", not into the page")
            keyClick(Qt.Key_Tab)
            verifyOnRow("channels", "Tab from the page's last control")

            // Return shows the page of a row that has the keyboard without being shown (the
            // keyboard put there by the program, as a sheet that closes does).
            select("devices")
            row("settings").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(services.mainModel.selectedTab, "settings", "Return on Settings")

            // Return and Space on Quit quit.
            keyClick(Qt.Key_End)
            verifyOnRow("quit", "End")
            keyClick(Qt.Key_Return)
            compare(quits.count, 1, "Return on Quit")
            keyClick(Qt.Key_Space)
            compare(quits.count, 2, "Space on Quit")
            quits.clear()
        }
    }

    function test_2_byMouse() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const tab of tabs) {
                mouseClick(row(tab))
                compare(services.mainModel.selectedTab, tab)
                const clicked = row(tab)
                tryVerify(() => focused() === clicked, 5000, "a click on " + tab + " left the keyboard on " + describe(focused()))
                verify(!find(window.contentItem, "focusRing").visible, "a click on " + tab + " put a ring on it")
            }
            // The arrows go on from the row clicked, now with the ring.
            mouseClick(row("status"))
            keyClick(Qt.Key_Up)
            verifyOnRow("settings", "Up after a click on Status")
            snapshot("sidebar-arrows-by-mouse")
            mouseClick(row("quit"))
            compare(quits.count, 1, "a click on Quit")
            quits.clear()
        }
    }
}
