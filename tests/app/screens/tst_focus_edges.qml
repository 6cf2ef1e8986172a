import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Where the keyboard meets the edges of the window's parts: the sidebar row just above the
// selected one shows its whole focus ring, and a sheet that closes after the control it was opened
// from went away hands the keyboard to the screen's first control, so the next Tab lands on
// something in view. Besides off screen, it runs on X11 with a window manager. Screenshots at 600
// by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "FocusEdges"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    // A plain item that takes the keyboard away from every control.
    property var parking: null
    property string home: ""
    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var tabs: ["locations", "library", "channels", "providers", "devices", "settings", "status", "about"]

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("focus-edges-" + name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        const media = services.makeFolder("media")
        home = media.substring(0, media.length - "/media".length)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        parking = Qt.createQmlObject("import QtQuick; Item {}", window.contentItem)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // What the ring changes in the three pixels outside each edge of `row`.
    function ringEdges(row) {
        // From elsewhere: the row the window opened on holds the keyboard already, without a ring.
        parking.forceActiveFocus()
        row.forceActiveFocus(Qt.TabFocusReason)
        tryVerify(() => row.visualFocus)
        window.update()
        waitForRendering(window.contentItem)
        const withRing = ScreenImages.grab(window)
        parking.forceActiveFocus()
        window.update()
        waitForRendering(window.contentItem)
        const without = ScreenImages.grab(window)
        const at = row.mapToItem(null, 0, 0)
        const top = ScreenImages.visiblyChangedPixels(without, withRing, Qt.rect(at.x, at.y - 3, row.width, 3), 3)
        const bottom = ScreenImages.visiblyChangedPixels(without, withRing, Qt.rect(at.x, at.y + row.height, row.width, 3), 3)
        const left = ScreenImages.visiblyChangedPixels(without, withRing, Qt.rect(at.x - 3, at.y, 3, row.height), 3)
        const right = ScreenImages.visiblyChangedPixels(without, withRing, Qt.rect(at.x + row.width, at.y, 3, row.height), 3)
        return { top: top, bottom: bottom, left: left, right: right }
    }

    function test_1_theRowAboveTheSelectedOneShowsItsWholeRing() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (let i = 1; i < tabs.length; ++i) {
                select(tabs[i])
                const above = find(window.contentItem, "sidebar-" + tabs[i - 1])
                const edges = ringEdges(above)
                verify(edges.top > above.width / 2, tabs[i - 1] + ": the ring's top edge hardly shows (" + edges.top + " pixels)")
                for (const side of ["left", "right"])
                    verify(edges[side] > above.height / 2,
                           tabs[i - 1] + ": the ring's " + side + " edge hardly shows (" + edges[side] + " pixels)")
                verify(edges.bottom >= edges.top * 0.95,
                       tabs[i - 1] + " above the selected " + tabs[i] + ": the ring's bottom edge shows " + edges.bottom
                       + " pixels against " + edges.top + " along its top")
                if (i === 1) {
                    above.forceActiveFocus(Qt.TabFocusReason)
                    snapshot("sidebar-ring")
                }
            }
        }
    }

    // The empty Locations screen's "Add Folder" opens the chooser; the folder added, the empty
    // state and its button are gone when the chooser closes.
    function test_2_aSheetWhoseOpenerWentAwayHandsTheKeyboardToTheScreen() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select("locations")
            for (const path of screen.viewModel.locations.map(location => location.path))
                screen.viewModel.removeLocation(path)
            tryCompare(screen.viewModel.locations, "length", 0)
            find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
            const opener = tabTo("addFolderButton")
            keyClick(Qt.Key_Space)
            const chooser = window.folderChooser
            tryVerify(() => chooser.opened)
            tabTo("folderChooserOpenButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => !chooser.visible)
            tryVerify(() => screen.viewModel.locations.length === 1, 5000, "Open added the home folder")
            tryVerify(() => !Checks.shown(opener))
            tryVerify(() => focused() && Checks.within(focused(), screen) && Checks.shown(focused())
                            && focused().activeFocusOnTab, 5000,
                      "after the chooser closed the keyboard is on " + describe(focused()) + ", not on a control of the screen")
            compare(focused().objectName, "addButton", "the screen's first control")
            verify(focused().visualFocus, "the screen's first control has the keyboard but shows no ring")
            snapshot("after-chooser")
            keyClick(Qt.Key_Tab)
            verify(focused() && Checks.shown(focused()) && Checks.visibleRect(focused(), window) !== null,
                   "Tab went to " + describe(focused()))
        }
    }
}
