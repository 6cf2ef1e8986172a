import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Getting Started as the window shows it: every stop Tab reaches in the sheet shows the focus
// ring, and the page reads in lines of a bounded length however wide the window is. Besides off
// screen, on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "GettingStartedKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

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
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function openSheet() {
        services.mainModel.showTutorial = true
        const loader = find(window.contentItem, "tutorialLoader")
        tryVerify(() => loader.item !== null && loader.item.opened, 0, "Getting Started opens")
        return loader.item
    }

    // The most characters of the page's text on one line as it is laid out.
    function longestLine(text) {
        let longest = 0
        for (let y = text.topPadding + 2; y < text.contentHeight; y += 6) {
            const first = text.positionAt(text.leftPadding + 1, y)
            const last = text.positionAt(text.width - text.rightPadding - 1, y)
            longest = Math.max(longest, last - first)
        }
        return longest
    }

    function test_everyStopShowsTheRingAndLinesStayReadable() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const sheet = openSheet()
            const box = sheet.contentItem.parent
            const ring = find(window.contentItem, "focusRing")
            const stops = []
            for (let i = 0; i < 12; ++i) {
                keyClick(Qt.Key_Tab)
                const at = focused()
                if (stops.indexOf(at) >= 0)
                    break
                stops.push(at)
                verify(Checks.within(at, box), "Tab left the sheet for " + describe(at))
                tryVerify(() => ring.visible && ring.target !== null, 0,
                          "the Tab stop " + describe(at) + " at " + sizeName() + " shows no ring")
                verify(Checks.visibleRect(ring, window) !== null, "the ring round " + describe(at) + " is out of view")
                if (at.objectName === "tutorialText" || Checks.within(find(sheet.contentItem, "tutorialText"), at))
                    snapshot("getting-started-text-ringed")
            }
            verify(stops.length >= 2, "Tab reaches " + stops.length + " stops in the sheet")

            const text = find(sheet.contentItem, "tutorialText")
            const longest = longestLine(text)
            verify(longest > 30, "the page's text is laid out (" + longest + " characters on its longest line)")
            verify(longest <= 90, "the page's lines run to " + longest + " characters at " + sizeName())
            snapshot("getting-started-lines")
            mouseClick(find(sheet.contentItem, "tutorialDoneButton"))
            tryVerify(() => !services.mainModel.showTutorial, 0, "Done closes the sheet")
        }
    }
}
