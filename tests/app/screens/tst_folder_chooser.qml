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
// then. Folders whose names read as parts of an address ("a#b", "100%", "why?") stay themselves
// through going in, going up and Open. The channel editors ask the same chooser, the window's
// only one, and add the folder it shows. Besides off screen, it runs on X11 with a window manager.
// Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "FolderChooser"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    property string home: ""
    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var oddNames: ["a#b", "100%", "why?"]

    function pathOf(url) { return decodeURIComponent(String(url)).replace(/^file:\/\//, "").replace(/\/$/, "") }

    function resize(size) {
        resizeWindow(window, size)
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
        for (const name of oddNames)
            services.makeFolder("Odd/" + name + "/inner")
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    // A check that failed with the chooser open leaves the next one a window it can use.
    function cleanup() {
        if (window && window.folderChooser.visible)
            window.folderChooser.close()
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
        verify(chooser === window.folderChooser, "the screen asks the window's chooser")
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

    // Goes into the folder listed as `name` in the open chooser, by a double click.
    function goInto(chooser, name) {
        tryVerify(() => find(chooser.contentItem, "folder-" + name) !== null, 5000, "the folder lists " + name)
        const before = chooser.currentFolder
        mouseDoubleClickSequence(find(chooser.contentItem, "folder-" + name))
        tryVerify(() => chooser.currentFolder !== before, 5000, "a double click goes into " + name)
    }

    function shownPath(chooser) { return find(chooser.contentItem, "currentFolderPath").text }

    function test_3_folderNamesThatReadAsAddressPartsStayThemselves() {
        for (const size of sizes) {
            resize(size)
            for (const name of oddNames) {
                const screen = select("locations")
                removeEverything(screen)
                const chooser = openChooser(screen)
                goInto(chooser, "Odd")
                goInto(chooser, name)
                compare(shownPath(chooser), home + "/Odd/" + name, "going into " + name)
                compare(find(chooser.contentItem, "chosenFolderText").text, "Open adds \u201c" + name + "\u201d")
                goInto(chooser, "inner")
                compare(shownPath(chooser), home + "/Odd/" + name + "/inner")
                // Up comes back to the folder itself, not to a folder cut at the name.
                mouseClick(find(chooser.contentItem, "folderUpButton"))
                tryVerify(() => shownPath(chooser) === home + "/Odd/" + name, 5000,
                          "Up from inside " + name + " shows " + shownPath(chooser))
                tryVerify(() => find(chooser.contentItem, "folder-inner") !== null, 5000, name + " lists inner")
                if (name === oddNames[0])
                    snapshot("odd-name")
                mouseClick(find(chooser.footer, "folderChooserOpenButton"))
                tryVerify(() => !chooser.visible)
                tryVerify(() => screen.viewModel.locations.length === 1, 5000, "Open added " + name)
                compare(locationPaths(screen), [home + "/Odd/" + name])
            }
        }
    }

    // Scrolls the page that holds `item` until it is in view, as a user would before clicking it.
    function scrollTo(item) {
        let flick = item.parent
        while (flick && (flick.contentY === undefined || flick.contentHeight === undefined))
            flick = flick.parent
        verify(flick, describe(item) + " is on no page that scrolls")
        const at = item.mapToItem(flick.contentItem, 0, 0)
        flick.contentY = Math.max(0, Math.min(at.y - 20, flick.contentHeight - flick.height))
        window.update()
        waitForRendering(window.contentItem)
        verify(Checks.visibleRect(item, window) !== null, describe(item) + " is still out of view")
    }

    // The editor sheet of a new channel of `type`, opened from the Channels screen's Add.
    function openEditor(type) {
        const screen = select("channels")
        mouseClick(find(window.contentItem, "addChannelButton"))
        tryVerify(() => screen.typePrompt.opened)
        mouseClick(find(screen.typePrompt.contentItem, type + "ChannelChoice"))
        tryVerify(() => screen.sheet.opened, 5000, "the " + type + " editor opens")
        tryVerify(() => screen.sheet.contentItem.item !== null)
        // Ready for typing: its first field has the keyboard.
        tryVerify(() => window.activeFocusItem === find(screen.sheet.contentItem, "nameField"))
        return screen
    }

    function test_4_theChannelEditorsAddTheFolderShown() {
        for (const size of sizes) {
            resize(size)
            for (const type of ["video", "photo"]) {
                const screen = openEditor(type)
                const editor = screen.model.editor
                const sheet = screen.sheet.contentItem
                if (type === "video") {
                    const addPath = find(sheet, "addPathButton")
                    scrollTo(addPath)
                    mouseClick(addPath)
                    const menu = find(addPath, "pathMenu")
                    tryVerify(() => menu.opened, 5000, "Add Path offers its menu")
                    tryVerify(() => find(menu.contentItem, "addFolderPathItem") !== null)
                    waitForRendering(window.contentItem)
                    mouseClick(find(menu.contentItem, "addFolderPathItem"))
                } else {
                    scrollTo(find(sheet, "addFolderButton"))
                    mouseClick(find(sheet, "addFolderButton"))
                }
                const chooser = window.folderChooser
                tryVerify(() => chooser.opened, 5000, "the " + type + " editor opens the window's folder chooser")
                compare(shownPath(chooser), home, "the chooser opens in the home folder")
                goInto(chooser, "media")
                tryVerify(() => chooser.folderCount === 2, 5000, "media lists Films and Shows")
                snapshot(type + "-editor-in-media")
                mouseClick(find(chooser.footer, "folderChooserOpenButton"))
                tryVerify(() => !chooser.visible)
                tryVerify(() => editor.mediaPaths.length === 1, 5000, "Open added a folder to the " + type + " editor")
                compare(editor.mediaPaths[0].replace(/\/$/, ""), home + "/media", "the " + type + " editor adds the folder shown")
                screen.sheet.close()
                tryVerify(() => !screen.sheet.visible)
            }
        }
    }

    // Return goes into the folder picked, whether the arrows or a click picked it and wherever
    // the keyboard was before the click (the list, nowhere, Open); only Open adds.
    function test_5_returnAfterAClickGoesIntoTheFolder() {
        const before = [
            { tag: "opened by a click", open: s => { mouseClick(find(window.contentItem, "addButton")); return s.folderChooser } },
            { tag: "opened by the keyboard", open: s => openChooser(s) },
            { tag: "keyboard on Open", open: s => { const c = openChooser(s); tabTo("folderChooserOpenButton"); return c } },
            { tag: "keyboard on the list", open: s => { const c = openChooser(s); tabTo("folderList"); return c } },
        ]
        for (const size of sizes) {
            resize(size)
            for (const row of before) {
                const what = row.tag + " at " + sizeName()
                const screen = select("locations")
                removeEverything(screen)
                const chooser = row.open(screen)
                tryVerify(() => chooser.opened, 5000, what)
                tryVerify(() => find(chooser.contentItem, "folder-media") !== null, 5000, what + ": the home folder lists media")
                mouseClick(find(chooser.contentItem, "folder-media"))
                compare(pathOf(chooser.selectedFolder), home + "/media", what)
                if (row === before[0]) {
                    window.update()
                    waitForRendering(window.contentItem)
                    grabImage(window.contentItem.parent).save(services.screenshotPath("chooser-return-after-click-" + sizeName()))
                }
                keyClick(Qt.Key_Return)
                tryVerify(() => pathOf(chooser.currentFolder) === home + "/media", 5000,
                          what + ": Return after a click on media shows " + pathOf(chooser.currentFolder))
                verify(chooser.visible, what + ": Return closed the chooser")
                compare(screen.viewModel.locations.length, 0, what + ": Return added a location")
                // The same again one level down, then Open adds the folder shown.
                tryVerify(() => find(chooser.contentItem, "folder-Films") !== null, 5000, what)
                mouseClick(find(chooser.contentItem, "folder-Films"))
                keyClick(Qt.Key_Return)
                tryVerify(() => pathOf(chooser.currentFolder) === home + "/media/Films", 5000, what + ": into Films")
                compare(screen.viewModel.locations.length, 0, what)
                mouseClick(find(chooser.footer, "folderChooserOpenButton"))
                tryVerify(() => !chooser.visible)
                tryVerify(() => screen.viewModel.locations.length === 1, 5000, what + ": Open adds")
                compare(locationPaths(screen), [home + "/media/Films"], what)
            }
        }
    }

    // The video editor's "Add Path" menu opens under its button with its first choice marked,
    // by the keyboard as by the mouse; Return then takes that choice (the folder chooser).
    function test_6_addPathMenuUnderItsButton() {
        for (const size of sizes) {
            resize(size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = openEditor("video")
                const sheet = screen.sheet.contentItem
                const addPath = find(sheet, "addPathButton")
                if (how === "keyboard") {
                    tabTo("addPathButton")
                    keyClick(Qt.Key_Space)
                } else {
                    scrollTo(addPath)
                    mouseClick(addPath)
                }
                const menu = find(addPath, "pathMenu")
                tryVerify(() => menu.opened, 5000, what + ": Add Path offers its menu")
                waitForRendering(window.contentItem)
                const button = addPath.mapToItem(null, 0, 0)
                const box = menu.contentItem.parent.mapToItem(null, 0, 0)
                const boxHeight = menu.contentItem.parent.height
                // Beside the button: level with its left edge, and touching it above or below
                // (moved up over it only where the window has no room under it).
                verify(Math.abs(box.x - button.x) <= 8, what + ": the menu's left " + box.x + " is not the button's " + button.x)
                verify(box.y <= button.y + addPath.height + 8 && box.y + boxHeight >= button.y - 8,
                       what + ": the menu spans " + box.y + "-" + (box.y + boxHeight) + ", the button "
                       + button.y + "-" + (button.y + addPath.height))
                compare(menu.currentIndex, 0, what + ": the first choice is marked")
                const first = find(menu.contentItem, "addFolderPathItem")
                verify(first.highlighted, what + ": the first choice is not drawn marked")
                if (how === "keyboard") {
                    window.update()
                    waitForRendering(window.contentItem)
                    grabImage(window.contentItem.parent).save(services.screenshotPath("add-path-menu-by-keyboard-" + sizeName()))
                }
                keyClick(Qt.Key_Return)
                const chooser = window.folderChooser
                tryVerify(() => chooser.opened, 5000, what + ": Return on the marked choice opens the folder chooser")
                verify(!menu.visible, what)
                keyClick(Qt.Key_Escape)
                tryVerify(() => !chooser.visible)
                screen.sheet.close()
                tryVerify(() => !screen.sheet.visible)
            }
        }
    }

    // Opened by the keyboard or by a click, the chooser hands its list the keyboard: with the ring
    // when the keyboard opened it. Return at once adds nothing (nothing is picked), Down picks the
    // first folder, Return goes into it, and the first Tab from the list goes to the same control
    // whichever control had the keyboard when the chooser last closed.
    function test_7_theListHasTheKeyboardAsTheChooserOpens() {
        for (const size of sizes) {
            resize(size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = select("locations")
                removeEverything(screen)
                let chooser
                if (how === "keyboard") {
                    chooser = openChooser(screen)
                } else {
                    const add = find(window.contentItem, "addButton")
                    tryVerify(() => add.visible && add.enabled)
                    // The last opening was by the keyboard, which left its ring on Add (a click
                    // does not take the keyboard from a button): a mouse user's window has it
                    // where a click put it.
                    find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.MouseFocusReason)
                    mouseClick(add)
                    chooser = screen.folderChooser
                    tryVerify(() => chooser.opened, 5000, what + ": Add opens the chooser")
                }
                tryVerify(() => find(chooser.contentItem, "folder-media") !== null, 5000, what + ": the home folder lists media")
                const list = find(chooser.contentItem, "folderList")
                tryVerify(() => focused() === list, 5000, what + ": the chooser opens with the keyboard on " + describe(focused()))
                if (how === "keyboard") {
                    tryVerify(() => list.visualFocus, 5000, what + ": the list has the keyboard but shows no ring")
                    // The window's one ring is drawn inside the control it marks.
                    const ring = find(list, "focusRing")
                    verify(ring && ring.visible, what + ": no ring is drawn round the list")
                    snapshotAs("chooser-opened-by-keyboard")
                } else {
                    verify(!list.visualFocus, what + ": a click put the ring on the list")
                }
                // Return with nothing picked adds nothing and leaves the chooser open.
                keyClick(Qt.Key_Return)
                verify(chooser.visible, what + ": Return at once closed the chooser")
                compare(pathOf(chooser.currentFolder), home, what + ": Return at once left the home folder")
                compare(screen.viewModel.locations.length, 0, what + ": Return at once added a location")
                // The arrows pick, Return goes in.
                keyClick(Qt.Key_Down)
                compare(chooser.picked, 0, what + ": Down picks the first folder")
                // The picked row's folder symbol reads on its highlight, white as its name.
                const pickedRow = Checks.descendants(list, item => item.objectName.startsWith("folder-") && item.highlighted)[0]
                verify(pickedRow, what + ": no row is highlighted")
                verify(Qt.colorEqual(find(pickedRow, "folderIcon").color, "white"), what + ": the picked folder's symbol is "
                       + find(pickedRow, "folderIcon").color + " on the highlight")
                // The home folder also holds the test's own cache, config and data folders.
                for (let i = 0; i < 10 && pathOf(chooser.selectedFolder) !== home + "/media"; ++i)
                    keyClick(Qt.Key_Down)
                compare(pathOf(chooser.selectedFolder), home + "/media", what + ": Down reaches media")
                keyClick(Qt.Key_Return)
                tryVerify(() => pathOf(chooser.currentFolder) === home + "/media", 5000, what + ": Return goes into media")
                compare(focused(), list, what + ": going in moved the keyboard")
                // Open adds, by the keyboard or by a click. Tab from the list comes to Open before Cancel.
                if (how === "keyboard") {
                    keyClick(Qt.Key_Tab)
                    compare(describe(focused()), "folderChooserOpenButton", what + ": Tab from the list goes first to")
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(find(chooser.footer, "folderChooserOpenButton"))
                }
                tryVerify(() => !chooser.visible, 5000, what + ": Open closes the chooser")
                tryVerify(() => screen.viewModel.locations.length === 1, 5000, what + ": Open adds")
                compare(locationPaths(screen), [home + "/media"], what)
            }

            // Wherever the keyboard was when the chooser closed, it is on the list when it opens
            // again, and the first Tab from there goes to the same control.
            let firstTab = null
            for (const last of ["folderUpButton", "folderChooserOpenButton", "folderChooserCancelButton", "folderList"]) {
                const what = "closed on " + last + " at " + sizeName()
                const screen = select("locations")
                removeEverything(screen)
                const chooser = openChooser(screen)
                tryVerify(() => find(chooser.contentItem, "folder-media") !== null)
                // Into media, so that Up is enabled and can take the keyboard.
                for (let i = 0; i < 10 && pathOf(chooser.selectedFolder) !== home + "/media"; ++i)
                    keyClick(Qt.Key_Down)
                keyClick(Qt.Key_Return)
                tryVerify(() => pathOf(chooser.currentFolder) === home + "/media", 5000, what)
                if (focused().objectName !== last)
                    tabTo(last)
                keyClick(Qt.Key_Escape)
                tryVerify(() => !chooser.visible, 5000, what)
                const again = openChooser(screen)
                const list = find(again.contentItem, "folderList")
                tryVerify(() => focused() === list && list.visualFocus, 5000,
                          what + ": it opens again with the keyboard on " + describe(focused()))
                keyClick(Qt.Key_Tab)
                const after = focused() ? focused().objectName : ""
                if (firstTab === null)
                    firstTab = after
                compare(after, firstTab, what + ": the first Tab lands on " + after)
                keyClick(Qt.Key_Escape)
                tryVerify(() => !again.visible, 5000, what)
                compare(screen.viewModel.locations.length, 0, what)
            }
        }
    }

    function snapshotAs(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }
}
