import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Getting Started as the window shows it: every stop Tab reaches in the sheet shows the focus
// ring, the page's text once Tab reaches it scrolls by the arrow and page keys, and the page reads
// in lines of a bounded length however wide the window is. Besides off screen, on X11 with a
// window manager. Screenshots at 600 by 400 and 1280 by 800.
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

    // Whether the ring is drawn whole: no view round it cuts it, and its border's colour is on
    // screen in the middle of each of its four sides.
    function ringShowsWhole(ring) {
        const shown = Checks.visibleRect(ring, window)
        if (shown === null || shown.width < ring.width - 0.5 || shown.height < ring.height - 0.5)
            return false
        window.update()
        waitForRendering(window.contentItem)
        const image = grabImage(window.contentItem.parent)
        const at = ring.mapToItem(null, 0, 0)
        const edge = ring.border.width / 2
        const points = [[at.x + edge, at.y + ring.height / 2], [at.x + ring.width - edge, at.y + ring.height / 2],
                        [at.x + ring.width / 2, at.y + edge], [at.x + ring.width / 2, at.y + ring.height - edge]]
        for (const [x, y] of points) {
            if (!Qt.colorEqual(image.pixel(Math.floor(x), Math.floor(y)), Theme.focusRing))
                return false
        }
        return true
    }

    function test_textStopShowsItsRingAndScrollsByKeys() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const sheet = openSheet()
            const text = find(sheet.contentItem, "tutorialText")
            const flick = find(sheet.contentItem, "tutorialScroll").contentItem
            // The ring sits round the page's text, which has the keyboard as the sheet opens.
            const ring = find(window.contentItem.parent, "focusRing")
            let reached = false
            for (let i = 0; i < 6 && !reached; ++i) {
                keyClick(Qt.Key_Tab)
                reached = focused() === text
            }
            verify(reached, "Tab reaches the page's text at " + sizeName())
            tryVerify(() => ring.target !== null, 0, "the page's text shows a ring at " + sizeName())
            verify(ringShowsWhole(ring), "the ring round the page's text is drawn whole at " + sizeName())
            compare(flick.contentY, flick.originY)
            snapshot("getting-started-focus")

            if (flick.contentHeight <= flick.height) {
                // A page the sheet holds whole stays put.
                for (const key of [Qt.Key_Down, Qt.Key_PageDown, Qt.Key_Up, Qt.Key_PageUp])
                    keyClick(key)
                compare(flick.contentY, flick.originY, "keys move a page that fits at " + sizeName())
            } else {
                // Each key moves the page its way, from top to foot and back, and stops at the ends.
                keyClick(Qt.Key_Down)
                tryVerify(() => flick.contentY > flick.originY, 0, "Down scrolls the text at " + sizeName())
                const line = flick.contentY - flick.originY
                verify(line < flick.height / 2, "Down scrolls by a line, not " + line + " px")
                keyClick(Qt.Key_Up)
                tryCompare(flick, "contentY", flick.originY, 0, "Up scrolls back to the top")
                keyClick(Qt.Key_PageDown)
                tryVerify(() => flick.contentY - flick.originY > flick.height / 2, 0,
                          "PageDown scrolls by a page at " + sizeName())
                const lowest = flick.originY + flick.contentHeight - flick.height
                for (let i = 0; i < 40 && flick.contentY < lowest; ++i)
                    keyClick(Qt.Key_PageDown)
                compare(flick.contentY, lowest, "PageDown stops at the page's foot")
                keyClick(Qt.Key_Down)
                compare(flick.contentY, lowest, "Down at the foot stays there")
                keyClick(Qt.Key_PageUp)
                tryVerify(() => lowest - flick.contentY > flick.height / 2, 0, "PageUp scrolls up by a page")
            }
            verify(focused() === text, "the keys leave the keyboard on the text")
            verify(ringShowsWhole(ring), "the ring stays whole while the page scrolls")

            keyClick(Qt.Key_Escape)
            tryVerify(() => !services.mainModel.showTutorial, 0, "Escape closes the sheet")
        }
    }

    function test_everyStopShowsTheRingAndLinesStayReadable() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const sheet = openSheet()
            const box = sheet.contentItem.parent
            const ring = find(window.contentItem.parent, "focusRing")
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
