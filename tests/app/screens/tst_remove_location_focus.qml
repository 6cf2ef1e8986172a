import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Once a location is removed the keyboard is where the row was: on the next row's remove button,
// on the one before when the last row went, on Add Folder when none is left; ringed when the
// keyboard asked, without a ring when the pointer did. By keyboard and by mouse; besides off
// screen, on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "RemoveLocationFocus"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var names: ["Alpha", "Beta", "Gamma"]
    property var folders: ({})

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        services.configureProvider(true)
        const made = {}
        for (const name of names)
            made[name] = services.makeFolder(name)
        folders = made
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

    function shownNames(screen) { return screen.viewModel.locations.map(location => location.displayName) }

    // The Locations screen with Alpha, Beta and Gamma, laid out, and no library work running (a
    // removal starts the clean-up's scan, and one is refused while it runs).
    function threeLocations() {
        const screen = select("locations")
        for (const name of names)
            screen.viewModel.addLocation("file://" + folders[name])
        tryVerify(() => screen.viewModel.locations.length === 3 && find(screen, "locationRow-Gamma") !== null)
        compare(shownNames(screen), names)
        tryVerify(() => find(screen, "locationRow-Beta").y < find(screen, "locationRow-Gamma").y)
        waitForRendering(window.contentItem)
        return screen
    }

    function removeButtonOf(screen, name) { return find(find(screen, "locationRow-" + name), "removeButton") }

    // Removes `name` through its question, asked and answered by keyboard or by mouse, and returns
    // where the keyboard went once the location had gone.
    function remove(screen, name, how) {
        tryVerify(() => !services.libraryWorkRunning(), 0, "the last removal's clean-up never ends")
        const button = removeButtonOf(screen, name)
        const alert = screen.removeAlert
        if (how === "keyboard") {
            button.forceActiveFocus(Qt.TabFocusReason)
            verify(button.visualFocus)
            keyClick(Qt.Key_Space)
        } else {
            mouseClick(button)
        }
        tryVerify(() => alert.opened, 0, how + ": the remove button asks first")
        const confirm = find(alert.footer, "confirmRemoveButton")
        if (how === "keyboard") {
            keyClick(Qt.Key_Tab)
            if (focused() !== confirm)
                keyClick(Qt.Key_Tab)
            compare(focused(), confirm, "Tab reaches Remove")
            keyClick(Qt.Key_Return)
        } else {
            mouseClick(confirm)
        }
        tryVerify(() => !alert.visible, 0, how + ": Remove closes the question")
        tryVerify(() => shownNames(screen).indexOf(name) < 0, 0, how + ": " + name + " is not removed")
        // The keyboard is placed once the rows show the new list; it stays there.
        for (let i = 0; i < 3; ++i) {
            wait(0)
            window.update()
            waitForRendering(window.contentItem)
        }
        return focused()
    }

    function verifyKeyboardOn(item, how, what) {
        compare(focused(), item, what + " (" + how + " at " + sizeName() + "): the keyboard is on " + describe(focused()))
        compare(item.visualFocus, how === "keyboard", what + " (" + how + "): the ring shows only for the keyboard")
        verify(Checks.visibleRect(item, window) !== null, what + ": the control with the keyboard is out of view")
    }

    function test_keyboardGoesToTheNeighbour() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const screen = threeLocations()
                // A row in the middle: the next row's remove button.
                const afterBeta = remove(screen, "Beta", how)
                verifyKeyboardOn(afterBeta, how, "Beta removed")
                verify(Checks.within(afterBeta, find(screen, "locationRow-Gamma")), "the keyboard is not on Gamma's row")
                compare(afterBeta.objectName, "removeButton")
                if (how === "keyboard")
                    snapshot("remove-location-focus")
                // Space on the ringed button asks again, about the neighbour.
                if (how === "keyboard") {
                    keyClick(Qt.Key_Space)
                    tryVerify(() => screen.removeAlert.opened)
                    compare(screen.removeAlert.location.displayName, "Gamma")
                    keyClick(Qt.Key_Escape)
                    tryVerify(() => !screen.removeAlert.visible)
                }
                // The last row: the one before.
                const afterGamma = remove(screen, "Gamma", how)
                verifyKeyboardOn(afterGamma, how, "Gamma removed")
                verify(Checks.within(afterGamma, find(screen, "locationRow-Alpha")), "the keyboard is not on Alpha's row")
                // None left: Add Folder.
                const afterAlpha = remove(screen, "Alpha", how)
                verifyKeyboardOn(afterAlpha, how, "Alpha removed")
                compare(afterAlpha.objectName, "addFolderButton")
                if (how === "keyboard") {
                    snapshot("remove-location-focus-none-left")
                    // Shift+Tab goes back from there, not from a row that has gone.
                    keyClick(Qt.Key_Tab, Qt.ShiftModifier)
                    verify(focused() && focused().objectName !== "removeButton", "Shift+Tab lands on a removed row")
                }
            }
        }
    }
}
