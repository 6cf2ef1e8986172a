import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// "Delete Entries" asks first, as every alert that destroys does: Cancel is
// the default and ringed, the Delete button is red, Return and Escape keep the entries. The
// question says how many file records go, with the films, shows and songs left without a file, and
// that their play history goes too. Once deleted, the keyboard is on the card's next button (Clean
// Now). By keyboard and by mouse; besides off screen, on X11 with a window manager. Screenshots at
// 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "DeleteEntries"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var gone: ["/Shelf/Gone Film (2005)/gone.mp4", "/Shelf/Singer/Debut/01 Gone Song.mp3"]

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

    function goneRecords() { return services.storedFilePaths().filter(path => gone.indexOf(path) >= 0) }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        const shelf = services.makeFolder("Shelf")
        services.addFilm(shelf, "Kept Film (2001).mp4")
        services.configureProvider(true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        const locations = select("locations")
        locations.viewModel.addLocation("file://" + shelf)
        tryVerify(() => locations.viewModel.locations.length === 1)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // The Library screen with the clean-up's findings: a film's file and a song's file gone from
    // the disk.
    function findings() {
        const screen = select("library")
        const library = screen.viewModel
        tryVerify(() => !library.busy && !library.deletingRecords)
        services.addFilmRecord(gone[0], "Gone Film")
        services.addSongRecord(gone[1], "Singer", "Debut", "Gone Song")
        library.startCleanupScan()
        tryVerify(() => library.cleanupResults !== null && library.cleanupResults !== undefined && !library.hasCleanupProgress)
        const summary = find(screen, "cleanupResultsSummary")
        tryVerify(() => summary.visible)
        compare(summary.text, "Found 2 files no longer on disk, affecting 1 film and 1 song")
        return screen
    }

    function askToDelete(screen, how) {
        const button = find(screen, "deleteRecordsButton")
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
            tabTo("deleteRecordsButton")
            keyClick(Qt.Key_Space)
        } else {
            scrollTo(button)
            mouseClick(button)
        }
        const alert = screen.deleteEntriesQuestion
        verify(alert)
        tryVerify(() => alert.opened, 0, "the delete button asks first (" + how + " at " + sizeName() + ")")
        return alert
    }

    function test_deleteAsksFirst() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = findings()
                for (const key of [Qt.Key_Return, Qt.Key_Escape]) {
                    const alert = askToDelete(screen, how)
                    compare(alert.title, "Delete Library Entries")
                    const message = find(alert.contentItem, "deleteEntriesMessage").text
                    verify(message.indexOf("2 file records with the 1 film and 1 song left without a file") >= 0,
                           what + ": " + message)
                    verify(message.indexOf("play history") >= 0, message)
                    verify(message.indexOf("Nothing is deleted from the disk") >= 0, message)
                    const cancel = find(alert.footer, "cancelDeleteEntriesButton")
                    const confirm = find(alert.footer, "confirmDeleteEntriesButton")
                    compare(String(confirm.palette.buttonText), String(Theme.errorText), what + ": Delete is red")
                    tryVerify(() => focused() === cancel && cancel.visualFocus, 0,
                              what + ": the question opens on Cancel; the keyboard is on " + describe(focused()))
                    if (how === "keyboard" && key === Qt.Key_Return)
                        snapshot("delete-entries-asks")
                    keyClick(key)
                    tryVerify(() => !alert.visible, 0, what + ": the key leaves the question open")
                    compare(goneRecords(), gone, what + ": the key deleted the entries")
                    if (how === "keyboard")
                        tryVerify(() => focused() === find(screen, "deleteRecordsButton"), 0,
                                  what + ": the keyboard goes back to the delete button, not to " + describe(focused()))
                }

                // Delete: the records go with the film and the song, and the card's next button
                // has the keyboard.
                const alert = askToDelete(screen, how)
                const confirm = find(alert.footer, "confirmDeleteEntriesButton")
                if (how === "keyboard") {
                    keyClick(Qt.Key_Tab)
                    if (focused() !== confirm)
                        keyClick(Qt.Key_Tab)
                    compare(focused(), confirm, what + ": Tab reaches Delete")
                    keyClick(Qt.Key_Return)
                } else {
                    mouseClick(confirm)
                }
                tryVerify(() => !alert.visible, 0, what + ": Delete closes the question")
                const done = find(screen, "cleanupAlert")
                tryVerify(() => done.opened, 0, what + ": the deletion reports")
                compare(find(done.contentItem, "cleanupText").text,
                        "Removed from the library: 2 files, 1 film, 1 song, 1 album and 1 artist. Nothing was deleted from the disk.")
                if (how === "keyboard")
                    keyClick(Qt.Key_Return)
                else
                    mouseClick(done.standardButton(Dialog.Ok))
                tryVerify(() => !done.visible)
                compare(goneRecords(), [], what + ": the entries are deleted")
                tryVerify(() => screen.viewModel.stats.songCount === 0 && screen.viewModel.stats.albumCount === 0
                                && screen.viewModel.stats.artistCount === 0, 0, what + ": the song went with its file")
                const cleanNow = find(screen, "cleanNowButton")
                tryVerify(() => cleanNow.visible)
                if (how === "keyboard")
                    tryVerify(() => focused() === cleanNow, 0,
                              what + ": the keyboard is on Clean Now after the deletion, not on " + describe(focused()))
            }
        }
    }
}
