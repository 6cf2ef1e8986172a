import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Validation and clean-up after a location goes, in plain words. A removed location's files are not
// validated (nor reported failed); a location inside another, once removed, leaves its files to the
// one that holds them, so the clean-up offers none of them; the clean-up card names what it found
// and its end alert what went, every card within the page at 600 by 400; files cleaned away leave
// the validation's counts and its results. By keyboard and by mouse, at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "LibraryAfterRemoval"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var hows: ["keyboard", "mouse"]
    property string shelf: ""
    property string keep: ""
    property string home: ""
    property string bulk: ""
    property string words: ""

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    // Scrolls every page that holds `item` so that it shows at the top, as a user scrolls to read it.
    function scrollTo(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (at.contentY === undefined || at.contentHeight === undefined || at.contentHeight <= at.height)
                continue
            const top = item.mapToItem(at.contentItem, 0, 0).y
            at.contentY = Math.max(0, Math.min(top - 8, at.contentHeight - at.height))
        }
        waitForRendering(window.contentItem)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        services.configureProvider(true)
        shelf = services.makeFolder("Shelf")
        keep = services.makeFolder("Keep")
        services.addPlayableFilm(keep, "Kept Film (2005).mp4")
        home = services.makeFolder("Home")
        bulk = services.makeFolder("Home/Bulk")
        services.addFilm(bulk, "Inner Film (2001).mp4")
        services.addFilm(bulk, "Second Film (2002).mp4")
        services.addFilm(home, "Outer Film (2003).mp4")
        words = services.makeFolder("Words")
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        services.cancelValidation()
        if (window)
            window.destroy()
    }

    function waitForLibraryAtRest(library) {
        tryVerify(() => !library.viewModel.busy && !services.libraryWorkRunning(), 0, "the library's work never ends")
    }

    // Exactly these folders as locations, in this order, and a library of exactly their files: with
    // no location left, the clean-up removes every earlier record; the validation history is cleared.
    function startWith(folders) {
        const locations = select("locations")
        for (const location of locations.viewModel.locations.slice())
            locations.viewModel.removeLocation(location.path)
        tryCompare(locations.viewModel.locations, "length", 0)
        const library = select("library")
        waitForLibraryAtRest(library)
        if (services.storedFilePaths().length > 0) {
            library.viewModel.startCleanupScan()
            tryVerify(() => library.viewModel.cleanupResults !== undefined && library.viewModel.cleanupResults !== null
                            && !library.viewModel.hasCleanupProgress, 0, "the clean-up of the earlier library never ends")
            const cleaned = createTemporaryObject(spyComponent, test, { target: library.viewModel, signalName: "cleanupCompleted" })
            library.viewModel.deleteCleanupRecords()
            tryCompare(cleaned, "count", 1)
            find(window.contentItem, "cleanupAlert").close()
        }
        tryVerify(() => services.storedFilePaths().length === 0, 0, "earlier records are left")
        if (library.viewModel.cleanupResults)
            library.viewModel.dismissCleanupResults()
        waitForLibraryAtRest(library)
        if (library.viewModel.hasValidationResults)
            library.viewModel.clearValidationHistory()
        tryVerify(() => !library.viewModel.hasValidationResults)
        const again = select("locations")
        for (const folder of folders)
            again.viewModel.addLocation("file://" + folder)
        tryCompare(again.viewModel.locations, "length", folders.length)
        return select("library")
    }

    function scanLibrary(library) {
        const scanned = createTemporaryObject(spyComponent, test, { target: library.viewModel, signalName: "scanFinished" })
        library.viewModel.startScan()
        tryCompare(scanned, "count", 1)
        waitForLibraryAtRest(library)
    }

    // Removes the location shown as `name` through its remove button and the question's Remove.
    function removeLocation(name, how) {
        const screen = select("locations")
        tryVerify(() => find(screen, "locationRow-" + name) !== null)
        waitForRendering(window.contentItem)
        const remove = find(find(screen, "locationRow-" + name), "removeButton")
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
            for (let i = 0; i < 40 && focused() !== remove; ++i)
                keyClick(Qt.Key_Tab)
            compare(focused(), remove, "Tab reaches " + name + "'s remove button")
            keyClick(Qt.Key_Space)
        } else {
            Checks.scrollingViewOf(remove) && scrollTo(remove)
            mouseClick(remove)
        }
        const alert = screen.removeAlert
        tryVerify(() => alert.opened)
        const confirm = find(alert.footer, "confirmRemoveButton")
        if (how === "keyboard") {
            for (let i = 0; i < 3 && focused() !== confirm; ++i)
                keyClick(Qt.Key_Tab)
            compare(focused(), confirm, "Tab reaches Remove")
            keyClick(Qt.Key_Return)
        } else {
            mouseClick(confirm)
        }
        tryVerify(() => !alert.visible)
    }

    // Presses the Library screen's button `name` by keyboard (Tab to it, Space) or by mouse.
    function press(library, name, how) {
        const button = find(library, name)
        tryVerify(() => Checks.shown(button) && button.enabled, 0, name + " never turns on")
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
            tabTo(name)
            keyClick(Qt.Key_Space)
        } else {
            scrollTo(button)
            mouseClick(button)
        }
    }

    // Every shown item of `section` lies within the page's width: nothing runs past its right edge.
    function verifyWithinThePage(library, section, what) {
        const page = Checks.scrollingViewOf(section)
        verify(page, "the Library page scrolls")
        const right = page.mapToItem(null, page.width, 0).x
        const items = Checks.descendants(section, item => Checks.shown(item) && item.width > 0 && item.height > 0
                                                          && (item.text !== undefined || item.implicitWidth > 0))
        verify(items.length > 3, what + ": " + items.length + " items")
        for (const item of items) {
            const end = item.mapToItem(null, item.width, 0).x
            verify(end <= right + 0.5, what + ": \"" + describe(item) + "\" ends at " + Math.round(end)
                   + ", past the page's right edge at " + Math.round(right))
        }
    }

    // A removed location's files are not validated: only the kept location's film is, and it plays.
    function test_1_validationAfterRemoval() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of hows) {
                const what = how + " at " + sizeName()
                const library = startWith([shelf, keep])
                for (const film of ["/Shelf/Gone One (2001).mp4", "/Shelf/Gone Two (2002).mp4", "/Shelf/Gone Three (2003).mp4"])
                    services.addFileRecord(film)
                services.addFileRecord("/Keep/Kept Film (2005).mp4")
                removeLocation("Shelf", how)
                const screen = select("library")
                waitForLibraryAtRest(screen)

                press(screen, "validateNowButton", how)
                const title = find(screen, "validationResultsTitle")
                tryVerify(() => !screen.viewModel.hasValidationProgress && Checks.shown(title), 0, what + ": the run never ends")
                waitForLibraryAtRest(screen)
                compare(title.text, "1 file validated successfully", what)
                compare(find(screen, "validationResultsSummary").text, "1 succeeded \u2022 0 failed", what)
                compare(screen.viewModel.validationFailures.length, 0, what + ": files of the removed location were reported")
                verify(!Checks.shown(find(screen, "viewResultsButton")), what + ": View Results offers failures")
                scrollTo(find(screen, "validationSection"))
                snapshot("validation-after-removal-" + how)

                // Clear History says what it does in plain words.
                press(screen, "clearHistoryButton", how)
                const clear = find(screen, "clearHistoryAlert")
                tryVerify(() => clear.opened)
                compare(clear.contentItem.text,
                        "This removes every validation result. The next validation tests every video file of the library again.")
                if (how === "keyboard")
                    snapshot("cleanup-words-clear-history")
                mouseClick(find(clear.footer, "confirmClearHistoryButton"))
                tryVerify(() => !clear.visible && !screen.viewModel.hasValidationResults)
            }
        }
    }

    // Bulk, added first, lists its films; Home holds Bulk's folder. Once Bulk is removed, its films
    // are Home's: the clean-up offers none of them, and their records stay.
    function test_2_nestedLocationRemoved() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of hows) {
                const what = how + " at " + sizeName()
                const library = startWith([bulk, home])
                scanLibrary(library)
                compare(services.storedFilePaths().sort(), ["/Bulk/Inner Film (2001).mp4", "/Bulk/Second Film (2002).mp4",
                                                             "/Home/Outer Film (2003).mp4"], what)
                removeLocation("Bulk", how)
                compare(services.storedFilePaths().sort(), ["/Home/Bulk/Inner Film (2001).mp4", "/Home/Bulk/Second Film (2002).mp4",
                                                             "/Home/Outer Film (2003).mp4"], what + ": the records moved to Home")
                const screen = select("library")
                tryVerify(() => screen.viewModel.cleanupResults !== undefined && screen.viewModel.cleanupResults !== null
                                && !screen.viewModel.hasCleanupProgress, 0, what + ": the clean-up after the removal never ends")
                compare(screen.viewModel.cleanupResults.total, 0, what + ": the clean-up offers files Home holds")
                const cleanupTitle = find(screen, "cleanupResultsTitle")
                tryVerify(() => Checks.shown(cleanupTitle))
                compare(cleanupTitle.text, "Nothing to Clean Up", what)
                compare(find(screen, "cleanupResultsSummary").text, "Every file the library lists is in place", what)
                scrollTo(find(screen, "cleanupSection"))
                snapshot("nested-location-removed-" + how)
                press(screen, "cleanupDoneButton", how)
                tryVerify(() => Checks.shown(find(screen, "cleanupIdleTitle")))
            }
        }
    }

    // What the clean-up found, named in plain words, within the page; its end alert names what
    // went; the validation card forgets the files cleaned away.
    function test_3_cleanupWords() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of hows) {
                const what = how + " at " + sizeName()
                const library = startWith([words])
                services.addFilmRecord("/Words/A Film With A Rather Long Title For A Narrow Window (2001).mp4",
                                       "A Film With A Rather Long Title For A Narrow Window")
                services.addFilmRecord("/Words/Second Missing Film (2002).mp4", "Second Missing Film")
                services.addFilmRecord("/Removed Place/Third Film (2003).mp4", "Third Film")
                services.addSongRecord("/Removed Place/Band/Album/01 First.mp3", "Band", "Album", "First")
                services.addSongRecord("/Removed Place/Band/Album/02 Second.mp3", "Band", "Album", "Second")

                // The missing films fail validation; the removed place's film is not validated.
                const screen = select("library")
                press(screen, "validateNowButton", how)
                tryVerify(() => !screen.viewModel.hasValidationProgress && screen.viewModel.hasValidationResults, 0,
                          what + ": the run never ends")
                waitForLibraryAtRest(screen)
                compare(screen.viewModel.validationFailureCount, 2, what)
                compare(screen.viewModel.validationFailures.map(failure => failure.errorDescription),
                        ["File not found on disk", "File not found on disk"], what)

                press(screen, "cleanNowButton", how)
                const title = find(screen, "cleanupResultsTitle")
                tryVerify(() => Checks.shown(title) && !screen.viewModel.hasCleanupProgress, 0, what + ": the clean-up never ends")
                compare(title.text, "Entries to Remove from the Library", what)
                compare(find(screen, "cleanupResultsSummary").text,
                        "Found 2 files no longer on disk and 3 files from removed locations, affecting 3 films and 2 songs", what)
                const section = find(screen, "cleanupSection")
                const groupTitles = Checks.descendants(section, item => item.objectName === "cleanupGroupTitle" && Checks.shown(item))
                compare(groupTitles.map(item => item.text), ["Files no longer on disk", "Files of removed locations"], what)
                const descriptions = Checks.descendants(section, item => item.objectName === "cleanupGroupDescription" && Checks.shown(item))
                compare(descriptions.map(item => item.text),
                        ["The library lists these files, but they are no longer in their folders",
                         "These files were in locations you removed, and no other location holds them"], what)
                compare(find(screen, "deleteRecordsButton").text, "Delete Entries", what)
                verifyWithinThePage(screen, section, what)
                scrollTo(section)
                snapshot("cleanup-words-" + how)
                if (size.width === 600 && how === "mouse") {
                    scrollTo(find(screen, "cleanupResultsSummary"))
                    test.grabImage(window.contentItem.parent).save(services.screenshotPath("cleanup-card-600"))
                }

                press(screen, "deleteRecordsButton", how)
                const question = screen.deleteEntriesQuestion
                tryVerify(() => question.opened)
                mouseClick(find(question.footer, "confirmDeleteEntriesButton"))
                const done = find(screen, "cleanupAlert")
                tryVerify(() => done.opened, 0, what + ": the deletion never reports")
                compare(find(done.contentItem, "cleanupText").text,
                        "Removed from the library: 5 files, 3 films, 2 songs, 1 album and 1 artist. Nothing was deleted from the disk.", what)
                snapshot("cleanup-words-done-" + how)
                if (how === "keyboard")
                    keyClick(Qt.Key_Return)
                else
                    mouseClick(done.standardButton(Dialog.Ok))
                tryVerify(() => !done.visible)

                // The films cleaned away leave the validation's counts and its results.
                tryVerify(() => !screen.viewModel.hasValidationResults, 0,
                          what + ": the validation still counts " + screen.viewModel.validationFailureCount + " failures")
                verify(!Checks.shown(find(screen, "viewResultsButton")), what + ": View Results offers files cleaned away")
                compare(screen.viewModel.validationFailures.length, 0, what)
            }
        }
    }

    // Every card of the Library page keeps within the page at 600 by 400.
    function test_4_everyCardWithinThePageAt600() {
        resizeWindow(window, sizes[0])
        const library = startWith([words])
        services.addFilmRecord("/Words/A Film With A Rather Long Title For A Narrow Window (2001).mp4",
                               "A Film With A Rather Long Title For A Narrow Window")
        services.addSongRecord("/Removed Place/Band/Album/01 First.mp3", "Band", "Album", "First")
        library.viewModel.startCleanupScan()
        tryVerify(() => library.viewModel.cleanupResults && !library.viewModel.hasCleanupProgress)
        waitForRendering(window.contentItem)
        for (const name of ["overviewSection", "cleanupSection", "validationSection"]) {
            const section = find(library, name)
            verify(section, name)
            verifyWithinThePage(library, section, name)
        }
        library.viewModel.dismissCleanupResults()
    }
}
