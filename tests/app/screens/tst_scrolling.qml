import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Pages and sheets longer than the window say so: wherever a page scrolls a scroll bar shows
// without touching it (Library, Settings, About, Status), and at 600 by 400 the log report shows
// every control or a scroll bar that reaches it as it opens, with nothing of the form sliding
// over the notice, the title or the buttons at any scroll position; so do the channel editors,
// under their bar of Cancel and Save. Besides off screen, it runs
// on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "Scrolling"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("scrolling-" + name + "-" + sizeName()))
    }

    // Puts the page at `y`. The checks read the items' places, which follow at once; no frame is
    // waited for, so a step costs the same however slowly a loaded machine draws.
    function scrollTo(flick, y) {
        flick.contentY = y
        compare(flick.contentY, y, "the page scrolls to " + y)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        // Content for every page: a location with a film and a provider, so the Library page shows.
        const folder = services.makeFolder("Films")
        services.addFilm(folder, "Heat (1995).mp4")
        services.configureProvider(true)
        const locations = select("locations")
        locations.folderChosen("file://" + folder)
        tryVerify(() => locations.viewModel.locations.length === 1)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function test_1_aPageThatScrollsShowsItsScrollBar_data() {
        return ["library", "settings", "about", "status"].map(tab => ({ tag: tab }))
    }
    function test_1_aPageThatScrollsShowsItsScrollBar(data) {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select(data.tag)
            if (data.tag === "library")
                tryVerify(() => screen.viewModel.hasLocations && screen.viewModel.hasProviders)
            waitForRendering(window.contentItem)
            const pages = () => Checks.descendants(screen, Checks.isFlickable).filter(f => Checks.shown(f) && f.height > screen.height / 2)
            const scrolling = () => pages().filter(page => page.contentHeight > page.height + 1)
            verify(pages().length > 0, data.tag + " has no page")
            // The page fills as its screen's model answers (the status rows, the library's
            // figures): at the smallest size it comes to scroll.
            if (size.width === 600)
                tryVerify(() => scrolling().length > 0, 0,
                          data.tag + " fits 600 by 400 whole: the check saw no page that scrolls")
            for (const page of scrolling()) {
                tryVerify(() => Checks.shownScrollBar(page, window) !== null, 0,
                          data.tag + " at " + sizeName() + " scrolls (" + Math.round(page.contentHeight) + " in "
                          + Math.round(page.height) + ") but shows no scroll bar")
            }
            if (size.width === 600)
                snapshot(data.tag)
        }
    }

    // The log report as it opens at 600 by 400, with and without a service to send it to (the
    // notice above the form takes room when there is none).
    function test_2_theLogReportAtTheSmallestWindow_data() {
        return [{ tag: "no-service", service: false }, { tag: "with-service", service: true }]
    }
    function test_2_theLogReportAtTheSmallestWindow(data) {
        if (data.service)
            services.startLogService("MQ-8")
        resizeWindow(window, sizes[0])
        // A fresh About screen, which reads whether the service is there.
        select("status")
        const screen = select("about")
        screen.logPanel.model.startGathering()
        const sheet = screen.logPanel.sheet
        tryVerify(() => sheet.opened, 10000)
        tryVerify(() => screen.logPanel.model.serviceConfigured === data.service, 5000, "the service is there: " + data.service)
        waitForRendering(window.contentItem)
        const content = sheet.contentItem
        const scroll = find(content, "logFormScroll")
        const flick = scroll.contentItem
        const controls = ["nameField", "emailField", "descriptionEditor", "descriptionCounter", "sheetCancelButton", "sheetSubmitButton"]
        const bar = flick.contentHeight > flick.height + 1 ? Checks.shownScrollBar(flick, window) : null
        snapshot("log-report-" + data.tag)
        for (const name of controls) {
            const control = find(content, name)
            verify(control, name)
            const area = Checks.visibleRect(control, window)
            const whole = area && area.width >= control.width - 1 && area.height >= control.height - 1
            verify(whole || (bar !== null && Checks.within(control, flick)),
                   data.tag + ": " + name + " shows " + (area ? Math.round(area.height) : 0) + " of " + Math.round(control.height)
                   + " pixels and no scroll bar leads to it")
        }
        // What lies outside the form, and what of the form may never lie over it.
        const fixed = ["noServiceText", "sheetCancelButton", "sheetSubmitButton"].map(name => find(content, name))
                        .filter(item => Checks.shown(item))
        const title = Checks.descendants(content, item => item.text === "Submit Log Report")[0]
        fixed.push(title)
        const formItems = Checks.descendants(flick.contentItem, item => item.text !== undefined && item.visible)
        const lowest = Math.max(0, flick.contentHeight - flick.height)
        for (let y = 0; ; y = Math.min(lowest, y + 8)) {
            scrollTo(flick, y)
            for (const item of formItems) {
                const area = Checks.visibleRect(item, window)
                if (!area || !Checks.shown(item))
                    continue
                for (const other of fixed) {
                    verify(!Checks.overlaps(area, Checks.visibleRect(other, window)),
                           data.tag + " scrolled to " + y + ": \"" + String(item.text || item.placeholderText).substring(0, 30)
                           + "\" lies over " + (other.objectName || other.text))
                }
            }
            if (y >= lowest)
                break
        }
        screen.logPanel.model.cancelSheet()
        tryVerify(() => !sheet.visible)
    }

    function test_3_theChannelEditorsAtTheSmallestWindow_data() {
        return ["video", "music", "photo"].map(kind => ({ tag: kind, kind: kind }))
    }
    function test_3_theChannelEditorsAtTheSmallestWindow(data) {
        resizeWindow(window, sizes[0])
        tryVerify(() => services.mainModel.channelsReady)
        if (data.kind === "music")
            ChannelFixtures.seedMusicLibrary(services.mainModel)
        const screen = select("channels")
        screen.model.createChannel(data.kind)
        tryVerify(() => screen.sheet.opened && screen.sheet.contentItem.item !== null)
        const content = screen.sheet.contentItem
        const flick = Checks.descendants(content, Checks.isFlickable).filter(f => Checks.shown(f) && f.height > content.height / 2)[0]
        verify(flick, data.kind + " editor has no page")
        verify(flick.contentHeight > flick.height + 1, data.kind + " editor fits 600 by 400 whole")
        verify(Checks.shownScrollBar(flick, window) !== null, data.kind + " editor scrolls but shows no scroll bar")
        snapshot(data.kind + "-editor")
        const bar = ["cancelButton", "editorTitle", "saveButton"].map(name => find(content, name))
        const formItems = Checks.descendants(flick.contentItem, item => item.text !== undefined && item.visible)
        const lowest = Math.max(0, flick.contentHeight - flick.height)
        for (let y = 0; ; y = Math.min(lowest, y + 16)) {
            scrollTo(flick, y)
            for (const item of formItems) {
                const area = Checks.visibleRect(item, window)
                if (!area || !Checks.shown(item))
                    continue
                for (const other of bar) {
                    verify(!Checks.overlaps(area, Checks.visibleRect(other, window)),
                           data.kind + " scrolled to " + y + ": \"" + String(item.text || item.placeholderText).substring(0, 30)
                           + "\" lies over " + other.objectName)
                }
            }
            if (y >= lowest)
                break
        }
        screen.sheet.close()
        tryVerify(() => screen.model.editor === null)
    }
}
