import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// A provider's key is a secret: Edit Provider shows it as dots, never in clear, until the eye
// beside the field shows it (reached by Tab, pressed by Space or Return, or clicked); a form opened
// again hides it again. Typing still edits the key. By keyboard and by mouse; besides off screen,
// on X11 with a window manager. Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "EditProviderKey"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var keys: ({
        tmdb: "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2VuLXRoYXQtbXVzdC1zdGF5LWhpZGRlbg.SIGNATURE",
        omdb: "a1b2c3d4"
    })

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        services.setProviders([{ type: "tmdb", apiKey: keys.tmdb }, { type: "omdb", apiKey: keys.omdb }])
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

    // Opens Edit Provider for the listed provider of `kind`, by `how`; returns the sheet.
    function openEdit(screen, kind, how) {
        tryVerify(() => screen.viewModel.movieProviders.length === 2)
        const provider = screen.viewModel.movieProviders.find(p => p.type === kind)
        verify(provider, kind + " is listed")
        const row = find(screen, "provider-" + provider.id)
        const edit = find(row, "editButton")
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-providers").forceActiveFocus(Qt.TabFocusReason)
            for (let i = 0; i < 200 && focused() !== edit; ++i)
                keyClick(Qt.Key_Tab)
            compare(focused(), edit, "Tab reaches " + kind + "'s Edit")
            keyClick(Qt.Key_Space)
        } else {
            mouseClick(edit)
        }
        const sheet = screen.addProviderSheet
        tryVerify(() => sheet.opened, 0, "Edit opens the sheet by " + how)
        compare(find(sheet.contentItem, "formTitle").text, "Edit Provider")
        return sheet
    }

    function verifyHidden(field, key, what) {
        compare(field.echoMode, TextInput.Password, what + ": the key is shown in clear")
        verify(field.displayText.indexOf(key) < 0 && field.displayText.indexOf(key.substring(0, 4)) < 0,
               what + ": the field shows " + field.displayText)
        compare(field.displayText.length, key.length, what + ": one dot per character")
        compare(field.text, key, what + ": the field no longer holds the key")
    }

    function test_theKeyIsHiddenUntilAsked() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                for (const kind of ["tmdb", "omdb"]) {
                    const what = kind + " by " + how + " at " + sizeName()
                    const key = keys[kind]
                    const screen = select("providers")
                    const sheet = openEdit(screen, kind, how)
                    const field = find(sheet.contentItem, "apiKeyField")
                    const eye = find(sheet.contentItem, "revealKeyButton")
                    tryVerify(() => field.activeFocus, 0, what + ": the key field has the keyboard")
                    verifyHidden(field, key, what)
                    verify(Checks.shown(eye), what + ": nothing offers to show the key")
                    if (kind === "tmdb" && how === "keyboard")
                        snapshot("edit-provider-masked")

                    // Shown on demand, and hidden again.
                    if (how === "keyboard") {
                        keyClick(Qt.Key_Tab)
                        compare(focused(), eye, what + ": Tab from the field goes to the eye, not to " + describe(focused()))
                        verify(eye.visualFocus, what + ": the eye has the keyboard but no ring")
                        keyClick(Qt.Key_Return)
                    } else {
                        mouseClick(eye)
                    }
                    tryVerify(() => field.echoMode === TextInput.Normal, 0, what + ": the eye does not show the key")
                    compare(field.displayText, key, what)
                    if (kind === "tmdb" && how === "keyboard")
                        snapshot("edit-provider-shown")
                    if (how === "keyboard")
                        keyClick(Qt.Key_Space)
                    else
                        mouseClick(eye)
                    tryVerify(() => field.echoMode === TextInput.Password, 0, what + ": the eye does not hide the key again")

                    // Typing edits the hidden key.
                    field.forceActiveFocus(Qt.TabFocusReason)
                    keyClick(Qt.Key_End)
                    keyClick("x")
                    compare(screen.viewModel.apiKey, key + "x", what + ": typing in the hidden field")
                    keyClick(Qt.Key_Backspace)
                    compare(screen.viewModel.apiKey, key, what)

                    // Shown, then the sheet closed: the next form hides it again.
                    mouseClick(eye)
                    tryVerify(() => field.echoMode === TextInput.Normal)
                    keyClick(Qt.Key_Escape)
                    tryVerify(() => !sheet.visible, 0, what + ": Escape closes the sheet")
                    const again = openEdit(screen, kind, how)
                    verifyHidden(find(again.contentItem, "apiKeyField"), key, what + ", opened again")
                    keyClick(Qt.Key_Escape)
                    tryVerify(() => !again.visible, 0, what)
                    compare(screen.viewModel.movieProviders.find(p => p.type === kind).keyText.indexOf(key), -1,
                            what + ": the row shows the whole key")
                }
            }
        }
    }
}
