import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// What the Library screen answers, in plain words. Without a metadata provider its notice says
// what the scan needs (music needs none; films and shows get theirs from TMDB or OMDB) and leads to
// the Providers screen. A validation stopped part way says how far it got and what Resume does,
// never that it succeeded; Resume's tooltip shows below the button, clear of the card's answer, and
// stays hidden once Resume was pressed while its answer is on the card. The clean-up names only
// what it found, each number with its noun in the right number. By keyboard and by mouse; besides
// off screen, on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "LibraryAnswers"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var films: ["First Film (2001).mp4", "Second Film (2002).mp4", "Third Film (2003).mp4"]
    readonly property string resumeTip: "Validates the files without a result: those added since, or left by a stopped run"
    property string folder: ""

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    // Scrolls every page that holds `item` so that it shows, as a user scrolls before a click.
    function scrollTo(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (at.contentY === undefined || at.contentHeight === undefined || at.contentHeight <= at.height)
                continue
            const top = item.mapToItem(at.contentItem, 0, 0).y
            if (top < at.contentY || top + item.height > at.contentY + at.height)
                at.contentY = Math.max(0, Math.min(top - 8, at.contentHeight - at.height))
        }
        waitForRendering(window.contentItem)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        folder = services.makeFolder("Answers")
        for (const film of films)
            services.addPlayableFilm(folder, film)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        const locations = select("locations")
        locations.folderChosen("file://" + folder)
        tryVerify(() => locations.viewModel.locations.length === 1)
    }

    function cleanupTestCase() {
        services.holdLibraryReads(false)
        services.cancelValidation()
        if (window)
            window.destroy()
    }

    function cleanup() {
        services.holdLibraryReads(false)
    }

    function waitForLibraryAtRest(screen) {
        tryVerify(() => !screen.viewModel.busy && !services.libraryWorkRunning(), 0, "the library's work never ends")
    }

    // Presses `button` as `how` says: Tab to it and Space, or a click.
    function press(button, how) {
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
            tabTo(button.objectName)
            keyClick(Qt.Key_Space)
        } else {
            scrollTo(button)
            mouseClick(button)
        }
    }

    // The keyboard is on `item` and stays there once the events in hand and the next frames have
    // been handled.
    function verifyKeyboardStaysOn(item, what) {
        tryVerify(() => focused() === item, 0, what + ": the keyboard is on " + describe(focused()))
        for (let i = 0; i < 3; ++i) {
            wait(0)
            window.update()
            waitForRendering(window.contentItem)
        }
        compare(focused(), item, what + ": the keyboard moved on to " + describe(focused()))
    }

    // Where Resume's tooltip shows in the window, or null when it does not.
    function tooltipArea() {
        const shown = Checks.descendants(window.contentItem.parent, item => item.text === resumeTip && Checks.shown(item)
                                         && Checks.visibleRect(item, window) !== null)
        return shown.length > 0 ? Checks.visibleRect(shown[0], window) : null
    }

    // No tooltip covers `item`, which shows.
    function verifyUncovered(item, what) {
        const area = Checks.visibleRect(item, window)
        verify(area !== null, what + ": " + describe(item) + " is out of view")
        verify(!Checks.overlaps(tooltipArea(), area), what + ": Resume's tooltip covers \u201c" + item.text + "\u201d")
    }

    function test_1_emptyStateSaysWhatTheScanNeeds() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                services.configureProvider(false)
                const screen = select("library")
                const notice = find(screen, "prerequisiteNotice")
                tryVerify(() => notice.visible)
                compare(find(screen, "noticeTitle").text, "No Metadata Providers Configured")
                const text = find(screen, "noticeText").text
                verify(text.indexOf("TMDB or OMDB for the details and artwork of films and shows") >= 0, text)
                verify(text.indexOf("Music itself needs no provider") >= 0, text)
                verify(text.indexOf("music information") < 0, "the notice says providers fetch music: " + text)
                verify(Checks.visibleRect(find(screen, "noticeText"), window) !== null, "the notice's text is out of view")
                if (how === "keyboard")
                    snapshot("library-empty-state")
                // Its button leads to the providers, by keyboard as by mouse.
                const open = find(screen, "openProvidersButton")
                if (how === "keyboard") {
                    find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
                    tabTo("openProvidersButton")
                    verify(open.visualFocus)
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(open)
                }
                tryCompare(services.mainModel, "selectedTab", "providers")
            }
        }
        services.configureProvider(true)
        const screen = select("library")
        tryVerify(() => find(screen, "libraryPage").visible)
        screen.viewModel.startScan()
        tryVerify(() => screen.viewModel.stats && screen.viewModel.stats.movieCount === films.length
                        && !screen.viewModel.busy && !services.libraryWorkRunning(), 0, "the scan never lists the films")
    }

    function test_2_stoppedValidationAndResumeAnswer() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = select("library")
                const library = screen.viewModel
                waitForLibraryAtRest(screen)
                if (library.hasValidationResults)
                    library.clearValidationHistory()
                const validate = find(screen, "validateNowButton")
                const stop = find(screen, "stopValidationButton")
                const resume = find(screen, "resumeValidationButton")
                const title = find(screen, "validationResultsTitle")
                tryVerify(() => Checks.shown(validate) && validate.enabled)
                // By mouse the keyboard is elsewhere, as when the pointer is used.
                if (how === "mouse")
                    find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.MouseFocusReason)

                // Stopped part way: once the first film has its result, the run is held on its way
                // through the second (its reads of the library wait).
                press(validate, how)
                tryVerify(() => library.validationPath.startsWith("/") && library.filesValidated >= 1, 0,
                          what + ": the run never validates a film")
                services.holdLibraryReads(true)
                tryVerify(() => Checks.shown(stop), 0, what + ": Stop never shows")
                if (how === "keyboard") {
                    verifyKeyboardStaysOn(stop, what + ", running")
                    keyClick(Qt.Key_Space)
                } else {
                    scrollTo(stop)
                    mouseClick(stop)
                }
                tryVerify(() => !library.hasValidationProgress, 0, what + ": Stop does not stop")
                services.holdLibraryReads(false)
                waitForLibraryAtRest(screen)
                tryVerify(() => Checks.shown(title), 0, what + ": the stopped run shows no result ("
                          + library.validationSuccessCount + " passed, " + library.validationFailureCount + " failed)")
                const validated = library.validationSuccessCount + library.validationFailureCount
                verify(validated >= 1 && validated < films.length, what + ": " + validated + " validated before Stop")
                compare(title.text, "Stopped: " + validated + " of " + films.length + " validated, "
                        + (films.length - validated) + " left. Resume validates them.", what)
                compare(find(screen, "validationResultsSymbol").symbol, "pause.circle.fill", what + ": a stopped run shows a tick")
                tryVerify(() => Checks.shown(resume) && resume.enabled, 0, what + ": Resume never turns on")
                if (how === "keyboard") {
                    // The keyboard is on Resume, whose tooltip shows below it, clear of the answer.
                    verifyKeyboardStaysOn(resume, what + ", stopped")
                    verify(resume.visualFocus)
                    tryVerify(() => tooltipArea() !== null, 0, what + ": Resume has the keyboard, its tooltip does not show")
                } else {
                    scrollTo(resume)
                    mouseMove(resume)
                    tryVerify(() => tooltipArea() !== null, 0, what + ": Resume's tooltip does not show under the pointer")
                }
                const button = Checks.visibleRect(resume, window)
                verify(tooltipArea().y >= button.y + button.height - 1, what + ": the tooltip is not below Resume")
                verifyUncovered(title, what + ", stopped")
                snapshot("validation-stopped-" + how)

                // Resumed: the run validates what was left and says so; the tooltip does not come
                // back over that answer while the keyboard or the pointer is still on Resume.
                if (how === "keyboard")
                    keyClick(Qt.Key_Space)
                else
                    mouseClick(resume)
                tryVerify(() => !library.hasValidationProgress && Checks.shown(resume) && resume.enabled
                                && library.validationSuccessCount + library.validationFailureCount === films.length,
                          0, what + ": the resumed run never ends")
                tryCompare(title, "text", films.length + " files validated successfully")
                compare(find(screen, "validationResultsSymbol").symbol, "checkmark.circle.fill", what)
                if (how === "keyboard")
                    verifyKeyboardStaysOn(resume, what + ", resumed")
                verifyUncovered(title, what + ", resumed")
                verify(tooltipArea() === null, what + ": the tooltip shows again at once over Resume's answer")
                snapshot("resume-answer-visible-" + how)

                // Resumed with nothing left: the card says so, uncovered.
                if (how === "keyboard")
                    keyClick(Qt.Key_Space)
                else
                    mouseClick(resume)
                const nothingLeft = find(screen, "validationNothingLeft")
                tryVerify(() => Checks.shown(nothingLeft) && !library.hasValidationProgress, 0, what + ": nothing-left answer")
                waitForLibraryAtRest(screen)
                tryVerify(() => Checks.shown(resume) && resume.enabled)
                verifyUncovered(nothingLeft, what + ", nothing left")
                verify(tooltipArea() === null, what + ": the tooltip covers the nothing-left answer (hovered "
                       + resume.hovered + ", ring " + resume.visualFocus + ", pressed at " + resume.answeredAt + ")")
                if (how === "keyboard")
                    snapshot("resume-answer-visible-nothing-left")
                // Once the pointer has left the tooltip comes back with it.
                if (how === "mouse") {
                    mouseMove(title)
                    mouseMove(resume, 6, 6)
                    tryVerify(() => tooltipArea() !== null, 0, what + ": the tooltip never comes back")
                    mouseMove(title)
                }
            }
        }
    }

    function test_3_cleanupNamesOnlyWhatItFound() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = select("library")
                const library = screen.viewModel
                waitForLibraryAtRest(screen)
                services.addFilmRecord("/Answers/Gone Film (2005)/gone.mp4", "Gone Film")
                services.addSongRecord("/Answers/Singer/Debut/01 Gone Song.mp3", "Singer", "Debut", "Gone Song")
                const cleanNow = find(screen, "cleanNowButton")
                tryVerify(() => Checks.shown(cleanNow) && cleanNow.enabled, 0, what + ": Clean Now never turns on")
                press(cleanNow, how)
                const summary = find(screen, "cleanupResultsSummary")
                tryVerify(() => Checks.shown(summary) && !library.hasCleanupProgress, 0, what + ": the clean-up finds nothing")
                compare(summary.text, "Found 2 files no longer on disk, affecting 1 film and 1 song", what)
                const texts = Checks.descendants(find(screen, "cleanupSection"), item => item.text !== undefined
                                                 && Checks.shown(item)).map(item => item.text)
                verify(texts.indexOf("2 files, affecting 1 film and 1 song") >= 0, what + ": " + JSON.stringify(texts))
                for (const shown of texts)
                    verify(String(shown).indexOf("(s)") < 0 && String(shown).indexOf(" 0 ") < 0, what + ": \u201c" + shown + "\u201d")
                scrollTo(summary)
                snapshot("cleanup-plain-counts-" + how)

                const question = screen.deleteEntriesQuestion
                press(find(screen, "deleteRecordsButton"), how)
                tryVerify(() => question.opened)
                compare(find(question.contentItem, "deleteEntriesMessage").text,
                        "Marquelle Server deletes 2 file records with the 1 film and 1 song left without a file from the "
                        + "library database. Their play history goes too. Nothing is deleted from the disk.")
                mouseClick(find(question.footer, "confirmDeleteEntriesButton"))
                const done = find(window.contentItem, "cleanupAlert")
                tryVerify(() => done.opened, 0, what + ": the deletion does not report")
                keyClick(Qt.Key_Return)
                tryVerify(() => !done.visible)
            }
        }
    }
}
