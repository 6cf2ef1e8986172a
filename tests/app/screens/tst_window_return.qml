import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Bringing the window back as a desktop user does: a minimised window comes back un-minimised, on
// top and focused when the server is launched again (or its tray entry is chosen); a closed one
// comes back too. Besides off screen, it runs on X11 with a window
// manager (the marker above), which is what minimises and what decides focus there. Screenshots
// of each state at 600 by 400 and 1280 by 800. Also what brings the first steps back.
ScreenTestCase {
    id: test
    name: "WindowReturn"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function initTestCase() {
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        services.mainModel.showTutorial = false
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        waitForRendering(window.contentItem)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem).save(services.screenshotPath(name + "-" + window.width + "x" + window.height))
    }

    function resize(size) {
        resizeWindow(window, size)
    }

    // What a second launch does in the running server: the single-instance socket asks the model.
    function launchAgain() {
        services.mainModel.showWindowRequested()
    }

    function minimise() {
        window.showMinimized()
        // The window manager iconifies it and says so.
        tryVerify(() => window.visibility === Window.Minimized, 10000, "the window manager minimised the window")
    }

    function verifyBack(visibility, what) {
        tryVerify(() => window.visibility === visibility, 10000,
                  what + ": visibility " + window.visibility + ", wanted " + visibility)
        tryVerify(() => window.active, 10000, what + ": the window has the focus")
        verify(window.visible)
    }

    function test_1_aMinimisedWindowComesBackOnASecondLaunch() {
        for (const size of sizes) {
            resize(size)
            snapshot("window-return-before")
            minimise()
            launchAgain()
            verifyBack(Window.Windowed, "restored at " + size.width + "x" + size.height)
            compare(window.width, size.width)
            compare(window.height, size.height)
            snapshot("window-return-restored")
        }
    }

    function test_2_aClosedWindowComesBackFocused() {
        for (const size of sizes) {
            resize(size)
            window.close()
            tryVerify(() => !window.visible)
            launchAgain()
            verifyBack(Window.Windowed, "closed, launched again")
            snapshot("window-return-reopened")
        }
    }

    // Getting Started opens by itself only on the first launch; About shows it again, and a page
    // longer than the sheet shows its scroll bar from the start.
    function test_3_gettingStartedCanBeShownAgain() {
        for (const size of sizes) {
            resize(size)
            const about = select("about")
            const button = find(about, "gettingStartedButton")
            verify(button, "About has no way to show Getting Started")
            mouseClick(button)
            tryVerify(() => services.mainModel.showTutorial)
            const loader = find(window.contentItem, "tutorialLoader")
            tryVerify(() => loader.item !== null && loader.item.opened)
            const scroll = find(loader.item.contentItem, "tutorialScroll")
            const bar = scroll.ScrollBar.vertical
            // The page that ships is longer than the sheet in the smallest window: the cue must show there.
            if (size.width === 600)
                verify(scroll.contentHeight > scroll.height, "the page fits at 600x400; the cue goes untested")
            const more = find(loader.item.contentItem, "tutorialMoreBelow")
            verify(more, "no cue at the sheet's foot")
            if (scroll.contentHeight > scroll.height) {
                tryVerify(() => bar.visible && bar.policy === ScrollBar.AlwaysOn, 5000, "no scroll cue at " + size.width)
                verify(bar.size < 1)
                // The foot says there is more, until the page's end is in view.
                tryVerify(() => more.visible, 5000, "nothing at the sheet's foot says the page goes on at " + size.width)
                const shown = Checks.visibleRect(more, window)
                verify(shown && shown.height >= more.height - 1, "the cue is not in view at the sheet's foot")
                snapshot("getting-started-again")
                const flick = scroll.contentItem
                flick.contentY = flick.contentHeight - flick.height
                tryVerify(() => !more.visible, 5000, "the cue stays at the page's end")
                snapshot("getting-started-end")
            } else {
                verify(!more.visible)
                snapshot("getting-started-again")
            }
            find(loader.item.contentItem, "tutorialDoneButton").clicked()
            tryVerify(() => !services.mainModel.showTutorial)
        }
    }
}
