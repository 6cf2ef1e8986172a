import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Details a first look at the smallest window finds: scroll bars that can be seen against the page
// (3:1, as controls need); the photo editor's reason for an empty channel is a hint until a save
// is tried, and only then shown as a refusal; the log report's character count shows whole as the
// sheet opens; one album suggestion has no scroll bar. Besides off screen, it runs on X11 with a
// window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "Details"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("details-" + name + "-" + sizeName()))
    }

    function typeText(text) {
        for (const character of text)
            keyClick(character)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        tryVerify(() => services.mainModel.channelsReady && services.mainModel.dataStoreReady, 30000)
        verify(ChannelFixtures.makePhotoLibrary(services.mainModel))
        services.configureProvider(true)
        services.startLogService("MQ-8")
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        const locations = select("locations")
        locations.folderChosen("file://" + services.makeFolder("Films"))
        tryVerify(() => locations.viewModel.locations.length === 1)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // The scrolling view of the page or sheet that holds `item`.
    function scrollViewOf(item) {
        for (let at = item; at; at = at.parent) {
            if (at.contentItem && at.contentItem.contentY !== undefined && at.ScrollBar.vertical)
                return at
        }
        return null
    }

    // How the shown thumb of `bar` stands out from the page drawn beside it, in the window as drawn.
    function thumbContrast(bar) {
        const thumb = bar.contentItem
        const at = thumb.mapToItem(null, 0, 0)
        const picture = ScreenImages.grab(window)
        const colour = ScreenImages.dominantColour(picture, Qt.rect(at.x, at.y + 4, thumb.width, Math.max(1, thumb.height - 8)))
        // The page just left of the bar, beside the thumb.
        const behind = ScreenImages.dominantColour(picture, Qt.rect(at.x - 10, at.y + 4, 6, Math.max(1, thumb.height - 8)))
        return { ratio: ScreenImages.contrast(colour, 1, behind), colour: colour, behind: behind }
    }

    function test_1_scrollBarsStandOutFromThePage() {
        resizeWindow(window, sizes[0])
        for (const page of [{ tab: "library", name: "libraryPage" }, { tab: "settings", name: "passwordField" },
                            { tab: "status", name: "wssRow" }]) {
            const screen = select(page.tab)
            const view = scrollViewOf(find(screen, page.name))
            verify(view, page.tab + " has no scrolling page")
            const bar = view.ScrollBar.vertical
            tryVerify(() => bar.size < 1, 5000, page.tab + " does not scroll at " + sizeName())
            tryVerify(() => Checks.shown(bar) && Checks.effectiveOpacity(bar.contentItem) > 0, 5000,
                      page.tab + ": the scroll bar does not show")
            waitForRendering(window.contentItem)
            const seen = thumbContrast(bar)
            verify(seen.ratio >= 3, page.tab + ": the scroll bar's thumb " + seen.colour + " on " + seen.behind
                   + " reads " + seen.ratio.toFixed(2) + ":1")
            if (page.tab === "library")
                snapshot("scroll-bar")
        }
    }

    function openPhotoEditor(screen) {
        find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
        tabTo("addChannelButton")
        keyClick(Qt.Key_Space)
        tryVerify(() => screen.typePrompt.opened)
        tabTo("photoChannelChoice")
        keyClick(Qt.Key_Space)
        tryVerify(() => screen.sheet.opened && screen.sheet.contentItem.item !== null)
        return screen.model.editor
    }

    function test_2_thePhotoEditorRefusesOnlyOnceASaveIsTried() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select("channels")
            const editor = openPhotoEditor(screen)
            const nameField = find(screen.sheet.contentItem, "nameField")
            tryVerify(() => focused() === nameField)
            const reason = find(screen.sheet.contentItem, "saveRefusal")
            const save = find(screen.sheet.contentItem, "saveButton")
            typeText("Holidays")
            verify(!save.enabled)
            // Said, but as what the channel still needs, not in the colour of a refusal.
            verify(Checks.shown(reason), "the editor does not say what the channel needs")
            verify(!Qt.colorEqual(reason.color, Theme.warningText) && !Qt.colorEqual(reason.color, Theme.errorText),
                   "the editor opens with its refusal in " + reason.color + " before a save was tried")
            snapshot("photo-editor-opened")
            // Return in the name field tries to save: refused, and now said as a refusal.
            keyClick(Qt.Key_Return)
            verify(screen.model.editor === editor, "Return saved the empty channel")
            tryVerify(() => Qt.colorEqual(reason.color, Theme.warningText), 5000,
                      "a refused save leaves the reason in " + reason.color)
            snapshot("photo-editor-save-refused")
            screen.sheet.close()
            tryVerify(() => screen.model.editor === null)

            // A click on the Save that is off counts as a try too.
            const again = openPhotoEditor(screen)
            tryVerify(() => focused() === find(screen.sheet.contentItem, "nameField"))
            typeText("Slides")
            const reasonAgain = find(screen.sheet.contentItem, "saveRefusal")
            verify(!Qt.colorEqual(reasonAgain.color, Theme.warningText))
            mouseClick(find(screen.sheet.contentItem, "saveButton"))
            verify(screen.model.editor === again)
            tryVerify(() => Qt.colorEqual(reasonAgain.color, Theme.warningText), 5000,
                      "a click on Save leaves the reason in " + reasonAgain.color)
            screen.sheet.close()
            tryVerify(() => screen.model.editor === null)
        }
    }

    // With no service set (a new installation), the sheet opens with its notice above the form.
    function test_3_theLogReportCounterShowsWholeAsTheSheetOpens_data() {
        return [{ tag: "no service", service: false }, { tag: "service", service: true }]
    }
    function test_3_theLogReportCounterShowsWholeAsTheSheetOpens(data) {
        if (data.service)
            services.startLogService("MQ-8")
        else
            services.setDefault("com.ostrel.Marquelle.logSubmissionBaseURL", "")
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select("about")
            find(window.contentItem, "sidebar-about").forceActiveFocus(Qt.TabFocusReason)
            tabTo("submitLogsButton")
            keyClick(Qt.Key_Space)
            const sheet = screen.logPanel.sheet
            tryVerify(() => sheet.opened, 10000)
            waitForRendering(window.contentItem)
            const counter = find(sheet.contentItem, "descriptionCounter")
            compare(counter.text, "0/1000 characters")
            const area = Checks.visibleRect(counter, window)
            verify(area && area.height >= counter.height - 1 && area.width >= counter.implicitWidth - 1,
                   "as the sheet opens at " + sizeName() + " the counter shows " + (area ? Math.round(area.height) : 0)
                   + " of its " + Math.round(counter.height) + " pixels")
            verify(find(sheet.contentItem, "noServiceNotice").visible === !data.service)
            snapshot("log-report-opened" + (data.service ? "" : "-no-service"))
            keyClick(Qt.Key_Escape)
            tryVerify(() => !screen.logPanel.model.showContextSheet)
        }
    }

    function test_4_oneAlbumSuggestionHasNoScrollBar() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select("channels")
            const editor = openPhotoEditor(screen)
            tryVerify(() => editor.albumAccessGranted, 5000)
            const field = find(screen.sheet.contentItem, "albumSearchField")
            field.forceActiveFocus(Qt.TabFocusReason)
            typeText("Trip 10")
            tryVerify(() => editor.albumResults.length === 1, 15000, JSON.stringify(editor.albumResults))
            const box = find(screen.sheet.contentItem, "albumResults")
            const list = find(box, "suggestionList")
            tryVerify(() => Checks.shown(box) && list.count === 1)
            const bar = list.ScrollBar.vertical
            tryVerify(() => !Checks.shown(bar) || Checks.effectiveOpacity(bar.contentItem) === 0, 5000,
                      "one suggestion shows a scroll bar")
            verify(bar.size >= 1, "one suggestion does not fit its box")
            snapshot("one-album-suggestion")
            screen.sheet.close()
            tryVerify(() => screen.model.editor === null)
        }
    }
}
