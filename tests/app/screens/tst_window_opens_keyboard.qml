import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The keyboard has a place as the window opens, before its first frame is drawn (a window that
// maps black for a while on a loaded machine): the selected sidebar row holds it, without a ring,
// so an arrow typed at once moves through the screens and Tab goes on into the page, rather than
// the keys going nowhere. At 600 by 400 and 1280 by 800, with a screenshot once the keys are in.
ScreenTestCase {
    id: test
    name: "WindowOpensKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
    }

    function cleanup() {
        if (window)
            window.destroy()
        window = null
        wait(0)
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function test_keysTypedAsTheWindowOpensArrive() {
        for (const size of sizes) {
            const tabs = services.mainModel.tabs
            services.mainModel.selectedTab = tabs[0].id
            window = mainWindow.createObject(null, { appModel: services.mainModel, width: size.width, height: size.height })
            verify(window)
            // As soon as the window has the keyboard from the window system, and no later.
            window.requestActivate()
            tryVerify(() => window.active, 10000)
            const home = focused()
            verify(home !== null && Checks.within(home, find(window.contentItem, "sidebar")),
                   "as the window opens the keyboard rests on " + describe(home))
            verify(home.visualFocus !== true, "the opening's keyboard place shows a ring before any key")
            // Up on the first row stays there and shows where the keyboard is.
            keyClick(Qt.Key_Up)
            compare(services.mainModel.selectedTab, tabs[0].id, "Up on the first row")
            verify(focused() === home && home.visualFocus, "Up on the first row leaves it without a ring")
            keyClick(Qt.Key_Down)
            compare(services.mainModel.selectedTab, tabs[1].id, "Down typed as the window opens")
            verify(focused() && focused().objectName === "sidebar-" + tabs[1].id && focused().visualFocus,
                   "Down leaves the ringed keyboard on " + describe(focused()))
            keyClick(Qt.Key_Up)
            compare(services.mainModel.selectedTab, tabs[0].id, "Up typed as the window opens")
            resizeWindow(window, size)
            snapshot("window-opens-keyboard")
            keyClick(Qt.Key_Tab)
            verify(focused() && !Checks.within(focused(), find(window.contentItem, "sidebar")),
                   "Tab goes on into the page, not to " + describe(focused()))
            window.destroy()
            window = null
            wait(0)
        }
    }
}
