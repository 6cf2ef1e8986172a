import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Adding a location through the folder chooser as a new user does: it opens in the home folder,
// its folder list is a stop for the keyboard, and going into "media" and pressing Open adds
// "media" itself, not its first sub-folder; a sub-folder picked in the list is what Open adds
// then. Besides off screen, it runs on X11 with a window manager. Screenshots at 600 by 400 and
// 1280 by 800.
ScreenTestCase {
    id: test
    name: "FolderChooser"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    property var window: null
    property string home: ""
    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function find(item, name) { return Checks.findChild(item, name) }
    function focused() { return window.activeFocusItem }
    function describe(item) { return item ? (item.objectName || String(item)) : "nothing" }
    function sizeName() { return window.width + "x" + window.height }
    function pathOf(url) { return decodeURIComponent(String(url)).replace(/^file:\/\//, "").replace(/\/$/, "") }

    function resize(size) {
        resizeWindow(window, size)
    }

    function select(tab) {
        find(window.contentItem, "sidebar-" + tab).clicked()
        compare(services.mainModel.selectedTab, tab)
        let screen = find(window.contentItem, "detail").item
        while (screen && screen.item !== undefined && screen.sourceComponent !== undefined)
            screen = screen.item
        verify(screen, tab)
        waitForRendering(window.contentItem)
        return screen
    }

    function tabTo(name) {
        const first = focused()
        for (let i = 0; i < 60; ++i) {
            keyClick(Qt.Key_Tab)
            if (focused() && focused().objectName === name)
                return focused()
            if (i > 0 && focused() === first)
                break
        }
        fail("Tab never reaches " + name + "; it went round to " + describe(focused()))
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("folder-chooser-" + name + "-" + sizeName()))
    }

    function removeEverything(screen) {
        const paths = screen.viewModel.locations.map(location => location.path)
        for (const path of paths)
            screen.viewModel.removeLocation(path)
        tryCompare(screen.viewModel.locations, "length", 0)
    }

    function locationPaths(screen) {
        return screen.viewModel.locations.map(location => location.path.replace(/\/$/, ""))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        const media = services.makeFolder("media")
        home = media.substring(0, media.length - "/media".length)
        services.makeFolder("media/Films")
        services.makeFolder("media/Shows")
        services.makeFolder("Music")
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

    // Opens the chooser from the toolbar's Add by keyboard; it shows the home folder.
    function openChooser(screen) {
        find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
        tabTo("addButton")
        keyClick(Qt.Key_Space)
        const chooser = screen.folderChooser
        tryVerify(() => chooser.opened, 5000, "Add opens the chooser")
        compare(pathOf(chooser.currentFolder), home, "the chooser opens in the home folder")
        return chooser
    }

    function test_1_openingMediaAndPressingOpenAddsMedia() {
        for (const size of sizes) {
            resize(size)
            const screen = select("locations")
            removeEverything(screen)
            const chooser = openChooser(screen)
            tryVerify(() => find(chooser.contentItem, "folder-media") !== null, 5000, "the home folder lists media")
            snapshot("home")
            // The list takes the keyboard, with its ring; the arrows pick a folder, Return goes in.
            const list = tabTo("folderList")
            verify(list.visualFocus, "the folder list has the keyboard but shows no ring")
            for (let i = 0; i < 10 && pathOf(chooser.selectedFolder) !== home + "/media"; ++i)
                keyClick(Qt.Key_Down)
            compare(pathOf(chooser.selectedFolder), home + "/media")
            keyClick(Qt.Key_Return)
            tryVerify(() => pathOf(chooser.currentFolder) === home + "/media", 5000, "Return goes into media")
            tryVerify(() => chooser.folderCount === 2, 5000, "media lists Films and Shows")
            waitForRendering(window.contentItem)
            // Nothing inside media is picked by going in: Open would add media.
            compare(pathOf(chooser.selectedFolder), home + "/media")
            compare(find(chooser.contentItem, "chosenFolderText").text, "Open adds \u201cmedia\u201d")
            snapshot("in-media")
            tabTo("folderChooserOpenButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => !chooser.visible)
            tryVerify(() => screen.viewModel.locations.length === 1, 5000, "Open added a location")
            compare(locationPaths(screen), [home + "/media"])
        }
    }

    function test_2_aFolderPickedInTheListIsWhatOpenAdds() {
        for (const size of sizes) {
            resize(size)
            const screen = select("locations")
            removeEverything(screen)
            mouseClick(find(window.contentItem, "addButton"))
            const chooser = screen.folderChooser
            tryVerify(() => chooser.opened)
            compare(pathOf(chooser.currentFolder), home, "the chooser opens in the home folder again")
            tryVerify(() => find(chooser.contentItem, "folder-media") !== null)
            mouseDoubleClickSequence(find(chooser.contentItem, "folder-media"))
            tryVerify(() => pathOf(chooser.currentFolder) === home + "/media")
            tryVerify(() => find(chooser.contentItem, "folder-Shows") !== null)
            mouseClick(find(chooser.contentItem, "folder-Shows"))
            compare(pathOf(chooser.selectedFolder), home + "/media/Shows")
            snapshot("picked-shows")
            // Up goes back to the home folder, with nothing picked.
            mouseClick(find(chooser.contentItem, "folderUpButton"))
            tryVerify(() => pathOf(chooser.currentFolder) === home)
            compare(pathOf(chooser.selectedFolder), home)
            tryVerify(() => find(chooser.contentItem, "folder-media") !== null)
            mouseDoubleClickSequence(find(chooser.contentItem, "folder-media"))
            tryVerify(() => pathOf(chooser.currentFolder) === home + "/media")
            tryVerify(() => find(chooser.contentItem, "folder-Shows") !== null)
            mouseClick(find(chooser.contentItem, "folder-Shows"))
            mouseClick(find(chooser.footer, "folderChooserOpenButton"))
            tryVerify(() => !chooser.visible)
            tryVerify(() => screen.viewModel.locations.length === 1)
            compare(locationPaths(screen), [home + "/media/Shows"])
            // Cancel adds nothing. (The list has just grown under the button: wait for the
            // window to settle before clicking it again.)
            window.requestActivate()
            tryVerify(() => window.active)
            const addButton = find(window.contentItem, "addButton")
            tryVerify(() => addButton.visible && addButton.enabled)
            waitForRendering(window.contentItem)
            mouseClick(addButton)
            tryVerify(() => chooser.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !chooser.visible)
            compare(screen.viewModel.locations.length, 1)
        }
    }
}
