import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// Every screen's title stands at one place in the window: switching screens does not make the
// title jump. At 600 by 400 and 1280 by 800, with a screenshot of each screen's title.
ScreenTestCase {
    id: test
    name: "PageTitles"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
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

    function test_titlesStandAtOneHeight() {
        for (const size of sizes) {
            resizeWindow(window, size)
            let first = null
            for (const tab of services.mainModel.tabs) {
                const screen = select(tab.id)
                const title = Checks.descendants(screen, item => item.objectName === "screenTitle" && Checks.shown(item))[0]
                verify(title, tab.id + " has no title")
                const at = title.mapToItem(null, 0, 0)
                const place = { tab: tab.id, x: Math.round(at.x), y: Math.round(at.y), height: Math.round(title.height) }
                if (!first)
                    first = place
                if (tab.id === "locations" || tab.id === "library")
                    snapshot("page-title-" + tab.id)
                compare(JSON.stringify([place.x, place.y, place.height]), JSON.stringify([first.x, first.y, first.height]),
                        tab.id + "'s title at " + sizeName() + " stands elsewhere than " + first.tab + "'s")
            }
        }
    }
}
