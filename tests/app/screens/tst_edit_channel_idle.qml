import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// An idle window draws nothing: with the Edit Channel sheet of a video or music channel open and
// untouched, the window's frame count stands still (a sheet that kept drawing held several cores
// busy on a machine that draws in software). The sheet is opened by keys and by a click; by keys the
// keyboard then rests on a button of the sheet (a text field's blinking caret is a change worth
// drawing), by mouse Refresh is clicked, its run waited for and its alert closed. A key pressed afterwards draws a
// frame again, so the count is known to follow the window. At 600 by 400 and 1280 by 800, with a
// screenshot of each idle sheet.
ScreenTestCase {
    id: test
    name: "EditChannelIdle"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    // How long the window must go without a frame to count as settled, and how long it is then
    // watched; the wait for the settling is bounded by the screen tests' general cap.
    readonly property int quietMs: 1500
    readonly property int watchedMs: 3000

    property int frames: 0
    function countFrame() { ++frames }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        tryVerify(() => services.mainModel.channelsReady && services.mainModel.dataStoreReady, 30000)
        ChannelFixtures.seedVideoLibrary(services.mainModel)
        ChannelFixtures.seedMusicLibrary(services.mainModel)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
        window.frameSwapped.connect(countFrame)
    }

    function cleanupTestCase() {
        if (window) {
            window.frameSwapped.disconnect(countFrame)
            window.destroy()
        }
    }

    // Waits until the window has drawn no frame for `quietMs`; fails when it keeps drawing.
    function waitForQuiet(what) {
        let last = frames
        let quietSince = Date.now()
        const started = Date.now()
        while (Date.now() - quietSince < quietMs) {
            if (Date.now() - started > conditionCap)
                fail(what + ": the window keeps drawing, " + frames + " frames so far")
            wait(50)
            if (frames !== last) {
                last = frames
                quietSince = Date.now()
            }
        }
    }

    function test_idleEditSheetDrawsNothing_data() {
        return [
            { tag: "video by keyboard", type: "video", how: "keyboard" },
            { tag: "video by mouse", type: "video", how: "mouse" },
            { tag: "music by keyboard", type: "music", how: "keyboard" },
            { tag: "music by mouse", type: "music", how: "mouse" },
        ]
    }
    function test_idleEditSheetDrawsNothing(data) {
        for (const size of sizes) {
            resizeWindow(window, size)
            const what = data.tag + " at " + sizeName()
            ChannelFixtures.removeAllChannels(services.mainModel)
            const id = ChannelFixtures.addChannel(services.mainModel, { name: "Evening", channelType: data.type })
            const screen = select("channels")
            tryVerify(() => screen.model.hasChannels, 0, what + ": the channel is listed")
            let row = null
            tryVerify(() => (row = find(screen, "channel-" + id)) !== null, 0, what + ": no row for the channel")
            const edit = find(row, "editButton")
            if (data.how === "keyboard") {
                find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
                tabTo("editButton")
                keyClick(Qt.Key_Space)
            } else {
                mouseClick(edit)
            }
            const sheet = screen.sheet
            tryVerify(() => sheet.opened && screen.model.editor !== null && !screen.model.editor.isLoading
                            && screen.model.editor.isEditing, 0, what + ": the Edit Channel sheet opens and loads")
            const editor = screen.model.editor
            const box = sheet.contentItem
            tryVerify(() => focused() && focused().objectName === "nameField", 0, what + ": the name takes the keyboard")
            if (data.how === "keyboard") {
                // Back from the name to the sheet's bar, onto a button.
                for (let i = 0; i < 6 && !(focused() && focused().objectName.endsWith("Button")); ++i)
                    keyClick(Qt.Key_Backtab)
                verify(focused() && focused().objectName.endsWith("Button") && Checks.within(focused(), box),
                       what + ": Shift+Tab reaches no button of the bar, the keyboard is on " + describe(focused()))
            } else {
                mouseClick(find(box, "refreshButton"))
                tryVerify(() => editor.showingRefreshAlert, 0, what + ": Refresh never says it has ended")
                const alert = find(box, "refreshAlert")
                tryVerify(() => alert.opened, 0, what + ": the refresh alert opens")
                mouseClick(alert.standardButton(Dialog.Ok))
                tryVerify(() => !editor.showingRefreshAlert && !alert.visible, 0, what + ": OK closes the refresh alert")
            }
            tryVerify(() => !editor.isLoading && !editor.isRefreshing && !editor.isSaving, 0, what + ": the editor is at rest")

            waitForQuiet(what)
            const settled = frames
            snapshot("edit-channel-idle-" + data.type + "-" + data.how)
            // The snapshot asked for a frame of its own: the count starts after it.
            waitForQuiet(what + " after the screenshot")
            const before = frames
            wait(watchedMs)
            compare(frames, before, what + ": the idle sheet drew " + (frames - before) + " frames in " + watchedMs + " ms")
            verify(settled > 0, what + ": no frame was ever counted")

            // The count follows the window: a key that moves the ring draws.
            keyClick(Qt.Key_Tab)
            tryVerify(() => frames > before, 0, what + ": a key that moves the ring draws no frame")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible && screen.model.editor === null, 0, what + ": Escape closes the sheet")
        }
    }
}
