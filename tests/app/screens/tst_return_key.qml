import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Return answers every alert and sheet (Forget Device among them), as Space does: on a button
// that shows the focus ring it presses that button; where no button has the keyboard it presses
// the default one (an alert's only button). The folder chooser's list keeps Return for going into
// folders: only Open adds. Besides off screen, it runs on X11 with a window manager. Screenshots
// at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "ReturnKey"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    property string home: ""
    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    // Tab until `button` has the keyboard and shows its ring (an alert's only button keeps it).
    function tabToButton(button, what) {
        for (let i = 0; i < 20 && !(focused() === button && button.visualFocus); ++i)
            keyClick(Qt.Key_Tab)
        verify(focused() === button && button.visualFocus,
               what + ": Tab never gives " + describe(button) + " the ring; the keyboard is on " + describe(focused()))
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("return-key-" + name + "-" + sizeName()))
    }

    function locationPaths(screen) {
        return screen.viewModel.locations.map(location => location.path.replace(/\/$/, ""))
    }

    function removeLocations(screen) {
        for (const path of screen.viewModel.locations.map(location => location.path))
            screen.viewModel.removeLocation(path)
        tryCompare(screen.viewModel.locations, "length", 0)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        const media = services.makeFolder("media")
        home = media.substring(0, media.length - "/media".length)
        services.makeFolder("media/Films")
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

    // Each alert or sheet: `open` opens it from the screen and returns the popup; `button` is the
    // button Return is to press; `answered` says the screen has seen that press.
    function alerts() {
        return [
            { tag: "delete-provider", tab: "providers",
              prepare: () => services.configureProvider(true),
              open: s => { find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
                           tabTo("deleteButton"); keyClick(Qt.Key_Space); return find(s, "deleteAlert") },
              button: (s, popup) => find(popup.footer, "confirmDeleteButton"),
              answered: s => !s.viewModel.confirmingDelete && s.viewModel.lyricsProviders.length === 0 },
            { tag: "cleanup-complete", tab: "library",
              open: s => { s.cleanupCompletionMessage = "Removed 2 files"; const alert = find(s, "cleanupAlert")
                           alert.open(); return alert },
              button: (s, popup) => popup.standardButton(Dialog.Ok),
              answered: s => !find(s, "cleanupAlert").visible },
            { tag: "clear-validation-history", tab: "library",
              open: s => { s.showingClearHistoryConfirmation = true; return find(s, "clearHistoryAlert") },
              button: (s, popup) => find(popup.footer, "confirmClearHistoryButton"),
              answered: s => !s.showingClearHistoryConfirmation },
            { tag: "restart-required", tab: "settings",
              prepare: () => {
                  // Turning HTTP polling on asks for a restart: start from it off.
                  const settings = select("settings")
                  if (settings.viewModel.httpPollEnabled) {
                      settings.viewModel.httpPollEnabled = false
                      settings.viewModel.saveFromButton()
                      if (settings.viewModel.showRestartAlert)
                          settings.viewModel.acknowledgeRestart()
                  }
              },
              open: s => { s.viewModel.httpPollEnabled = true
                           find(window.contentItem, "sidebar-settings").forceActiveFocus(Qt.TabFocusReason)
                           tabTo("saveChangesButton"); keyClick(Qt.Key_Space); return find(s, "restartAlert") },
              button: (s, popup) => popup.standardButton(Dialog.Ok),
              answered: s => !s.viewModel.showRestartAlert },
            { tag: "forget-device", tab: "devices",
              prepare: () => admin.addDevice("Den-ID", "Den TV", "Den-ID", 60),
              open: s => { tryVerify(() => find(s, "forget-Den-ID") !== null)
                           find(window.contentItem, "sidebar-devices").forceActiveFocus(Qt.TabFocusReason)
                           tabTo("forget-Den-ID"); keyClick(Qt.Key_Space); return s.forgetAlert },
              button: (s, popup) => find(popup.footer, "confirmForgetButton"),
              answered: s => admin.knownDeviceCount() === 0
                             && find(s, "devicesEmptyText").text === "\u201cDen TV\u201d was removed." },
            { tag: "folder-chooser-open", tab: "locations",
              prepare: () => removeLocations(select("locations")),
              open: s => { find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
                           tabTo("addButton"); keyClick(Qt.Key_Space); return window.folderChooser },
              button: (s, popup) => find(popup.footer, "folderChooserOpenButton"),
              answered: s => locationPaths(s).length === 1 && locationPaths(s)[0] === home },
        ]
    }

    function test_1_returnPressesTheButtonWithTheRing() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const row of alerts()) {
                if (row.prepare)
                    row.prepare()
                const screen = select(row.tab)
                const popup = row.open(screen)
                verify(popup, row.tag)
                tryVerify(() => popup.opened, 5000, row.tag + " opens at " + sizeName())
                const box = popup.contentItem.parent
                tryVerify(() => Checks.within(focused(), box), 5000, row.tag + " takes the keyboard; it is on " + describe(focused()))
                const button = row.button(screen, popup)
                verify(button, row.tag + ": no button")
                const presses = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"clicked\" }", test)
                presses.target = button
                tabToButton(button, row.tag)
                snapshot(row.tag)
                keyClick(Qt.Key_Return)
                tryVerify(() => presses.count === 1, 5000, row.tag + ": Return did not press " + describe(button))
                tryVerify(() => !popup.visible, 5000, row.tag + ": Return left it open")
                tryVerify(() => row.answered(screen), 5000, row.tag + ": the screen never saw the answer")
            }
        }
    }

    // No button has the keyboard: Return presses the default one.
    function test_2_returnPressesTheDefaultButton() {
        for (const size of sizes) {
            resizeWindow(window, size)
            // An alert with one button, as it opens.
            const library = select("library")
            library.cleanupCompletionMessage = "Removed 3 files"
            const cleanup = find(library, "cleanupAlert")
            cleanup.open()
            tryVerify(() => cleanup.opened)
            tryVerify(() => Checks.within(focused(), cleanup.contentItem.parent), 5000, "the alert takes the keyboard")
            keyClick(Qt.Key_Return)
            tryVerify(() => !cleanup.visible, 5000, "Return as the alert opens leaves it open")

            // The folder chooser: its list has the keyboard as it opens; Return there goes into the
            // folder picked and with none picked adds nothing; Return on Open adds the folder shown.
            const locations = select("locations")
            removeLocations(locations)
            find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
            tabTo("addButton")
            keyClick(Qt.Key_Space)
            const chooser = window.folderChooser
            tryVerify(() => chooser.opened)
            tryVerify(() => find(chooser.contentItem, "folder-media") !== null)
            tryVerify(() => focused() && focused().objectName === "folderList", 5000,
                      "the chooser opens with the keyboard on " + describe(focused()))
            for (let i = 0; i < 10 && chooser.selectedFolder.toString().indexOf("/media") < 0; ++i)
                keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryVerify(() => chooser.folderCount === 1, 5000, "Return goes into media")
            compare(chooser.picked, -1)
            snapshot("chooser-in-media")
            keyClick(Qt.Key_Return)
            verify(chooser.visible, "Return with nothing picked pressed Open")
            compare(locationPaths(locations).length, 0, "Return with nothing picked added a location")
            tabTo("folderChooserOpenButton")
            keyClick(Qt.Key_Return)
            tryVerify(() => !chooser.visible, 5000, "Return on Open leaves the chooser open")
            tryVerify(() => locationPaths(locations).length === 1)
            compare(locationPaths(locations), [home + "/media"])
        }
    }
}
