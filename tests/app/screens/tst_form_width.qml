import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// In a wide window a form keeps to a readable width: every control Tab reaches on a screen of
// label and value rows stands near the labels at the form's left, not at the window's far edge.
// In a small window the form still takes the room it has. By keyboard, at 600 by 400 and 1280 by
// 800, with a screenshot of each screen at each size.
ScreenTestCase {
    id: test
    name: "FormWidth"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    // The furthest right of the form's left edge a control may end. A row of a label, a field
    // and a button fits well within it; beyond it the eye loses the row between label and value.
    readonly property int nearLabels: 720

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

    // Every control Tab reaches in `screen`, from the sidebar round to it again.
    function tabStops(screen) {
        const sidebar = find(window.contentItem, "sidebar-" + services.mainModel.selectedTab)
        sidebar.forceActiveFocus(Qt.TabFocusReason)
        const stops = []
        for (let i = 0; i < 100; ++i) {
            keyClick(Qt.Key_Tab)
            const at = focused()
            if (!at || !Checks.within(at, screen) || stops.indexOf(at) >= 0)
                break
            stops.push(at)
        }
        return stops
    }

    function test_formsKeepNearTheirLabels_data() {
        return [{ tag: "settings" }, { tag: "status" }, { tag: "about" }, { tag: "providers" }, { tag: "devices" }]
    }

    function test_formsKeepNearTheirLabels(data) {
        if (data.tag === "devices") {
            admin.clearDevices()
            admin.addDevice("den", "Den TV", "DEN-TV", 60)
        }
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select(data.tag)
            const sections = Checks.descendants(screen, item => item.header !== undefined && item.rows !== undefined
                                                                && Checks.shown(item))
            verify(sections.length > 0, data.tag + " has form sections")
            const left = Math.min(...sections.map(section => section.mapToItem(null, 0, 0).x))
            // A screen fills in as its model answers (Status's fingerprint and its Copy).
            tryVerify(() => Checks.descendants(screen, item => item.activeFocusOnTab === true && item.enabled
                                                               && Checks.shown(item)).length > 0,
                      0, data.tag + " shows a control")
            const stops = tabStops(screen)
            verify(stops.length > 0, "Tab reaches no control on " + data.tag)
            if (data.tag === "settings")
                snapshot("form-width")
            snapshot("form-width-" + data.tag)
            // Every control Tab reaches, and every button shown (one greyed out is not a stop),
            // save the screen's tool bar beside its title, which spans the window.
            const title = Checks.descendants(screen, item => item.objectName === "screenTitle")[0]
            const buttons = Checks.descendants(screen, item => item.checkable !== undefined && item.pressed !== undefined
                                                               && item.visible && Checks.shown(item))
            for (const control of stops.concat(buttons)) {
                if (title && Checks.within(control, title.parent))
                    continue
                const right = control.mapToItem(null, control.width, 0).x
                verify(right - left <= nearLabels, describe(control) + " on " + data.tag + " at " + sizeName() + " ends "
                       + Math.round(right - left) + " px right of the form's left edge")
                verify(right <= window.width, describe(control) + " on " + data.tag + " runs past the window")
            }
            // And every text in the form's rows: a value at the window's far edge is as far from
            // its label as a button there.
            for (const section of sections) {
                const texts = Checks.descendants(section, item => typeof item.text === "string" && item.text.length > 0
                                                                  && item.font !== undefined && Checks.shown(item))
                for (const text of texts) {
                    const right = text.mapToItem(null, text.width, 0).x
                    verify(right - left <= nearLabels, "\"" + text.text.substring(0, 40) + "\" on " + data.tag + " at "
                           + sizeName() + " ends " + Math.round(right - left) + " px right of the form's left edge")
                }
            }
            // Where the window is narrower than the form may grow, the form takes the room it has.
            const screenRight = screen.mapToItem(null, screen.width, 0).x
            for (const section of sections) {
                const sectionRight = section.mapToItem(null, section.width, 0).x
                if (screenRight - left < nearLabels)
                    verify(screenRight - sectionRight < 40, data.tag + "'s form leaves "
                           + Math.round(screenRight - sectionRight) + " px unused at " + sizeName())
            }
        }
    }
}
