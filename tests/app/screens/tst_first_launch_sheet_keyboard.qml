import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// At the first launch Getting Started takes the keyboard as it opens, with no click: its text has
// it, Down and PageDown scroll the page, Tab goes round the sheet's own stops only, and no arrow
// key reaches the sidebar or the page behind the sheet. A control behind it that takes
// the keyboard (as the window's opening does for its sidebar row) hands it back at once. The
// window's shortcuts work from the sheet's text, reached by keys or by a click (Ctrl+Q quits).
// Escape, Return and Done close it, and the keyboard then rests on the sidebar row the window
// opened on, ringed when a key closed the sheet. The same holds for an alert and for a channel
// editor sheet. By keyboard and by mouse, at 600 by 400 and 1280 by 800, with a screenshot of each
// state.
ScreenTestCase {
    id: test
    name: "FirstLaunchSheetKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    SignalSpy {
        id: quitSpy
        signalName: "quitRequested"
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        quitSpy.target = services.mainModel
    }

    function cleanup() {
        if (window)
            window.destroy()
        window = null
        wait(0)
    }

    // A window as at the first launch: Getting Started not shown yet.
    function firstLaunch(size) {
        services.setDefault("hasShownTutorial", false)
        services.mainModel.showTutorial = false
        services.mainModel.selectedTab = services.mainModel.tabs[0].id
        window = mainWindow.createObject(null, { appModel: services.mainModel, width: size.width, height: size.height })
        verify(window)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        resizeWindow(window, size)
        const loader = find(window.contentItem, "tutorialLoader")
        tryVerify(() => loader.item !== null && loader.item.opened, 0, "Getting Started opens at the first launch")
        return loader.item
    }

    function sidebarRow(id) { return find(window.contentItem, "sidebar-" + id) }

    // The keys a user tries on a sheet that has not taken the keyboard: none of them may reach
    // the sidebar or the page behind `box`.
    function verifyNothingBehindAnswers(box, what) {
        const tab = services.mainModel.selectedTab
        for (const key of [Qt.Key_Down, Qt.Key_Up, Qt.Key_End]) {
            keyClick(key)
            compare(services.mainModel.selectedTab, tab, what + ": an arrow key moved the sidebar behind the sheet")
            verify(Checks.within(focused(), box), what + ": the key left the keyboard on " + describe(focused()))
        }
        // Round every stop of the sheet: each is the sheet's, and Space on none opens what lies behind.
        const seen = []
        for (let i = 0; i < 12; ++i) {
            keyClick(Qt.Key_Tab)
            const at = focused()
            verify(Checks.within(at, box), what + ": Tab reached " + describe(at) + " behind the sheet")
            if (seen.indexOf(at) >= 0)
                break
            seen.push(at)
        }
        verify(seen.length >= 2, what + ": Tab reaches " + seen.length + " stops in the sheet")
        compare(services.mainModel.selectedTab, tab, what + ": the page behind changed")
    }

    // A control behind the sheet that takes the keyboard (the selected sidebar row, as the window's
    // opening gives it the keyboard) gives it back to the sheet.
    function verifyKeyboardComesBack(box, what) {
        sidebarRow(services.mainModel.selectedTab).forceActiveFocus(Qt.OtherFocusReason)
        tryVerify(() => Checks.within(focused(), box), 0,
                  what + ": the keyboard stays behind the sheet on " + describe(focused()))
    }

    function test_1_sheetTakesTheKeyboardAsItOpens_data() {
        return [{ tag: "Escape", close: "escape" }, { tag: "Return", close: "return" }, { tag: "Done", close: "click" }]
    }
    function test_1_sheetTakesTheKeyboardAsItOpens(data) {
        for (const size of sizes) {
            const sheet = firstLaunch(size)
            const what = data.tag + " at " + sizeName()
            const text = find(sheet.contentItem, "tutorialText")
            const flick = find(sheet.contentItem, "tutorialScroll").contentItem
            const home = sidebarRow(services.mainModel.selectedTab)
            tryVerify(() => focused() === text, 0, what + ": as the sheet opens the keyboard is on " + describe(focused()))
            snapshot("first-launch-sheet-keyboard")

            // The page scrolls by its keys at once; a page the sheet holds whole stays put.
            if (flick.contentHeight > flick.height + 1) {
                keyClick(Qt.Key_Down)
                tryVerify(() => flick.contentY > flick.originY, 0, what + ": Down does not scroll the page")
                keyClick(Qt.Key_PageDown)
                tryVerify(() => flick.contentY - flick.originY > flick.height / 2, 0, what + ": PageDown does not scroll a page")
                snapshot("first-launch-sheet-keyboard-scrolled")
            } else {
                keyClick(Qt.Key_PageDown)
                compare(flick.contentY, flick.originY, what + ": PageDown moved a page that fits")
            }
            verify(focused() === text, what + ": the keys left the keyboard on " + describe(focused()))

            verifyNothingBehindAnswers(sheet.contentItem.parent, what)
            verifyKeyboardComesBack(sheet.contentItem.parent, what)

            // The window's shortcuts from the text, reached by the keyboard and by a click.
            text.forceActiveFocus(Qt.TabFocusReason)
            quitSpy.clear()
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quitSpy.count, 1, what + ": Ctrl+Q from the text reached by keys")
            mouseClick(text, 20, 20)
            tryVerify(() => focused() === text, 0, what + ": a click on the text gives it the keyboard")
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(quitSpy.count, 2, what + ": Ctrl+Q from the clicked text")
            verify(sheet.opened, what + ": the sheet stays open")

            if (data.close === "escape")
                keyClick(Qt.Key_Escape)
            else if (data.close === "return")
                keyClick(Qt.Key_Return)
            else
                mouseClick(find(sheet.contentItem, "tutorialDoneButton"))
            tryVerify(() => !services.mainModel.showTutorial, 0, what + " does not close the sheet")
            // The keyboard goes back to the row the window opened on, not to nothing.
            tryVerify(() => focused() === home, 0, what + ": after the sheet the keyboard is on " + describe(focused()))
            // Shown by its ring when the keys closed the sheet; a click leaves it as the window opened.
            compare(home.visualFocus, data.close !== "click", what + ": the ring on the row after the sheet")
            snapshot("first-launch-sheet-closed-" + data.close)
            keyClick(Qt.Key_Down)
            compare(services.mainModel.selectedTab, services.mainModel.tabs[1].id,
                    what + ": Down after the sheet moves through the sidebar")
            window.destroy()
            window = null
            wait(0)
        }
    }

    // Every alert and sheet holds the keyboard the same way: the channel type prompt (an alert)
    // and the channel editor (a sheet), opened by keys and by a click.
    function test_2_alertsAndSheetsHoldTheKeyboard() {
        services.setDefault("hasShownTutorial", true)
        services.mainModel.showTutorial = false
        for (const size of sizes) {
            window = mainWindow.createObject(null, { appModel: services.mainModel, width: size.width, height: size.height })
            verify(window)
            window.requestActivate()
            tryVerify(() => window.active, 10000)
            resizeWindow(window, size)
            tryVerify(() => services.mainModel.channelsReady, 0, "the channels never load")
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const screen = select("channels")
                const add = find(screen, "addChannelButton")
                tryVerify(() => add && Checks.shown(add) && add.enabled, 0, what + ": no Add Channel button")
                if (how === "keyboard") {
                    sidebarRow("channels").forceActiveFocus(Qt.TabFocusReason)
                    tabTo("addChannelButton")
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(add)
                }
                const prompt = find(screen, "channelTypePrompt")
                tryVerify(() => prompt.opened, 0, what + ": the channel type prompt opens")
                verifyNothingBehindAnswers(prompt.contentItem.parent, what + ", type prompt")
                verifyKeyboardComesBack(prompt.contentItem.parent, what + ", type prompt")
                snapshot("first-launch-sheet-keyboard-alert-" + how)
                const video = find(prompt.contentItem, "videoChannelChoice")
                if (how === "keyboard") {
                    video.forceActiveFocus(Qt.TabFocusReason)
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(video)
                }
                const sheet = screen.sheet
                tryVerify(() => sheet.opened && screen.model.editor !== null && !screen.model.editor.isLoading, 0,
                          what + ": the editor opens")
                verifyNothingBehindAnswers(sheet.contentItem.parent, what + ", editor")
                verifyKeyboardComesBack(sheet.contentItem.parent, what + ", editor")
                snapshot("first-launch-sheet-keyboard-editor-" + how)
                keyClick(Qt.Key_Escape)
                tryVerify(() => !sheet.visible && screen.model.editor === null, 0, what + ": Escape closes the editor")
            }
            window.destroy()
            window = null
            wait(0)
        }
    }
}
