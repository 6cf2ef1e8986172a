import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Every alert opens with the keyboard on its default button, ringed: where it destroys something
// that is the safe one (Cancel). Return and Escape answer it at once, with no Tab first, whether
// it was opened by the keyboard or by the mouse, and neither destroys anything. Every alert sits in
// the middle of the window, whatever page opened it, and inside it with room to spare. Besides off
// screen, it runs on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "Alerts"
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

    // Scrolls every page that holds `item` so that it shows, as a user scrolls before a click.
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

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)

        // What the alerts would destroy: a provider, a known device, a channel and a validation
        // history.
        services.configureProvider(true)
        admin.addDevice("Den-ID", "Den TV", "Den-ID", 60)
        tryVerify(() => services.mainModel.channelsReady, 30000)
        ChannelFixtures.removeAllChannels(services.mainModel)
        ChannelFixtures.addChannel(services.mainModel, { name: "Kept Channel", channelType: "photo", slideInterval: 10 })
        const folder = services.makeFolder("Checks")
        services.addFilm(folder, "Checked Film (2011).mp4")
        select("locations").viewModel.addLocation("file://" + folder)
        services.addFileRecord("/Checks/Checked Film (2011).mp4")
        const library = select("library")
        tryVerify(() => !library.viewModel.busy)
        services.startValidation()
        tryVerify(() => library.viewModel.hasValidationResults && !library.viewModel.hasValidationProgress,
                  0, "the validation records its results")
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // Each destroying alert: the tab and the button that open it, the popup, its safe button, and
    // what says the thing it would destroy is still there.
    function alerts() {
        return [
            { tag: "delete-provider", tab: "providers", opener: "deleteButton",
              popup: s => find(s, "deleteAlert"), safe: "cancelDeleteButton", destroys: "confirmDeleteButton",
              kept: s => s.viewModel.lyricsProviders.length === 1 && !s.viewModel.confirmingDelete },
            { tag: "clear-validation-history", tab: "library", opener: "clearHistoryButton",
              popup: s => find(s, "clearHistoryAlert"), safe: "cancelClearHistoryButton", destroys: "confirmClearHistoryButton",
              kept: s => s.viewModel.hasValidationResults && !s.showingClearHistoryConfirmation },
            { tag: "forget-device", tab: "devices", opener: "forget-Den-ID",
              popup: s => s.forgetAlert, safe: "cancelForgetButton", destroys: "confirmForgetButton",
              kept: s => admin.knownDeviceCount() === 1 && find(s, "forget-Den-ID") !== null },
            { tag: "delete-channel", tab: "channels", opener: "deleteButton",
              popup: s => s.deleteAlert, safe: "cancelDeleteButton", destroys: "confirmDeleteButton",
              kept: s => ChannelFixtures.channelIds(services.mainModel).length === 1 && !s.model.confirmingDelete },
        ]
    }

    function open(row, screen, how) {
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-" + row.tab).forceActiveFocus(Qt.TabFocusReason)
            tabTo(row.opener)
            keyClick(Qt.Key_Space)
        } else {
            const opener = find(screen, row.opener)
            verify(opener, row.tag + ": no " + row.opener)
            scrollTo(opener)
            mouseClick(opener)
        }
        const popup = row.popup(screen)
        verify(popup, row.tag)
        tryVerify(() => popup.opened, 0, row.tag + " opens by " + how + " at " + sizeName())
        return popup
    }

    function test_defaultButtonAnswersAtOnce() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const row of alerts()) {
                for (const how of ["keyboard", "mouse"]) {
                    for (const key of [Qt.Key_Return, Qt.Key_Escape]) {
                        const what = row.tag + " by " + how + (key === Qt.Key_Return ? ", Return" : ", Escape") + " at " + sizeName()
                        const screen = select(row.tab)
                        tryVerify(() => find(screen, row.opener) !== null, 0, what + ": " + row.opener + " shows")
                        const popup = open(row, screen, how)
                        const safe = find(popup.footer, row.safe)
                        verify(safe, what + ": no " + row.safe)
                        tryVerify(() => focused() === safe && safe.visualFocus, 0,
                                  what + ": the alert opens with the ring on " + row.safe + "; the keyboard is on "
                                  + describe(focused()))
                        if (how === "keyboard" && key === Qt.Key_Return)
                            snapshot("alert-return-" + row.tag)
                        keyClick(key)
                        tryVerify(() => !popup.visible, 0, what + " leaves the alert open")
                        tryVerify(() => row.kept(screen), 0, what + " destroyed it")
                    }
                }
            }
        }
    }

    // The other alerts open with their one answer ringed too, and Return gives it.
    function test_singleAnswerAlerts() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const library = select("library")
            library.cleanupCompletionMessage = "Removed 2 files"
            const alert = find(library, "cleanupAlert")
            alert.open()
            tryVerify(() => alert.opened)
            const ok = alert.standardButton(Dialog.Ok)
            tryVerify(() => focused() === ok && ok.visualFocus, 0, "the keyboard is on " + describe(focused()))
            keyClick(Qt.Key_Return)
            tryVerify(() => !alert.visible)
        }
    }

    // Each alert sits in the middle of the window, not of the page that opened it, with at least
    // 16 pixels of the window on either side; its message wraps inside it.
    function test_everyAlertInTheMiddleOfTheWindow() {
        const others = [
            { tag: "restart-required", tab: "settings", popup: s => find(s, "restartAlert"), open: a => a.open() },
            { tag: "cleanup-complete", tab: "library", popup: s => find(s, "cleanupAlert"),
              open: a => { select("library").cleanupCompletionMessage = "Removed 2 files"; a.open() } },
            { tag: "channel-type", tab: "channels", popup: s => s.typePrompt, open: a => a.open() },
        ]
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const row of alerts().concat(others)) {
                const what = row.tag + " at " + sizeName()
                const screen = select(row.tab)
                let popup
                if (row.open) {
                    popup = row.popup(screen)
                    verify(popup, what)
                    row.open(popup)
                    tryVerify(() => popup.opened, 0, what + " opens")
                } else {
                    tryVerify(() => find(screen, row.opener) !== null, 0, what + ": " + row.opener + " shows")
                    popup = open(row, screen, "mouse")
                }
                const box = popup.contentItem.parent
                const at = box.mapToItem(null, 0, 0)
                const middle = at.x + box.width / 2
                verify(Math.abs(middle - window.width / 2) <= 1,
                       what + ": the alert's middle is at x " + middle + ", the window's at " + window.width / 2)
                verify(Math.abs(at.y + box.height / 2 - window.height / 2) <= 1,
                       what + ": the alert's middle is at y " + (at.y + box.height / 2) + ", the window's at " + window.height / 2)
                verify(at.x >= 16 && at.x + box.width <= window.width - 16,
                       what + ": the alert spans x " + at.x + " to " + (at.x + box.width) + " in a window " + window.width + " wide")
                verify(box.width <= 400, what + ": the alert is " + box.width + " wide")
                if (row.tag === "restart-required")
                    snapshot("alert-placement-restart-required")
                keyClick(Qt.Key_Escape)
                tryVerify(() => !popup.visible, 0, what + ": Escape leaves it open")
            }
        }
    }

    // The button that destroys is drawn in the window's red in every alert that has one.
    function test_destroyingButtonsAreRed() {
        resizeWindow(window, sizes[0])
        for (const row of alerts()) {
            const screen = select(row.tab)
            tryVerify(() => find(screen, row.opener) !== null, 0, row.tag + ": " + row.opener + " shows")
            const popup = open(row, screen, "mouse")
            const button = find(popup.footer, row.destroys)
            verify(button, row.tag + ": no " + row.destroys)
            compare(String(button.palette.buttonText), String(Theme.errorText), row.tag + ": " + button.text + " is not red")
            if (row.tag === "delete-provider")
                snapshot("alert-red-delete-provider")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !popup.visible, 0, row.tag)
        }
    }
}
