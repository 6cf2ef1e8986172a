import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The keyboard stays with the library's validation: Validate Now hands it to Stop, which takes its
// place while the run goes on; when the run ends, or is stopped, it goes to the result (View
// Results where there are failures, else Resume Validation, else Validate Now when nothing was
// recorded), and Resume Validation hands it to Stop again. It never goes back to the top of the
// page. Resume Validation's tooltip shows when the keyboard reaches it, as it does under the
// pointer, except when the keyboard comes back to it from its own press. Clicked, the page stays
// where it was and no ring shows. A run is held at its start
// (the library's reads wait) where the test looks at it running. Besides off screen, it runs on
// X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "ValidationKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property string resumeTip: "Validates the files without a result: those added since, or left by a stopped run"

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        // Two films that play.
        const folder = services.makeFolder("ValidationFilms")
        services.addPlayableFilm(folder, "First Film (2001).mp4")
        services.addPlayableFilm(folder, "Second Film (2002).mp4")
        services.configureProvider(true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        const locations = select("locations")
        locations.folderChosen("file://" + folder)
        tryVerify(() => locations.viewModel.locations.length === 1)
        const screen = libraryScreen()
        screen.viewModel.startScan()
        tryVerify(() => screen.viewModel.stats && screen.viewModel.stats.movieCount === 2 && !screen.viewModel.busy
                        && !services.libraryWorkRunning(), 0, "the scan never lists the two films")
    }

    function cleanupTestCase() {
        services.holdLibraryReads(false)
        services.cancelValidation()
        if (window)
            window.destroy()
    }

    // A test that fails part way leaves no reads held for the next.
    function cleanup() {
        services.holdLibraryReads(false)
    }

    // Nothing shows as running, and no run's thread is still at work (a stopped run ends in the
    // background).
    function waitForLibraryAtRest(screen) {
        tryVerify(() => !screen.viewModel.busy && !services.libraryWorkRunning(), 0, "the library's work never ends")
    }

    function libraryScreen() {
        const screen = select("library")
        tryVerify(() => find(screen, "libraryPage").visible)
        waitForLibraryAtRest(screen)
        return screen
    }

    // The Library screen with no validation result kept, ready to validate.
    function readyToValidate() {
        const screen = libraryScreen()
        if (screen.viewModel.hasValidationResults)
            screen.viewModel.clearValidationHistory()
        const validate = find(screen, "validateNowButton")
        tryVerify(() => Checks.shown(validate) && validate.enabled)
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

    // The whole of `item` shows in the window.
    function verifyInView(item, what) {
        const area = Checks.visibleRect(item, window)
        verify(area && area.height >= item.height - 1 && area.width >= item.width - 1,
               what + " is scrolled out of view (" + (area ? Math.round(area.height) : 0) + " of "
               + Math.round(item.height) + " pixels show)")
    }

    // Where the keyboard belongs once a run has ended: the failures to look at, else the run's
    // resumption, else (nothing recorded) a new run. It waits for the button to turn on.
    function resultControl(screen) {
        const viewResults = find(screen, "viewResultsButton")
        const resume = find(screen, "resumeValidationButton")
        const validate = find(screen, "validateNowButton")
        tryVerify(() => !screen.viewModel.hasValidationProgress && (Checks.shown(viewResults)
                        || Checks.shown(resume) && resume.enabled || Checks.shown(validate) && validate.enabled),
                  0, "the section never settles after the run")
        return Checks.shown(viewResults) ? viewResults : Checks.shown(resume) ? resume : validate
    }

    // A tooltip with `text` shows in the window.
    function tooltipShows(text) {
        return Checks.descendants(window.contentItem.parent, item => item.text === text && Checks.shown(item)
                                  && Checks.visibleRect(item, window) !== null).length > 0
    }

    function pressedByKeyboardGoesToStop(screen, what) {
        const stop = find(screen, "stopValidationButton")
        keyClick(Qt.Key_Space)
        tryVerify(() => Checks.shown(stop) && screen.viewModel.hasValidationProgress, 0, what + ": the run never shows")
        verifyKeyboardStaysOn(stop, what + ", running")
        verify(stop.visualFocus, what + ": Stop has the keyboard but shows no ring")
        verifyInView(stop, "Stop")
        return stop
    }

    // Resume's tooltip shows when the keyboard comes to it, but not when it comes back to it after
    // Resume itself was pressed (`resumePressed`): the card's answer is what to read then.
    function verifyResultHasTheKeyboard(screen, what, resumePressed) {
        const control = resultControl(screen)
        verifyKeyboardStaysOn(control, what)
        verify(control.visualFocus, what + ": " + describe(control) + " has the keyboard but shows no ring")
        verifyInView(control, describe(control))
        if (control.objectName === "resumeValidationButton" && !resumePressed)
            tryVerify(() => tooltipShows(resumeTip), 5000, what + ": Resume Validation has the keyboard, its tooltip does not show")
        if (control.objectName === "resumeValidationButton" && resumePressed)
            verify(!tooltipShows(resumeTip), what + ": Resume's tooltip is back over its answer")
        return control
    }

    function test_1_byKeyboard() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = readyToValidate()
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
            tabTo("validateNowButton")

            // Held at its start: Stop has the keyboard, and stopping gives it to Validate Now
            // again, nothing having been recorded.
            services.holdLibraryReads(true)
            pressedByKeyboardGoesToStop(screen, "Validate Now")
            snapshot("validation-keyboard")
            keyClick(Qt.Key_Space)
            compare(verifyResultHasTheKeyboard(screen, "stopped at once").objectName, "validateNowButton")
            services.holdLibraryReads(false)
            waitForLibraryAtRest(screen)

            // A whole run: when it ends the keyboard is on its result.
            keyClick(Qt.Key_Space)
            tryVerify(() => Checks.shown(find(screen, "validationResultsTitle")), 0, "the run never ends")
            compare(verifyResultHasTheKeyboard(screen, "ended").objectName, "resumeValidationButton",
                    "both films play: nothing to look at but the run to resume")
            snapshot("validation-keyboard-ended")

            // Resumed, held at its start: Stop has the keyboard, and stopping gives it back.
            services.holdLibraryReads(true)
            pressedByKeyboardGoesToStop(screen, "Resume Validation")
            keyClick(Qt.Key_Space)
            compare(verifyResultHasTheKeyboard(screen, "resumed and stopped", true).objectName, "resumeValidationButton")
            snapshot("validation-keyboard-stopped")
            services.holdLibraryReads(false)
            waitForLibraryAtRest(screen)
        }
    }

    function test_2_byMouse() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = readyToValidate()
            const library = screen.viewModel
            const section = find(screen, "validationSection")
            const ring = find(window.contentItem, "focusRing")
            const validate = find(screen, "validateNowButton")
            const stop = find(screen, "stopValidationButton")
            const resume = find(screen, "resumeValidationButton")
            const flick = Checks.scrollingViewOf(validate)
            flick.contentY = Math.max(0, Math.min(validate.mapToItem(flick.contentItem, 0, 0).y - 40,
                                                  flick.contentHeight - flick.height))
            waitForRendering(window.contentItem)
            verifyInView(validate, "Validate Now")
            // The keyboard elsewhere, as when the pointer is used: the click is what gives it.
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.MouseFocusReason)
            // The page stays with the validation, the keyboard in it, and no ring shows.
            const stillHere = (what) => {
                for (let i = 0; i < 3; ++i) {
                    wait(0)
                    window.update()
                    waitForRendering(window.contentItem)
                }
                verify(Checks.visibleRect(find(screen, "validationReady").parent, window) !== null,
                       what + ": the page moved the validation out of view (scrolled to " + flick.contentY + ")")
                verify(focused() && Checks.within(focused(), section), what + ": the keyboard left the validation for "
                       + describe(focused()))
                verify(!ring.visible, what + ": a click put the focus ring on " + describe(ring.target))
            }

            services.holdLibraryReads(true)
            mouseClick(validate)
            tryVerify(() => Checks.shown(stop) && library.hasValidationProgress, 0, "the run never shows")
            stillHere("Validate Now clicked")
            verifyInView(stop, "Stop")
            mouseClick(stop)
            tryVerify(() => Checks.shown(validate) && validate.enabled, 0, "Validate Now never comes back")
            stillHere("Stop clicked")
            services.holdLibraryReads(false)
            waitForLibraryAtRest(screen)

            mouseClick(validate)
            tryVerify(() => Checks.shown(find(screen, "validationResultsTitle")), 0, "the run never ends")
            tryVerify(() => Checks.shown(resume) && resume.enabled, 0, "Resume Validation never turns on")
            stillHere("the run ended")
            verifyInView(resume, "Resume Validation")

            // The pointer shows Resume's tooltip.
            mouseMove(resume)
            tryVerify(() => tooltipShows(resumeTip), 5000, "Resume Validation's tooltip does not show under the pointer")
            snapshot("validation-keyboard-pointer")

            services.holdLibraryReads(true)
            mouseClick(resume)
            tryVerify(() => Checks.shown(stop) && library.hasValidationProgress, 0, "the resumed run never shows")
            stillHere("Resume Validation clicked")
            mouseClick(stop)
            tryVerify(() => Checks.shown(resume) && resume.enabled, 0, "Resume Validation never turns on")
            stillHere("Stop clicked after Resume")
            services.holdLibraryReads(false)
            waitForLibraryAtRest(screen)
            mouseMove(find(screen, "validationResultsTitle"))
        }
    }
}
