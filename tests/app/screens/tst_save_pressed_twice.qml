import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Save in a channel editor saves once. From the first press until the sheet closes Save shows the
// work ("Saving…" beside a turning indicator) and keeps the keyboard, and further presses do
// nothing: two clicks, or Return then Space, make one channel. A name another channel already has
// is said under the name before Save (both are kept: clients list them by name). The save is held
// in the middle (the programme it makes waits for the library) so that the presses fall inside it,
// as they do on a loaded machine. By keyboard and by mouse; besides off screen, on X11 with a
// window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "SavePressedTwice"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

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
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        services.holdLibraryReads(false)
        if (window)
            window.destroy()
    }

    function namedCount(name) {
        return ChannelFixtures.channelIds(services.mainModel)
            .filter(id => ChannelFixtures.channel(services.mainModel, id).name === name).length
    }

    function sheetChild(screen, name) { return find(screen.sheet.contentItem, name) }

    function test_1_savePressedTwiceSavesOnce() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                ChannelFixtures.removeAllChannels(services.mainModel)
                ChannelFixtures.addChannel(services.mainModel, { name: "Evening Films", channelType: "video" })
                const screen = select("channels")
                tryVerify(() => screen.model.videoChannels.length === 1, 0, what + ": the first channel is listed")
                screen.model.createChannel("video")
                tryVerify(() => screen.sheet.opened && screen.model.editor !== null && !screen.model.editor.isLoading,
                          0, what + ": the editor opens and loads")
                const editor = screen.model.editor
                const nameField = sheetChild(screen, "nameField")
                tryVerify(() => nameField.activeFocus, 0, what + ": the name takes the keyboard as the sheet opens")

                // The name another channel has: said under the field, Save still on.
                for (const letter of "Evening Films")
                    keyClick(letter)
                compare(editor.name, "Evening Films")
                const note = sheetChild(screen, "nameNote")
                tryVerify(() => Checks.shown(note), 0, what + ": nothing says the name is taken")
                compare(note.text, "Another channel is already named \u201cEvening Films\u201d. Both will be saved, "
                        + "and clients will list both under this name.")
                const save = sheetChild(screen, "saveButton")
                verify(save.enabled, what + ": Save is off for a name another channel has")

                // The save's programme waits for the library, so the save stays in hand.
                services.holdLibraryReads(true)
                if (how === "keyboard") {
                    tabTo("saveButton")
                    keyClick(Qt.Key_Return)
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(save)
                    mouseClick(save)
                }
                tryVerify(() => editor.isSaving, 0, what + ": Save does not show the save")
                // The channel is listed once its list is stored, before its programme is made.
                tryVerify(() => namedCount("Evening Films") === 2, 0, what + ": the new channel is not stored")
                compare(save.text, "Saving\u2026", what)
                verify(Checks.shown(sheetChild(screen, "saveIndicator")), what + ": no sign of the work")
                verify(screen.sheet.opened, what + ": the sheet closed before the save ended")
                if (how === "keyboard") {
                    compare(focused(), save, what + ": Save lost the keyboard while saving")
                    keyClick(Qt.Key_Return)
                } else {
                    mouseClick(save)
                }
                snapshot("save-pressed-twice-" + how)
                compare(namedCount("Evening Films"), 2, what + ": a press while saving made another channel")

                services.holdLibraryReads(false)
                tryVerify(() => screen.model.editor === null && !screen.sheet.visible, 0, what + ": the sheet stays after the save")
                tryVerify(() => screen.model.pendingOperations === 0)
                compare(namedCount("Evening Films"), 2, what + ": the presses made more than one channel")
                compare(screen.model.videoChannels.length, 2, what)
            }
        }
    }
}
