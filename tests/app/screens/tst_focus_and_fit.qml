import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The keyboard and the smallest window where a first day met them: the slide-interval stepper
// shows its ring; Tab in the log report's description moves on; at 600 by 400 the log report's
// character count is in view above its buttons and the providers' delete buttons lie whole on
// their card and answer a click. Besides off screen, it
// runs on X11 with a window manager (the marker above). Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "FocusAndFit"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    // The ring moves into the control it marks, sheets included: looked for from the window's root.
    property var focusRing: null
    function ring() { return focusRing }

    function resize(size) {
        resizeWindow(window, size)
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("focus-" + name + "-" + sizeName()))
    }

    // The window's one focus ring is drawn round `item` (or round the control `item` lies in).
    function verifyRingOn(item, what) {
        const shown = ring()
        tryVerify(() => shown.visible && shown.target !== null, 5000, what + ": no focus ring is drawn")
        verify(shown.target === item || Checks.within(item, shown.target),
               what + ": the ring is round " + describe(shown.target) + ", not " + describe(item))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        focusRing = find(window.contentItem, "focusRing")
        verify(focusRing)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        // Long keys, as pasted: the rows' texts are as wide as users' are.
        services.setProviders([
            { type: "tmdb", apiKey: "eyJhbGciOiJIUzI1NiJ9." + "k".repeat(200) },
            { type: "omdb", apiKey: "a1b2c3d4e5f6a7b8c9d0" },
            { type: "lrclib", apiKey: "" }])
        services.startLogService("MQ-7")
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function test_1_slideIntervalStepperShowsItsRing() {
        for (const size of sizes) {
            resize(size)
            const screen = select("channels")
            find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
            tabTo("addChannelButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => screen.typePrompt.opened)
            find(screen.typePrompt, "photoChannelChoice").clicked()
            tryVerify(() => screen.sheet.opened)
            const stepper = find(screen.sheet.contentItem, "intervalStepper")
            verify(stepper)
            for (let i = 0; i < 60 && !Checks.within(focused(), stepper); ++i)
                keyClick(Qt.Key_Tab)
            verify(Checks.within(focused(), stepper), "Tab never reaches the slide interval")
            verifyRingOn(stepper, "slide interval")
            snapshot("slide-interval")
            keyClick(Qt.Key_Escape)
            tryVerify(() => screen.model.editor === null)
        }
    }

    function openLogReport(screen) {
        find(window.contentItem, "sidebar-about").forceActiveFocus(Qt.TabFocusReason)
        tabTo("submitLogsButton")
        keyClick(Qt.Key_Space)
        tryVerify(() => screen.logPanel.sheet.opened, 10000)
        return screen.logPanel.sheet
    }

    function test_2_tabInTheDescriptionMovesOn() {
        const screen = select("about")
        const sheet = openLogReport(screen)
        const editor = find(sheet.contentItem, "descriptionEditor")
        editor.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Tab)
        compare(editor.text, "a")
        verify(focused() !== editor, "Tab stayed in the description")
        verify(Checks.within(focused(), sheet.contentItem.parent), "Tab left the sheet for " + describe(focused()))
        keyClick(Qt.Key_Backtab)
        compare(focused(), editor)
        compare(editor.text, "a")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !screen.logPanel.model.showContextSheet)
    }

    function test_3_logReportCounterShowsAboveTheButtons() {
        for (const size of sizes) {
            resize(size)
            const screen = select("about")
            const sheet = openLogReport(screen)
            const counter = find(sheet.contentItem, "descriptionCounter")
            const cancel = find(sheet.contentItem, "sheetCancelButton")
            // Scrolled to its foot, the form shows the counter whole, above the button bar.
            const scroll = find(sheet.contentItem, "logFormScroll")
            const flick = scroll.contentItem
            flick.contentY = Math.max(0, flick.contentHeight - flick.height)
            waitForRendering(window.contentItem)
            const area = Checks.visibleRect(counter, window)
            verify(area && area.height >= counter.height - 1,
                   "at " + sizeName() + " the counter shows " + (area ? Math.round(area.height) : 0) + " of "
                   + Math.round(counter.height) + " pixels")
            const buttonTop = cancel.mapToItem(null, 0, 0).y
            verify(area.y + area.height <= buttonTop - 4,
                   "at " + sizeName() + " the counter ends at " + Math.round(area.y + area.height)
                   + ", the buttons start at " + Math.round(buttonTop))
            snapshot("log-report-counter")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !screen.logPanel.model.showContextSheet)
        }
    }

    function test_4_deleteButtonsLieOnTheirCardAndAnswerClicks() {
        for (const size of sizes) {
            resize(size)
            const screen = select("providers")
            const section = find(screen, "movieSection")
            tryVerify(() => section && section.visible)
            let card = null
            for (let i = 0; i < section.children.length; ++i) {
                if (section.children[i].radius !== undefined && section.children[i].radius > 0)
                    card = section.children[i]
            }
            verify(card, "the section's card")
            const cardArea = card.mapToItem(null, 0, 0)
            for (const type of ["tmdb", "omdb"]) {
                let row = null
                for (let i = 0; i < screen.viewModel.movieProviders.length; ++i) {
                    if (screen.viewModel.movieProviders[i].type === type)
                        row = screen.viewModel.movieProviders[i]
                }
                verify(row, type + " row")
                const rowItem = find(section, "provider-" + row.id)
                const button = find(rowItem, "deleteButton")
                const at = button.mapToItem(null, 0, 0)
                verify(at.x >= cardArea.x && at.x + button.width <= cardArea.x + card.width,
                       type + " at " + sizeName() + ": the delete button spans " + Math.round(at.x) + "–"
                       + Math.round(at.x + button.width) + ", the card " + Math.round(cardArea.x) + "–"
                       + Math.round(cardArea.x + card.width))
                const visible = Checks.visibleRect(button, window)
                verify(visible && visible.width >= button.width - 1, type + ": the delete button is cut")
                mouseClick(button)
                tryVerify(() => screen.viewModel.confirmingDelete, 5000, type + ": a click on Delete does nothing")
                snapshot("delete-" + type)
                keyClick(Qt.Key_Escape)
                tryVerify(() => !screen.viewModel.confirmingDelete)
            }
            snapshot("providers-rows")
        }
    }
}
