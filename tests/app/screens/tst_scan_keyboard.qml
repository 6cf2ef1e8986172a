import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Scan Now in the Library screen hands the keyboard to Cancel Scan, which takes its place while the
// scan runs, and the scan card stays in view; when the scan ends (cancelled, or complete after its
// moment of "Scan Complete", while the ringed status line holds it) the keyboard is back on Scan Now.
// Pressed by keyboard the ring follows; clicked, the page does not move either. Besides off screen, it runs on X11 with a window manager.
// Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "ScanKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    property string mediaFolder: ""
    property int films: 0

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    // New films, so that the next scan has files to write (and waits at the first while writes are held).
    function addFilms(count) {
        for (let i = 0; i < count; ++i) {
            ++films
            services.addFilm(mediaFolder, "Film Number " + films + " (" + (1960 + films) + ").mp4")
        }
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        mediaFolder = services.makeFolder("ScanMedia")
        addFilms(2)
        services.configureProvider(true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        const locations = select("locations")
        locations.folderChosen("file://" + mediaFolder)
        tryVerify(() => locations.viewModel.locations.length === 1)
    }

    function cleanupTestCase() {
        services.holdLibraryWrites(false)
        if (window)
            window.destroy()
    }

    // A test that fails part way leaves no writes held for the next.
    function cleanup() {
        services.holdLibraryWrites(false)
    }

    // The library at rest: nothing shows as running, and no scan thread is still at work. A
    // cancelled scan stops showing at once but finishes the file in hand, and the next scan waits
    // for it before it shows anything.
    function waitForLibraryAtRest(library) {
        tryVerify(() => !library.busy && !services.libraryWorkRunning(), 30000,
                  "the library's work never ends")
    }

    function libraryScreen() {
        const screen = select("library")
        tryVerify(() => find(screen, "libraryPage").visible)
        waitForLibraryAtRest(screen.viewModel)
        return screen
    }

    // The keyboard is on `item` and stays there once the events in hand and the next frames have
    // been handled.
    function verifyKeyboardStaysOn(item, what) {
        tryVerify(() => focused() === item, 5000, what + ": the keyboard is on " + describe(focused()))
        for (let i = 0; i < 3; ++i) {
            wait(0)
            window.update()
            waitForRendering(window.contentItem)
        }
        compare(focused(), item, what + ": the keyboard moved on to " + describe(focused()))
    }

    // Scrolls the page so that `item` shows, as the pointer would.
    function scrollIntoView(item) {
        let flick = item.parent
        while (flick && flick.contentY === undefined)
            flick = flick.parent
        verify(flick)
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        if (top < flick.contentY || top + item.height > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(top - 20, flick.contentHeight - flick.height))
        waitForRendering(window.contentItem)
        verifyInView(item, describe(item))
        return flick
    }

    // The whole of `item` shows in the window.
    function verifyInView(item, what) {
        const area = Checks.visibleRect(item, window)
        verify(area && area.height >= item.height - 1 && area.width >= item.width - 1,
               what + " is scrolled out of view (" + (area ? Math.round(area.height) : 0) + " of "
               + Math.round(item.height) + " pixels show)")
    }

    function test_1_scanNowByKeyboardKeepsTheKeyboardOnTheScan() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = libraryScreen()
            const library = screen.viewModel
            const scanNow = find(screen, "scanNowButton")
            const cancel = find(screen, "cancelScanButton")

            // Cancelled: the keyboard goes to Cancel Scan, and Space there brings it back.
            addFilms(2)
            services.holdLibraryWrites(true)
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
            tabTo("scanNowButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => Checks.shown(cancel) && library.hasProgress, 30000, "the scan never shows its progress")
            verifyKeyboardStaysOn(cancel, "scanning")
            verify(cancel.visualFocus, "Cancel Scan has the keyboard but shows no ring")
            verifyInView(cancel, "Cancel Scan")
            verifyInView(find(screen, "scanBar"), "the scan's progress")
            snapshot("scan-now-by-keyboard")
            keyClick(Qt.Key_Space)
            tryVerify(() => Checks.shown(scanNow) && scanNow.enabled, 30000)
            verifyKeyboardStaysOn(scanNow, "cancelled")
            verify(scanNow.visualFocus, "Scan Now is back with the keyboard but shows no ring")
            verifyInView(scanNow, "Scan Now")
            services.holdLibraryWrites(false)
            waitForLibraryAtRest(library)

            // Complete: through "Scan Complete", where no button is left on the card, the keyboard
            // stays with the scan and comes back to Scan Now.
            addFilms(2)
            services.holdLibraryWrites(true)
            verifyKeyboardStaysOn(scanNow, "ready again")
            keyClick(Qt.Key_Space)
            tryVerify(() => Checks.shown(cancel) && library.hasProgress, 30000, "the scan never shows its progress")
            verifyKeyboardStaysOn(cancel, "scanning again")
            services.holdLibraryWrites(false)
            tryVerify(() => library.scanComplete, 30000, "the scan never completes")
            const section = find(screen, "scanSection")
            verify(focused() && Checks.within(focused(), section),
                   "while the scan shows it is complete the keyboard is on " + describe(focused()))
            // Held there with the ring, round the line that says the scan is complete.
            const ring = find(window.contentItem, "focusRing")
            verify(ring.visible && ring.target === focused(),
                   "while the scan shows it is complete the keyboard is on " + describe(focused()) + " with no ring")
            const title = find(screen, "scanTitle")
            const titleAt = title.mapToItem(null, 0, 0)
            const ringedAt = ring.target.mapToItem(null, 0, 0)
            verify(titleAt.x >= ringedAt.x - 1 && titleAt.y >= ringedAt.y - 1
                   && titleAt.x + title.width <= ringedAt.x + ring.target.width + 1
                   && titleAt.y + title.height <= ringedAt.y + ring.target.height + 1,
                   "the ring is not round \"Scan Complete\"")
            verifyInView(ring.target, "the ringed status")
            verifyInView(find(screen, "scanTitle"), "Scan Complete")
            snapshot("scan-now-by-keyboard-complete")
            tryVerify(() => Checks.shown(scanNow) && scanNow.enabled, 30000)
            verifyKeyboardStaysOn(scanNow, "complete")
            verify(scanNow.visualFocus, "Scan Now is back with the keyboard but shows no ring")
            verifyInView(scanNow, "Scan Now")
        }
    }

    function test_2_scanNowClickedLeavesThePageWhereItWas() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = libraryScreen()
            const library = screen.viewModel
            const scanNow = find(screen, "scanNowButton")
            const cancel = find(screen, "cancelScanButton")
            addFilms(2)
            services.holdLibraryWrites(true)
            const flick = scrollIntoView(scanNow)
            const scrolledTo = flick.contentY
            // The keyboard elsewhere, as when the pointer is used: the click is what gives it.
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.MouseFocusReason)
            mouseClick(scanNow)
            tryVerify(() => Checks.shown(cancel) && library.hasProgress, 30000, "the scan never shows its progress")
            for (let i = 0; i < 3; ++i) {
                wait(0)
                window.update()
                waitForRendering(window.contentItem)
            }
            // The page stays where the click was made: the card grows below its title.
            compare(flick.contentY, scrolledTo, "the page moved")
            verifyInView(find(screen, "scanTitle"), "the scan's title")
            const ring = find(window.contentItem, "focusRing")
            verify(!ring.visible, "a click put the focus ring on " + describe(ring.target))
            scrollIntoView(cancel)
            mouseClick(cancel)
            tryVerify(() => Checks.shown(scanNow) && scanNow.enabled, 30000)
            verifyInView(scanNow, "Scan Now")
            services.holdLibraryWrites(false)
            waitForLibraryAtRest(library)
        }
    }
}
