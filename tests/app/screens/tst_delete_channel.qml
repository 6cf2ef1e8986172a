import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Deleting a channel asks first ("Delete Channel", naming it), with Cancel ringed as the alert
// opens, so Return keeps the channel. Delete deletes it and its programme, and the keyboard goes
// where the row was: to the next row's Delete, to the one before when it was the last, and to
// Create Channel when none is left. The channel-type choice opens with its first choice ringed.
// By keyboard and by mouse; besides off screen, on X11 with a window manager. Screenshots at 600
// by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "DeleteChannel"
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
        // Films in the library: with no channel left the screen offers Create Channel.
        ChannelFixtures.seedVideoLibrary(services.mainModel)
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

    // Alpha and Beta (video) and Gamma (photo), listed in that order; returns their ids by name.
    function threeChannels() {
        ChannelFixtures.removeAllChannels(services.mainModel)
        const ids = {
            Alpha: ChannelFixtures.addChannel(services.mainModel, { name: "Alpha", channelType: "video" }),
            Beta: ChannelFixtures.addChannel(services.mainModel, { name: "Beta", channelType: "video" }),
            Gamma: ChannelFixtures.addChannel(services.mainModel, { name: "Gamma", channelType: "photo", slideInterval: 10 })
        }
        const screen = select("channels")
        tryVerify(() => screen.model.videoChannels.length === 2 && screen.model.photoChannels.length === 1, 0,
                  "the three channels are listed")
        for (const name of Object.keys(ids))
            tryVerify(() => find(screen, "channel-" + ids[name]) !== null, 0, name + "'s row shows")
        waitForRendering(window.contentItem)
        return { screen: screen, ids: ids }
    }

    function trashOf(screen, id) {
        const row = find(screen, "channel-" + id)
        verify(row, "no row for " + id)
        return find(row, "deleteButton")
    }

    // Scrolls the page that holds `item` until it shows, as a user does before a click.
    function scrollTo(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (at.contentY === undefined || at.contentHeight === undefined || at.contentHeight <= at.height)
                continue
            const top = item.mapToItem(at.contentItem, 0, 0).y
            if (top < at.contentY || top + item.height > at.contentY + at.height)
                at.contentY = Math.max(0, Math.min(top - 8, at.contentHeight - at.height))
        }
        waitForRendering(window.contentItem)
    }

    // Presses the trash of the channel `id` by `how` and returns the open alert.
    function askToDelete(screen, id, how) {
        const trash = trashOf(screen, id)
        if (how === "keyboard") {
            if (focused() !== trash) {
                find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
                for (let i = 0; i < 200 && focused() !== trash; ++i)
                    keyClick(Qt.Key_Tab)
            }
            compare(focused(), trash, "Tab reaches the trash of " + id)
            keyClick(Qt.Key_Space)
        } else {
            scrollTo(trash)
            mouseClick(trash)
        }
        const alert = screen.deleteAlert
        tryVerify(() => alert.opened, 0, "the trash asks first (" + how + ")")
        return alert
    }

    function answer(alert, button, how) {
        if (how === "keyboard") {
            for (let i = 0; i < 4 && focused() !== button; ++i)
                keyClick(Qt.Key_Tab)
            compare(focused(), button, "Tab reaches " + describe(button))
            keyClick(Qt.Key_Return)
        } else {
            mouseClick(button)
        }
        tryVerify(() => !alert.visible, 0, describe(button) + " leaves the question open")
    }

    // The keyboard is on `item` once the list has settled, ringed when the keyboard was used.
    function verifyKeyboardOn(item, how, what) {
        tryVerify(() => focused() === item, 0, what + ": the keyboard is on " + describe(focused()) + ", not "
                  + describe(item))
        for (let i = 0; i < 3; ++i) {
            wait(0)
            window.update()
            waitForRendering(window.contentItem)
        }
        compare(focused(), item, what + ": the keyboard moved on to " + describe(focused()))
        if (how === "keyboard")
            verify(item.visualFocus, what + ": " + describe(item) + " has the keyboard but no ring")
        else
            verify(!item.visualFocus, what + ": a click left a ring on " + describe(item))
    }

    function test_1_deletingAChannelAsks() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                const made = threeChannels()
                const screen = made.screen
                const ids = made.ids

                // Asked, Cancel keeps the channel and the keyboard goes back to its trash.
                let alert = askToDelete(screen, ids.Beta, how)
                compare(alert.title, "Delete Channel")
                compare(find(alert.contentItem, "deleteMessage").text,
                        "Are you sure you want to delete the channel \u201cBeta\u201d? Clients can no longer tune in to it, and this cannot be undone.")
                const cancel = find(alert.footer, "cancelDeleteButton")
                const confirm = find(alert.footer, "confirmDeleteButton")
                tryVerify(() => focused() === cancel && cancel.visualFocus, 0,
                          what + ": the question opens with the ring on Cancel; the keyboard is on " + describe(focused()))
                if (how === "keyboard")
                    snapshot("delete-channel-asks")
                answer(alert, cancel, how)
                compare(ChannelFixtures.channelIds(services.mainModel).length, 3, what + ": Cancel deleted")
                if (how === "keyboard")
                    verifyKeyboardOn(trashOf(screen, ids.Beta), how, what + ", cancelled")

                // Delete: the channel and its programme go; the keyboard goes to the next row.
                verify(ChannelFixtures.scheduleLength(services.mainModel, ids.Beta) > 0, what + ": Beta has a programme")
                alert = askToDelete(screen, ids.Beta, how)
                answer(alert, confirm, how)
                tryVerify(() => ChannelFixtures.channelIds(services.mainModel).indexOf(ids.Beta) < 0, 0, what + ": Delete kept Beta")
                // The programme goes just after the channel leaves the list.
                tryVerify(() => ChannelFixtures.scheduleLength(services.mainModel, ids.Beta) === 0, 0, what + ": Beta's programme stays")
                tryVerify(() => find(screen, "channel-" + ids.Beta) === null, 0, what + ": Beta's row stays")
                verifyKeyboardOn(trashOf(screen, ids.Gamma), how, what + ", after Beta")
                if (how === "keyboard")
                    snapshot("delete-channel-after")

                // The last row: the keyboard goes to the one before.
                alert = askToDelete(screen, ids.Gamma, how)
                answer(alert, find(alert.footer, "confirmDeleteButton"), how)
                tryVerify(() => find(screen, "channel-" + ids.Gamma) === null, 0, what + ": Gamma's row stays")
                verifyKeyboardOn(trashOf(screen, ids.Alpha), how, what + ", after Gamma")

                // None left: the keyboard goes to Create Channel.
                alert = askToDelete(screen, ids.Alpha, how)
                answer(alert, find(alert.footer, "confirmDeleteButton"), how)
                tryVerify(() => !screen.model.hasChannels, 0, what + ": Alpha stays")
                tryVerify(() => find(screen, "createChannelButton") !== null)
                verifyKeyboardOn(find(screen, "createChannelButton"), how, what + ", after the last")
                compare(ChannelFixtures.channelIds(services.mainModel).length, 0, what)
            }
        }
    }

    // The channel-type choice opens with the keyboard on its first choice, ringed, however it was
    // opened; Escape gives up.
    function test_2_theTypeChoiceOpensRinged() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                ChannelFixtures.removeAllChannels(services.mainModel)
                const screen = select("channels")
                tryVerify(() => find(screen, "createChannelButton") !== null)
                if (how === "keyboard") {
                    find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
                    tabTo("addChannelButton")
                    keyClick(Qt.Key_Space)
                } else {
                    mouseClick(find(screen, "addChannelButton"))
                }
                const prompt = screen.typePrompt
                tryVerify(() => prompt.opened, 0, what + ": Add opens the choice")
                const video = find(prompt.contentItem, "videoChannelChoice")
                tryVerify(() => focused() === video && video.visualFocus, 0,
                          what + ": the choice opens with the keyboard on " + describe(focused())
                          + (focused() && focused().visualFocus ? " (ringed)" : " (no ring)"))
                if (how === "keyboard")
                    snapshot("channel-type-opened-by-keyboard")
                keyClick(Qt.Key_Escape)
                tryVerify(() => !prompt.visible, 0, what + ": Escape leaves the choice open")
                verify(screen.model.editor === null, what + ": Escape opened an editor")
            }
        }
    }
}
