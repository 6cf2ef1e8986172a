import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// The main window by keyboard alone, as on an X11 desktop (this file also runs under Xvfb with
// the xcb platform): Ctrl+Q quits; Tab reaches the sidebar (one stop, whose arrows reach every
// screen and Quit) and every control of every screen, each stop showing a focus ring people can see; every sheet keeps the keyboard inside
// itself while it is open, and Escape closes it.
ScreenTestCase {
    id: test
    name: "Keyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    // A plain item that takes the keyboard away from every control.
    property var parking: null
    readonly property var tabs: ["locations", "library", "channels", "providers", "devices", "settings", "status", "about"]

    function focusedName() { return focused() ? focused().objectName : "" }

    // Every stop Tab visits from where the keyboard is now, once round.
    function tabStops() {
        const stops = []
        for (let i = 0; i < 300; ++i) {
            keyClick(Qt.Key_Tab)
            const item = focused()
            if (!item || stops.indexOf(item) >= 0)
                break
            stops.push(item)
        }
        return stops
    }

    function snapshot(name) {
        // A frame is asked for, so the wait below ends with it even when nothing has changed.
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("keyboard-" + name))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        parking = Qt.createQmlObject("import QtQuick; Item {}", window.contentItem)
        tryVerify(() => window.visible)
        // An X server without a window manager gives the keyboard only to a window that asks.
        window.requestActivate()
        tryVerify(() => window.active)
        // Content for every screen: a location, a provider (so the Library page shows), a device
        // and a channel.
        const folder = services.makeFolder("Films")
        services.addFilm(folder, "Heat (1995).mp4")
        services.configureProvider(true)
        const locations = select("locations")
        locations.folderChosen("file://" + folder)
        tryVerify(() => locations.viewModel.locations.length === 1)
        admin.addDevice("Kitchen-ID", "Kitchen iPad", "Kitchen-ID", 3600)
        ChannelFixtures.addChannel(services.mainModel, { name: "Late Night Films", channelType: "video" })
        services.startLogService("MQ-9")
    }

    function init() {
        if (window) {
            window.width = 700
            window.height = 500
        }
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function test_1_ctrlQQuits() {
        const quits = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"quitRequested\" }", test)
        quits.target = services.mainModel
        select("status")
        keyClick(Qt.Key_Q, Qt.ControlModifier)
        compare(quits.count, 1)
    }

    function test_2_theKeyboardReachesEveryScreenAndQuit() {
        select("locations")
        find(window.contentItem, "sidebar-locations").forceActiveFocus(Qt.TabFocusReason)
        const names = tabStops().map(item => item.objectName)
        verify(names.indexOf("sidebar-locations") >= 0, "sidebar-locations among " + names.join(", "))
        // Tab reaches the sidebar; its arrows reach every screen, as a click does, and Quit.
        tabTo("sidebar-locations")
        for (const tab of tabs.slice(1)) {
            keyClick(Qt.Key_Down)
            compare(focusedName(), "sidebar-" + tab)
            compare(services.mainModel.selectedTab, tab)
        }
        const quits = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"quitRequested\" }", test)
        quits.target = services.mainModel
        keyClick(Qt.Key_Down)
        compare(focusedName(), "quitButton")
        compare(quits.count, 0)
        keyClick(Qt.Key_Space)
        compare(quits.count, 1)
    }

    // Each sheet, opened from the keyboard where a key opens it: `open` returns the popup, `isClosed`
    // says whether the screen has let it go.
    function test_3_sheetsKeepTheKeyboardAndEscapeClosesThem_data() {
        return [
            { tag: "add provider", tab: "providers", opener: "toolbarAddButton",
              open: s => { tabTo("toolbarAddButton"); keyClick(Qt.Key_Space); return s.addProviderSheet },
              isClosed: s => !s.viewModel.sheetOpen },
            { tag: "add provider form", tab: "providers", opener: "toolbarAddButton",
              open: s => { tabTo("toolbarAddButton"); keyClick(Qt.Key_Space); tabTo("kind-omdb"); keyClick(Qt.Key_Space)
                           verify(s.viewModel.showingKeyForm); return s.addProviderSheet },
              isClosed: s => !s.viewModel.sheetOpen },
            { tag: "delete provider", tab: "providers", opener: "deleteButton",
              open: s => { tabTo("deleteButton"); keyClick(Qt.Key_Space); return find(s, "deleteAlert") },
              isClosed: s => !s.viewModel.confirmingDelete && s.viewModel.lyricsProviders.length === 1 },
            { tag: "channel type", tab: "channels", opener: "addChannelButton",
              open: s => { tabTo("addChannelButton"); keyClick(Qt.Key_Space); return s.typePrompt },
              isClosed: s => !s.typePrompt.visible },
            { tag: "channel editor", tab: "channels", opener: "addChannelButton",
              open: s => { tabTo("addChannelButton"); keyClick(Qt.Key_Space); tabTo("videoChannelChoice")
                           keyClick(Qt.Key_Space); return s.sheet },
              isClosed: s => s.model.editor === null },
            { tag: "symbol picker", tab: "locations", opener: "iconButton",
              open: s => { tabTo("iconButton"); keyClick(Qt.Key_Space); return find(s, "pickerPopup") },
              isClosed: s => !find(s, "pickerPopup").visible },
            { tag: "library error", tab: "library", opener: "scanNowButton",
              open: s => { tabTo("scanNowButton"); s.showError("The scan could not start"); return find(s, "errorAlert") },
              isClosed: s => !find(s, "errorAlert").visible },
            { tag: "log report", tab: "about", opener: "submitLogsButton",
              open: s => { tabTo("submitLogsButton"); keyClick(Qt.Key_Space); tryVerify(() => s.logPanel.sheet.opened, 10000)
                           return s.logPanel.sheet },
              isClosed: s => !s.logPanel.model.showContextSheet },
            { tag: "restart", tab: "settings",
              open: s => { s.viewModel.httpPollEnabled = true; tabTo("saveChangesButton"); keyClick(Qt.Key_Space)
                           return find(s, "restartAlert") },
              isClosed: s => !s.viewModel.showRestartAlert },
            { tag: "tutorial", tab: "status", opener: "copyFingerprintButton",
              open: s => { tabTo("copyFingerprintButton"); services.mainModel.showTutorial = true
                           const loader = find(window.contentItem, "tutorialLoader")
                           tryVerify(() => loader.item !== null); return loader.item },
              isClosed: s => !services.mainModel.showTutorial },
        ]
    }
    function test_3_sheetsKeepTheKeyboardAndEscapeClosesThem(data) {
        const screen = select(data.tab)
        find(window.contentItem, "sidebar-" + data.tab).forceActiveFocus(Qt.TabFocusReason)
        const popup = data.open(screen)
        verify(popup, data.tag)
        // The control the sheet was opened from (the restart alert's Save is disabled once saved).
        const opener = data.opener ? find(window.contentItem, data.opener) : null
        if (data.opener)
            verify(opener, data.tag + ": no " + data.opener)
        tryVerify(() => popup.opened, 5000, data.tag + " opens")
        const box = popup.contentItem.parent
        tryVerify(() => Checks.within(focused(), box), 5000, data.tag + " takes the keyboard; it is on " + describe(focused()))
        snapshot("sheet-" + data.tag.replace(/ /g, "-"))
        // Round the sheet's own stops and further: the keyboard never leaves it.
        for (let i = 0; i < 25; ++i) {
            keyClick(Qt.Key_Tab)
            verify(Checks.within(focused(), box), data.tag + ": Tab " + (i + 1) + " left the sheet for " + describe(focused()))
        }
        for (let i = 0; i < 5; ++i) {
            keyClick(Qt.Key_Backtab)
            verify(Checks.within(focused(), box), data.tag + ": Shift+Tab left the sheet for " + describe(focused()))
        }
        keyClick(Qt.Key_Escape)
        tryVerify(() => data.isClosed(screen), 5000, data.tag + ": Escape closes it")
        tryVerify(() => !popup.visible)
        // The keyboard is back on the control that opened the sheet, with its ring.
        if (opener) {
            tryVerify(() => focused() === opener, 5000,
                      data.tag + ": after it closed the keyboard is on " + describe(focused()) + ", not on " + data.opener)
            tryVerify(() => focused() === opener && opener.visualFocus, 5000,
                      data.tag + ": " + data.opener + " has the keyboard but shows no ring")
        }
        // The keyboard goes on in the window.
        keyClick(Qt.Key_Tab)
        verify(focused() && !Checks.within(focused(), box) && Checks.shown(focused()),
               data.tag + ": after it closed, Tab went to " + describe(focused()))
    }

    // The fault as it was met: Tab and Space under the Add Provider sheet reached a row's Delete.
    function test_4_spaceInTheAddProviderSheetActsOnlyInIt() {
        const screen = select("providers")
        find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
        tabTo("toolbarAddButton")
        keyClick(Qt.Key_Space)
        tryVerify(() => screen.addProviderSheet.opened)
        for (let i = 0; i < 12; ++i) {
            keyClick(Qt.Key_Tab)
            if (focusedName() === "cancelButton" || focusedName().startsWith("kind-"))
                continue
            keyClick(Qt.Key_Space)
            verify(!screen.viewModel.confirmingDelete, "Space on " + focusedName() + " asked to delete a provider")
        }
        verify(!screen.viewModel.confirmingDelete)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !screen.viewModel.sheetOpen)
    }

    // The credential alert lies over the sheet; closing it gives the keyboard back to the sheet.
    function test_5_credentialAlertReturnsTheKeyboardToTheSheet() {
        const screen = select("providers")
        screen.viewModel.openCreate()
        tryVerify(() => screen.addProviderSheet.opened)
        screen.viewModel.selectType("tmdb")
        const field = find(screen.addProviderSheet.contentItem, "apiKeyField")
        tryVerify(() => field.visible)
        field.forceActiveFocus()
        // The shorter TMDB key form is refused on the spot, without asking the service.
        for (const character of "0123456789abcdef0123456789abcdef")
            keyClick(character)
        keyClick(Qt.Key_Return)
        tryVerify(() => screen.viewModel.showValidationAlert)
        const alert = find(screen, "validationAlert")
        tryVerify(() => alert.opened)
        tryVerify(() => Checks.within(focused(), alert.contentItem.parent), 5000, "the alert takes the keyboard")
        keyClick(Qt.Key_Tab)
        verify(Checks.within(focused(), alert.contentItem.parent), "Tab left the alert for " + describe(focused()))
        keyClick(Qt.Key_Escape)
        tryVerify(() => !screen.viewModel.showValidationAlert)
        verify(screen.viewModel.sheetOpen)
        tryVerify(() => Checks.within(focused(), screen.addProviderSheet.contentItem.parent), 5000,
                  "the keyboard is back in the sheet; it is on " + describe(focused()))
        keyClick(Qt.Key_Escape)
        tryVerify(() => !screen.viewModel.sheetOpen)
    }

    // Opened by a click on Add (not by Return in the key field), the credential alert still has
    // the keyboard: Tab shows the ring on its button and Return closes it; the keyboard then goes
    // back to Add, the control it came from.
    function test_5b_credentialAlertOpenedByAClickTakesTheKeyboard() {
        for (const size of [{ width: 600, height: 400 }, { width: 1280, height: 800 }]) {
            window.width = size.width
            window.height = size.height
            const screen = select("providers")
            screen.viewModel.openCreate()
            tryVerify(() => screen.addProviderSheet.opened)
            screen.viewModel.selectType("tmdb")
            const field = find(screen.addProviderSheet.contentItem, "apiKeyField")
            tryVerify(() => field.visible)
            mouseClick(field)
            for (const character of "0123456789abcdef0123456789abcdef")
                keyClick(character)
            const add = find(screen.addProviderSheet.contentItem, "saveButton")
            tryVerify(() => add.enabled)
            mouseClick(add)
            tryVerify(() => screen.viewModel.showValidationAlert)
            compare(screen.viewModel.validationAlertTitle, "Wrong Credential Type")
            const alert = find(screen, "validationAlert")
            tryVerify(() => alert.opened)
            const ok = alert.standardButton(Dialog.Ok)
            verify(ok)
            tryVerify(() => Checks.within(focused(), alert.contentItem.parent), 5000,
                      "the alert takes the keyboard; it is on " + describe(focused()))
            keyClick(Qt.Key_Tab)
            verify(Checks.within(focused(), alert.contentItem.parent), "Tab left the alert for " + describe(focused()))
            tryVerify(() => focused() === ok && ok.visualFocus, 5000,
                      "after Tab the alert's OK shows no ring; the keyboard is on " + describe(focused()))
            snapshot("credential-alert-by-click-" + size.width + "x" + size.height)
            keyClick(Qt.Key_Return)
            tryVerify(() => !screen.viewModel.showValidationAlert, 5000, "Return does not close the alert")
            verify(screen.viewModel.sheetOpen)
            tryVerify(() => focused() === add, 5000, "after the alert the keyboard is on " + describe(focused()) + ", not on Add")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !screen.viewModel.sheetOpen)
        }
    }

    // A focus ring people can see: the stop's surroundings change against their look without
    // the keyboard by at least 3:1 over no less than a thin line round the control.
    function verifyRing(item, what) {
        // A stop can be off for a moment while the library is busy (a disabled button takes no
        // keyboard): the ring is judged once it can have the keyboard.
        tryVerify(() => item.enabled, 10000, what + ": " + describe(item) + " stays disabled")
        // From elsewhere: a stop that already holds the keyboard (the card hands it back to its
        // button when a scan ends) keeps the reason it got it for, which shows no ring.
        parking.forceActiveFocus()
        item.forceActiveFocus(Qt.TabFocusReason)
        // The ring follows the window's keyboard, which an inactive window does not have (a busy
        // window manager can take activation away for a moment).
        if (!window.active)
            window.requestActivate()
        tryVerify(() => window.activeFocusItem === item, 10000,
                  what + ": " + describe(item) + " does not take the window's keyboard")
        // The page may still move (a scroll into view, a line that appears above): the two
        // pictures are judged only when the stop stood in one place for both, taken again until so.
        let changed = 0
        let area = null
        tryVerify(() => {
            area = Checks.visibleRect(item, window)
            if (!area || area.width < item.width - 1 || area.height < item.height - 1)
                return false
            const withFocus = ScreenImages.grab(window)
            parking.forceActiveFocus()
            const without = ScreenImages.grab(window)
            item.forceActiveFocus(Qt.TabFocusReason)
            const after = Checks.visibleRect(item, window)
            if (!after || after.x !== area.x || after.y !== area.y)
                return false
            const around = Qt.rect(area.x - 6, area.y - 6, area.width + 12, area.height + 12)
            changed = ScreenImages.visiblyChangedPixels(without, withFocus, around, 3)
            return changed >= item.width + item.height
        }, 10000, what + ": the focus ring of " + describe(item) + " is hardly visible, or the stop is out of view")
        verify(item.enabled, what + ": " + describe(item) + " went off while its ring was judged")
    }

    function test_6_everyStopShowsItsFocusRing_data() {
        return tabs.map(tab => ({ tag: tab }))
    }
    function test_6_everyStopShowsItsFocusRing(data) {
        // The smallest window: its screens scroll, so a stop below the fold must come into view.
        window.width = 600
        window.height = 400
        select(data.tag)
        const detail = find(window.contentItem, "detail")
        find(window.contentItem, "sidebar-" + data.tag).forceActiveFocus(Qt.TabFocusReason)
        let checked = 0
        let switchedOn = 0
        for (const stop of tabStops()) {
            // The sidebar's one stop is drawn alike on every screen: checked with the first.
            if (!Checks.within(stop, detail) && data.tag !== tabs[0])
                continue
            verifyRing(stop, data.tag)
            ++checked
            if (stop.checkable && stop.checked)
                ++switchedOn
        }
        verify(checked > 0, data.tag + " has no stop for the keyboard")
        // Quit is reached by the sidebar's arrows rather than by Tab.
        if (data.tag === tabs[0])
            verifyRing(find(window.contentItem, "quitButton"), data.tag)
        // Settings has switches that are on (HLS by default, HTTP polling since the restart case).
        if (data.tag === "settings")
            verify(switchedOn > 0, "no switch that is on was checked")
        snapshot("ring-" + data.tag)
    }

    // Sheets have rings too, over a dimmed window.
    function test_7_sheetStopsShowTheirFocusRing() {
        const screen = select("providers")
        screen.viewModel.openCreate()
        tryVerify(() => screen.addProviderSheet.opened)
        const box = screen.addProviderSheet.contentItem.parent
        tryVerify(() => Checks.within(focused(), box), 5000, "the sheet has the keyboard; it is on " + describe(focused()))
        for (const stop of tabStops())
            verifyRing(stop, "add provider")
        screen.viewModel.selectType("tmdb")
        waitForRendering(window.contentItem)
        for (const stop of tabStops())
            verifyRing(stop, "add provider form")
        snapshot("ring-add-provider-form")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !screen.viewModel.sheetOpen)
    }
}
