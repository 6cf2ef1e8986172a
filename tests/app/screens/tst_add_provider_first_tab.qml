import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// The add-provider sheet opens with the keyboard on its first kind, TMDB, with the focus ring, and
// the first Tab goes on to the next kind, however the sheet was opened: by a click or by Space,
// from the toolbar's Add or from the empty state's Add Provider. Return on a ringed kind opens that kind's form, as Space and a click do.
// Besides off screen, it runs on X11 with a window manager. Screenshots at 600 by 400 and 1280 by
// 800.
ScreenTestCase {
    id: test
    name: "AddProviderFirstTab"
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
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function test_opensWithTheFirstKindRinged_data() {
        return [
            { tag: "toolbar Add by a click", providers: true, button: "toolbarAddButton", how: "mouse" },
            { tag: "toolbar Add by Space", providers: true, button: "toolbarAddButton", how: "keyboard" },
            { tag: "empty state by a click", providers: false, button: "addProviderButton", how: "mouse" },
            { tag: "empty state by Space", providers: false, button: "addProviderButton", how: "keyboard" },
        ]
    }

    function test_opensWithTheFirstKindRinged(data) {
        for (const size of sizes) {
            resizeWindow(window, size)
            services.configureProvider(data.providers)
            const screen = select("providers")
            tryVerify(() => screen.viewModel.isEmpty === !data.providers)
            const button = find(screen, data.button)
            tryVerify(() => button.visible)
            if (data.how === "keyboard") {
                find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
                tabTo(data.button)
                keyClick(Qt.Key_Space)
            } else {
                mouseClick(button)
            }
            const sheet = screen.addProviderSheet
            tryVerify(() => sheet.opened, 0, data.tag + " opens the sheet")
            const ringed = name => focused() && focused().objectName === name && focused().visualFocus
            tryVerify(() => ringed("kind-tmdb"), 0,
                      data.tag + " at " + sizeName() + ": the sheet opens with the keyboard on " + describe(focused())
                      + (focused() && focused().visualFocus ? " (ringed)" : " (no ring)"))
            if (data.tag === "toolbar Add by Space")
                snapshot("add-provider-opens-ringed")
            keyClick(Qt.Key_Tab)
            tryVerify(() => ringed("kind-omdb"), 0, data.tag + ": the first Tab lands on " + describe(focused()))
            if (data.tag === "toolbar Add by Space")
                snapshot("add-provider-first-tab")
            keyClick(Qt.Key_Backtab)
            tryVerify(() => ringed("kind-tmdb"), 0, data.tag + ": Shift+Tab goes back to " + describe(focused()))
            // Space on it goes on to TMDB's key form, as a click does.
            keyClick(Qt.Key_Space)
            tryVerify(() => screen.viewModel.showingKeyForm && screen.viewModel.selectedType === "tmdb")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
        }
    }

    // Return on the ringed row of each kind opens its form and adds nothing; the sheet stays open.
    function test_returnOnARowOpensItsForm() {
        const kinds = ["tmdb", "omdb", "musicbrainz", "lastfm", "lrclib"]
        for (const size of sizes) {
            resizeWindow(window, size)
            services.configureProvider(true)
            for (const how of ["keyboard", "mouse"]) {
                for (const kind of kinds) {
                    const what = kind + ", sheet opened by " + how + " at " + sizeName()
                    const screen = select("providers")
                    tryVerify(() => !screen.viewModel.isEmpty)
                    const before = screen.viewModel.movieProviders.length + screen.viewModel.musicProviders.length
                                   + screen.viewModel.lyricsProviders.length
                    if (how === "keyboard") {
                        find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
                        tabTo("toolbarAddButton")
                        keyClick(Qt.Key_Space)
                    } else {
                        mouseClick(find(screen, "toolbarAddButton"))
                    }
                    const sheet = screen.addProviderSheet
                    tryVerify(() => sheet.opened, 0, what + ": the sheet opens")
                    const row = tabTo("kind-" + kind)
                    tryVerify(() => row.visualFocus, 0, what + ": the row has the keyboard but no ring")
                    if (kind === "tmdb" && how === "keyboard")
                        snapshot("add-provider-return-on-row")
                    keyClick(Qt.Key_Return)
                    tryVerify(() => screen.viewModel.showingKeyForm, 0, what + ": Return did not open the form")
                    compare(screen.viewModel.selectedType, kind, what)
                    verify(sheet.visible, what + ": Return closed the sheet")
                    compare(screen.viewModel.movieProviders.length + screen.viewModel.musicProviders.length
                            + screen.viewModel.lyricsProviders.length, before, what + ": Return added a provider")
                    // A form without a key field has the keyboard on a button of its own, ringed
                    // at once as the row was.
                    if (kind === "musicbrainz" || kind === "lrclib") {
                        tryVerify(() => focused() && focused().visualFocus === true && focused().visible
                                        && Checks.within(focused(), sheet.contentItem), 5000,
                                  what + ": the form shows no ring; the keyboard is on " + describe(focused()))
                    }
                    if (kind === "lrclib" && how === "keyboard")
                        snapshot("add-provider-lrclib-ring")
                    if (kind === "tmdb" && how === "keyboard")
                        snapshot("add-provider-return-on-row-form")
                    keyClick(Qt.Key_Escape)
                    tryVerify(() => !sheet.visible, 0, what)
                }
            }
        }
    }

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }
}
