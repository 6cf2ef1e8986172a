import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Removing a location asks first and says what it does: the server stops serving the folder and
// its files' records stay in the library until they are deleted in Library Cleanup. Return and
// Escape keep the location. Once removed, Library Cleanup lists those files at once (never "No
// Cleanup Needed" with them left behind), and deleting them there empties the library of them.
// While the library is being scanned the removal is refused with its reason. By keyboard and by
// mouse; besides off screen, on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "RemoveLocation"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var films: ["/Shelf/First Film (2001).mp4", "/Shelf/Second Film (2002).mp4"]
    property string shelf: ""
    // A second location, kept: with none the Library screen shows only its notice.
    property string kept: ""

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function shelfRecords() { return services.storedFilePaths().filter(path => path.startsWith("/Shelf/")) }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        shelf = services.makeFolder("Shelf")
        kept = services.makeFolder("Zeta")
        services.configureProvider(true)
        for (const film of films)
            services.addFilm(shelf, film.substring("/Shelf/".length))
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

    // The Locations screen with "Shelf" (listed first, its two films in the library) and "Zeta".
    function shelfScreen() {
        const screen = select("locations")
        screen.viewModel.addLocation("file://" + shelf)
        screen.viewModel.addLocation("file://" + kept)
        tryVerify(() => screen.viewModel.locations.length === 2 && find(screen, "locationRow-Shelf") !== null)
        compare(screen.viewModel.locations.map(location => location.displayName), ["Shelf", "Zeta"])
        // The rows are laid out (a row just made sits on another until then), so a click hits its own.
        tryVerify(() => find(screen, "locationRow-Zeta") !== null
                        && find(screen, "locationRow-Shelf").y < find(screen, "locationRow-Zeta").y)
        waitForRendering(window.contentItem)
        for (const film of films)
            services.addFileRecord(film)
        compare(shelfRecords(), films)
        return screen
    }

    function askToRemove(screen, how) {
        const remove = find(find(screen, "locationRow-Shelf"), "removeButton")
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
            tabTo("removeButton")
            compare(focused(), remove, "Tab reaches Shelf's remove button first")
            keyClick(Qt.Key_Space)
        } else {
            mouseClick(remove)
        }
        const alert = screen.removeAlert
        tryVerify(() => alert.opened, 0, "the remove button asks first (" + how + ")")
        return alert
    }

    function test_1_removalAsksAndCleanupFollows() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                // Return and Escape keep the location: the alert opens on Cancel.
                for (const key of [Qt.Key_Return, Qt.Key_Escape]) {
                    const screen = shelfScreen()
                    const alert = askToRemove(screen, how)
                    compare(alert.title, "Remove Location")
                    const message = find(alert.contentItem, "removeMessage").text
                    verify(message.indexOf("\u201cShelf\u201d (" + shelf + ")") >= 0, what + ": " + message)
                    verify(message.indexOf("stay in the library until you delete them in Library Cleanup") >= 0, message)
                    verify(message.indexOf("Nothing is deleted from the disk") >= 0, message)
                    const cancel = find(alert.footer, "cancelRemoveButton")
                    tryVerify(() => focused() === cancel && cancel.visualFocus, 0,
                              what + ": the question opens on Cancel; the keyboard is on " + describe(focused()))
                    if (how === "keyboard" && key === Qt.Key_Return)
                        snapshot("remove-location-asks")
                    keyClick(key)
                    tryVerify(() => !alert.visible, 0, what + ": the key leaves the question open")
                    compare(screen.viewModel.locations.length, 2, what + ": the key removed the location")
                    compare(shelfRecords(), films)
                }

                // Remove: the location goes, its records stay, and Library Cleanup lists them.
                const screen = shelfScreen()
                const alert = askToRemove(screen, how)
                const confirm = find(alert.footer, "confirmRemoveButton")
                if (how === "keyboard") {
                    keyClick(Qt.Key_Tab)
                    if (focused() !== confirm)
                        keyClick(Qt.Key_Tab)
                    compare(focused(), confirm, what + ": Tab reaches Remove")
                    keyClick(Qt.Key_Return)
                } else {
                    mouseClick(confirm)
                }
                tryVerify(() => !alert.visible, 0, what + ": Remove closes the question")
                tryVerify(() => screen.viewModel.locations.length === 1, 0, what + ": Remove removes")
                compare(screen.viewModel.locations[0].displayName, "Zeta", what)
                compare(shelfRecords(), films, what + ": the records stay until the clean-up")

                const library = select("library").viewModel
                tryVerify(() => library.cleanupResults !== null && library.cleanupResults !== undefined && !library.hasCleanupProgress,
                          0, what + ": Library Cleanup lists the removed location's files")
                const results = library.cleanupResults
                compare(results.total, 2, what)
                const groups = results.groups.map(group => group.title + ": " + group.records)
                compare(groups, ["Files of removed locations: 2"], what)
                tryVerify(() => find(window.contentItem, "cleanupResultsTitle") !== null
                                && find(window.contentItem, "cleanupResultsTitle").visible, 0, what)
                compare(find(window.contentItem, "cleanupResultsTitle").text, "Entries to Remove from the Library", what)
                verify(!find(window.contentItem, "cleanupIdleTitle").visible, what + ": the card still says there is nothing to clean")
                if (how === "keyboard") {
                    const title = find(window.contentItem, "cleanupResultsTitle")
                    for (let at = title.parent; at; at = at.parent) {
                        if (at.contentY !== undefined && at.contentHeight > at.height)
                            at.contentY = Math.min(title.mapToItem(at.contentItem, 0, 0).y - 60, at.contentHeight - at.height)
                    }
                    snapshot("remove-location-cleanup")
                }
                const removed = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"cleanupCompleted\" }", test)
                removed.target = library
                library.deleteCleanupRecords()
                tryCompare(removed, "count", 1)
                const done = find(window.contentItem, "cleanupAlert")
                tryVerify(() => done.opened)
                keyClick(Qt.Key_Return)
                tryVerify(() => !done.visible)
                compare(shelfRecords(), [], what + ": the clean-up deleted the records")
            }
        }
    }

    function test_2_refusedWhileTheLibraryIsScanned() {
        shelfScreen()
        const library = select("library")
        tryVerify(() => !library.viewModel.busy)
        services.holdLibraryWrites(true)
        library.viewModel.startScan()
        tryVerify(() => library.viewModel.busy, 0, "the scan starts")
        const locations = select("locations")
        const alert = askToRemove(locations, "mouse")
        mouseClick(find(alert.footer, "confirmRemoveButton"))
        const refusal = find(alert.contentItem, "removeRefusal")
        tryVerify(() => refusal.visible)
        compare(refusal.text, "The library is being scanned. Remove the location when the scan has finished.")
        verify(alert.visible, "the question stays with the reason")
        compare(locations.viewModel.locations.length, 2)
        snapshot("remove-location-refused")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !alert.visible)
        services.holdLibraryWrites(false)
        const scanned = select("library").viewModel
        scanned.cancelScan()
        tryVerify(() => !scanned.busy && !services.libraryWorkRunning())
    }
}
