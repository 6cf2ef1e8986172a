import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The add-provider sheet opens at the top of its kind list, its title and first heading whole,
// however it is opened (a click or Space), in a window resized just before, and after an earlier
// opening left the list scrolled to its foot. At 600 by 400 and 1280 by 800, with a screenshot of
// the sheet as it opens.
ScreenTestCase {
    id: test
    name: "AddProviderHeading"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        services.configureProvider(true)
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

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function shownWhole(item) {
        const shown = Checks.visibleRect(item, window)
        return shown !== null && shown.width >= item.width - 0.5 && shown.height >= item.height - 0.5
    }

    function openSheet(screen, how) {
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
            tabTo("toolbarAddButton")
            keyClick(Qt.Key_Space)
        } else {
            mouseClick(find(screen, "toolbarAddButton"))
        }
        const sheet = screen.addProviderSheet
        tryVerify(() => sheet.opened, 0, "the sheet opens by " + how)
        window.update()
        waitForRendering(window.contentItem)
        return sheet
    }

    function checkTop(sheet, what) {
        const scroll = find(sheet.contentItem, "kindScroll")
        const flick = scroll.contentItem
        const heading = Checks.descendants(scroll, item => item.text === "Movie & TV Show Providers")[0]
        verify(heading, what + ": the first heading is there")
        compare(flick.contentY, flick.originY, what + ": the kind list opens scrolled")
        verify(shownWhole(find(sheet.contentItem, "sheetTitle")), what + ": the sheet's title is cut")
        verify(shownWhole(heading), what + ": the first heading is cut")
        verify(shownWhole(find(sheet.contentItem, "kind-tmdb")), what + ": the first kind is cut")
    }

    function test_opensAtTheTop_data() {
        return [{ tag: "keyboard", how: "keyboard" }, { tag: "mouse", how: "mouse" }]
    }

    function test_opensAtTheTop(data) {
        // From the large size to the small one and back: each opening follows a resize.
        for (const size of sizes.concat([sizes[0]])) {
            resizeWindow(window, size)
            const screen = select("providers")
            tryVerify(() => !screen.viewModel.isEmpty)
            let sheet = openSheet(screen, data.how)
            checkTop(sheet, "opened by " + data.how + " at " + sizeName())
            if (data.how === "keyboard")
                snapshot("add-provider-heading")
            // The last kind, at the list's foot, scrolls the list down where the window is small;
            // the next opening starts at the top again.
            tabTo("kind-lrclib")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            sheet = openSheet(screen, data.how)
            checkTop(sheet, "opened again by " + data.how + " at " + sizeName())
            // The first kind has the keyboard as the sheet opens, and the list stays at its top
            // when Tab goes on to the second.
            tryVerify(() => focused() && focused().objectName === "kind-tmdb" && focused().visualFocus, 0,
                      "the sheet opens with the keyboard on " + describe(focused()))
            keyClick(Qt.Key_Tab)
            tryVerify(() => focused() && focused().objectName === "kind-omdb")
            checkTop(sheet, "first Tab after opening by " + data.how + " at " + sizeName())
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
        }
    }
}
