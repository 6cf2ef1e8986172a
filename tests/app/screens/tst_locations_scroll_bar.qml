import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The Locations page scrolls as every page does: with more locations than the window holds, its
// scroll bar shows from the start, with the thumb every page has (one people can see against the
// page), and the "Folders" header lies whole under the title, which nothing of the page covers at
// any scroll position. Scrolled by the wheel and by Tab through the rows. Every scrolling page of
// the window has that bar. Besides off screen, it runs on X11 with a window manager. Screenshots
// at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "LocationsScrollBar"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    // More rows than the largest window shows at once.
    readonly property int folderCount: 18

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
        const locations = select("locations")
        for (let i = 1; i <= folderCount; ++i)
            locations.folderChosen("file://" + services.makeFolder("Shelf/Folder " + (i < 10 ? "0" : "") + i))
        tryVerify(() => locations.viewModel.locations.length === folderCount)
        // Something on every other page too: a provider (the Library page shows with it), a
        // device and a channel.
        services.configureProvider(true)
        admin.addDevice("Kitchen-ID", "Kitchen iPad", "Kitchen-ID", 3600)
        tryVerify(() => services.mainModel.channelsReady)
        ChannelFixtures.addChannel(services.mainModel, { name: "Late Night Films", channelType: "video" })
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // The Locations page: its scrolling view, its title and the "Folders" header.
    function locationsPage() {
        const screen = select("locations")
        tryVerify(() => find(screen, "locationRows").count === folderCount)
        waitForRendering(window.contentItem)
        const rows = find(screen, "locationRows")
        const flick = Checks.scrollingViewOf(rows)
        verify(flick, "the locations are not in a scrolling view")
        const header = Checks.descendants(screen, item => item.text === "Folders")[0]
        verify(header, "no Folders header")
        return { screen: screen, flick: flick, title: find(screen, "screenTitle"), add: find(screen, "addButton"),
                 header: header }
    }

    // The scroll bar shows without the page having moved, drawn in a thumb people can see: 3:1
    // against the page beside it, as controls need.
    function verifyBarShows(page, what) {
        verify(page.flick.contentHeight > page.flick.height + 1,
               what + ": " + folderCount + " locations fit " + sizeName() + " whole")
        const bar = page.flick.parent.ScrollBar.vertical
        tryVerify(() => bar && Checks.shown(bar) && Checks.effectiveOpacity(bar.contentItem) > 0.2
                        && Checks.visibleRect(bar.contentItem, window) !== null, 0,
                  what + ": the page scrolls (" + Math.round(page.flick.contentHeight) + " in "
                  + Math.round(page.flick.height) + ") but shows no scroll bar")
        // And no other: the style's own, which it replaces, shows nothing.
        const others = Checks.descendants(page.flick.parent, Checks.isVerticalScrollBar)
                           .filter(other => other !== bar && Checks.shown(other) && other.contentItem
                                            && Checks.effectiveOpacity(other.contentItem) > 0)
        compare(others.length, 0, what + ": a second scroll bar shows beside the page's own")
        const picture = ScreenImages.grab(window)
        const thumb = Checks.visibleRect(bar.contentItem, window)
        const thumbColour = ScreenImages.dominantColour(picture, thumb)
        const beside = ScreenImages.dominantColour(picture, Qt.rect(thumb.x - 12, thumb.y, 6, thumb.height))
        const ratio = ScreenImages.contrast(thumbColour, 1, beside)
        verify(ratio >= 3, what + ": the scroll bar's thumb " + thumbColour + " on " + beside + " reads "
                           + ratio.toFixed(2) + ":1")
    }

    // Nothing of the page lies over the title or Add, and the header shows whole when the page is
    // at its top.
    function verifyTitleClear(page, what) {
        const fixed = [page.title, page.add]
        const texts = Checks.descendants(page.flick.contentItem, item => item.text !== undefined && item.visible)
        for (const item of texts) {
            const area = Checks.visibleRect(item, window)
            if (!area || !Checks.shown(item))
                continue
            for (const other of fixed) {
                verify(!Checks.overlaps(area, Checks.visibleRect(other, window)),
                       what + " at " + Math.round(page.flick.contentY) + ": \"" + String(item.text).substring(0, 30)
                       + "\" lies over " + describe(other))
            }
        }
        if (page.flick.contentY > 0.5)
            return
        const header = Checks.visibleRect(page.header, window)
        verify(header && header.height >= page.header.height - 1 && header.width >= page.header.width - 1,
               what + ": the Folders header shows " + (header ? Math.round(header.height) : 0) + " of "
               + Math.round(page.header.height) + " pixels")
        const title = Checks.visibleRect(page.title.parent.parent, window)
        verify(header.y >= title.y + title.height - 0.5,
               what + ": the Folders header (at " + Math.round(header.y) + ") is under the title (down to "
               + Math.round(title.y + title.height) + ")")
    }

    function test_1_byMouse() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const page = locationsPage()
            // The pointer rests on the title, away from the rows.
            mouseMove(page.title)
            page.flick.contentY = 0
            waitForRendering(window.contentItem)
            verifyBarShows(page, "at the top")
            verifyTitleClear(page, "at the top")
            snapshot("locations-scroll-bar")

            // The wheel scrolls it down a notch at a time to the end, and back up.
            const lowest = page.flick.contentHeight - page.flick.height
            const middle = Qt.point(page.flick.width / 2, page.flick.height / 2)
            for (let turns = 0; page.flick.contentY < lowest - 0.5; ++turns) {
                verify(turns < 200, "the wheel never reaches the end: at " + page.flick.contentY + " of " + lowest)
                const before = page.flick.contentY
                mouseWheel(page.flick, middle.x, middle.y, 0, -120)
                tryVerify(() => page.flick.contentY > before || page.flick.contentY >= lowest - 0.5, 5000,
                          "the wheel does not scroll the page from " + before)
                tryVerify(() => !page.flick.moving)
                verifyBarShows(page, "scrolled by the wheel")
                verifyTitleClear(page, "scrolled by the wheel")
            }
            snapshot("locations-scroll-bar-end")
            while (page.flick.contentY > 0.5) {
                const before = page.flick.contentY
                mouseWheel(page.flick, middle.x, middle.y, 0, 120)
                tryVerify(() => page.flick.contentY < before, 5000, "the wheel does not scroll the page up from " + before)
                tryVerify(() => !page.flick.moving)
            }
            verifyTitleClear(page, "scrolled back by the wheel")
            verifyBarShows(page, "scrolled back by the wheel")
        }
    }

    function test_2_byKeyboard() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const page = locationsPage()
            // The pointer rests on the title, away from the rows.
            mouseMove(page.title)
            page.flick.contentY = 0
            waitForRendering(window.contentItem)
            find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
            // Through every row to the last one's remove button: each stop comes into view under
            // the title, and the bar stays.
            const lastRow = find(page.screen, "locationRows").itemAt(folderCount - 1)
            const lastRemove = find(lastRow, "removeButton")
            for (let stops = 0; focused() !== lastRemove; ++stops) {
                verify(stops < 4 * folderCount + 10, "Tab never reaches the last row's remove button")
                keyClick(Qt.Key_Tab)
                const item = focused()
                if (!item || !Checks.within(item, page.flick))
                    continue
                tryVerify(() => !page.flick.moving)
                const area = Checks.visibleRect(item, window)
                verify(area && area.height >= item.height - 1, describe(item) + " has the keyboard out of view")
                verifyTitleClear(page, "Tab to " + describe(item))
            }
            verifyBarShows(page, "at the last row by Tab")
            snapshot("locations-scroll-bar-by-keyboard")
            // Shift+Tab back to the first row's first control: the page goes back up with it, and
            // nothing covers the title on the way.
            const firstIcon = find(find(page.screen, "locationRows").itemAt(0), "iconButton")
            for (let stops = 0; focused() !== firstIcon; ++stops) {
                verify(stops < 4 * folderCount + 10, "Shift+Tab never reaches the first row")
                keyClick(Qt.Key_Backtab)
                tryVerify(() => !page.flick.moving)
                verifyTitleClear(page, "Shift+Tab to " + describe(focused()))
            }
            const area = Checks.visibleRect(firstIcon, window)
            verify(area && area.height >= firstIcon.height - 1, "the first row's symbol is out of view")
            verifyBarShows(page, "back at the first row")
        }
    }

    // Every page of the window that scrolls does it with the same bar, the one whose thumb people
    // can see (a page built on the style's own shows a faint one, and only while it moves).
    function test_3_everyPageHasTheWindowsScrollBar_data() {
        return ["locations", "library", "channels", "providers", "devices", "settings", "status", "about"].map(tab => ({ tag: tab }))
    }
    function test_3_everyPageHasTheWindowsScrollBar(data) {
        resizeWindow(window, sizes[0])
        const screen = select(data.tag)
        waitForRendering(window.contentItem)
        if (data.tag === "library")
            tryVerify(() => screen.viewModel.hasLocations && screen.viewModel.hasProviders)
        const views = Checks.descendants(screen, Checks.isFlickable).filter(view => Checks.shown(view) && view.height > 40)
        verify(views.length > 0, data.tag + " has no page that scrolls")
        for (const view of views) {
            // A scroll view's bar is its own; a list's, the list's.
            const holder = view.parent && view.parent.contentItem === view ? view.parent : view
            const bar = holder.ScrollBar.vertical
            verify(bar, data.tag + ": " + describe(holder) + " has no vertical scroll bar")
            compare(bar.contentItem ? bar.contentItem.objectName : "", "scrollThumb",
                    data.tag + ": " + describe(holder) + " has the style's own scroll bar")
        }
    }
}
