import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Forms by keyboard alone: a form opened with Space takes typing in its first field at once (the
// OMDB key form, the video, music and photo channel editors), and the channel editors'
// suggestions are reached and chosen by keyboard: Down from the search field or Tab into the
// list, the arrows, then Return. A photo channel with neither an album nor a folder is not saved,
// and the editor says why. Besides off screen, it runs on X11 with a window manager.
// Screenshots at 600 by 400 and 1280 by 800.
ScreenTestCase {
    id: test
    name: "FormKeyboard"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath("form-keyboard-" + name + "-" + sizeName()))
    }

    function typeText(text) {
        for (const character of text)
            keyClick(character)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        tryVerify(() => services.mainModel.channelsReady && services.mainModel.dataStoreReady, 30000)
        ChannelFixtures.seedMusicLibrary(services.mainModel)
        ChannelFixtures.seedVideoLibrary(services.mainModel)
        verify(ChannelFixtures.makePhotoLibrary(services.mainModel))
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

    // Each form, opened by Tab and Space from its screen: `field` returns the field that should
    // have the keyboard, `close` puts the screen back.
    function forms() {
        return [
            { tag: "omdb-key-form", tab: "providers",
              open: s => { tabTo("toolbarAddButton"); keyClick(Qt.Key_Space); tryVerify(() => s.addProviderSheet.opened)
                           tabTo("kind-omdb"); keyClick(Qt.Key_Space); tryVerify(() => s.viewModel.showingKeyForm)
                           return find(s.addProviderSheet.contentItem, "apiKeyField") },
              close: s => { keyClick(Qt.Key_Escape); tryVerify(() => !s.viewModel.sheetOpen) } },
        ].concat(["video", "music", "photo"].map(kind => ({
            tag: kind + "-channel-editor", tab: "channels",
            open: s => { tabTo("addChannelButton"); keyClick(Qt.Key_Space); tryVerify(() => s.typePrompt.opened)
                         tabTo(kind + "ChannelChoice"); keyClick(Qt.Key_Space); tryVerify(() => s.sheet.opened)
                         tryVerify(() => s.sheet.contentItem.item !== null)
                         return find(s.sheet.contentItem, "nameField") },
            close: s => { s.sheet.close(); tryVerify(() => s.model.editor === null) } })))
    }

    function test_1_theFirstFieldHasTheKeyboardWhenAFormOpens() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const form of forms()) {
                const screen = select(form.tab)
                find(window.contentItem, "sidebar-" + form.tab).forceActiveFocus(Qt.TabFocusReason)
                const field = form.open(screen)
                verify(field, form.tag)
                tryVerify(() => field.visible && Checks.visibleRect(field, window) !== null, 5000, form.tag + ": the field is in view")
                tryVerify(() => focused() === field, 5000,
                          form.tag + ": the keyboard is on " + describe(focused()) + ", not on the first field")
                typeText("Kw7")
                compare(field.text, "Kw7", form.tag + ": what was typed")
                snapshot(form.tag)
                form.close(screen)
            }
        }
    }

    // Each suggestion list: the editor kind, the search field, what to type, and how many entries
    // the editor has chosen.
    function suggestionLists() {
        return [
            { tag: "video-movie-titles", kind: "video", section: "movieTitlesSection", field: "searchField", typed: "Ali",
              chosen: e => e.selectedMovieTitles.length },
            { tag: "video-actors", kind: "video", section: "actorsSection", field: "searchField", typed: "Sig",
              chosen: e => e.selectedActors.length },
            { tag: "music-artists", kind: "music", section: "artistsSection", field: "searchField", typed: "Mil",
              chosen: e => e.artistChips.length },
            { tag: "music-albums", kind: "music", section: "albumsSection", field: "searchField", typed: "Kind",
              chosen: e => e.albumChips.length },
            { tag: "music-songs", kind: "music", section: "songsSection", field: "searchField", typed: "Blue",
              chosen: e => e.songChips.length },
            { tag: "photo-albums", kind: "photo", section: "albumsSection", field: "albumSearchField", typed: "Trip",
              chosen: e => e.selectedAlbums.length },
        ]
    }

    function test_2_suggestionsAreChosenByKeyboard() {
        resizeWindow(window, sizes[0])
        for (const row of suggestionLists()) {
            for (const way of ["down", "tab"]) {
                const screen = select("channels")
                find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
                tabTo("addChannelButton")
                keyClick(Qt.Key_Space)
                tryVerify(() => screen.typePrompt.opened)
                tabTo(row.kind + "ChannelChoice")
                keyClick(Qt.Key_Space)
                tryVerify(() => screen.sheet.opened && screen.sheet.contentItem.item !== null)
                const editor = screen.model.editor
                if (row.kind === "photo")
                    tryVerify(() => editor.albumAccessGranted)
                const section = find(screen.sheet.contentItem, row.section)
                const field = find(section, row.field)
                verify(field, row.tag)
                for (let i = 0; i < 100 && focused() !== field; ++i)
                    keyClick(Qt.Key_Tab)
                compare(focused(), field, row.tag + ": Tab reaches the search field")
                typeText(row.typed)
                const box = find(section, row.kind === "photo" ? "albumResults" : "suggestionBox")
                tryVerify(() => box.visible, 15000, row.tag + ": suggestions for " + row.typed)
                const before = row.chosen(editor)
                if (way === "down")
                    keyClick(Qt.Key_Down)
                else
                    keyClick(Qt.Key_Tab)
                verify(Checks.within(focused(), box), row.tag + " (" + way + "): the keyboard went to " + describe(focused())
                       + ", not into the suggestions")
                if (way === "down")
                    snapshot(row.tag)
                keyClick(Qt.Key_Return)
                tryVerify(() => row.chosen(editor) === before + 1, 5000, row.tag + " (" + way + "): Return chose nothing")
                tryVerify(() => focused() === field, 5000, row.tag + " (" + way + "): after choosing the keyboard is on "
                          + describe(focused()) + ", not back in the search field")
                screen.sheet.close()
                tryVerify(() => screen.model.editor === null)
            }
        }
    }

    function test_3_anEmptyPhotoChannelIsRefusedWithTheReason() {
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = select("channels")
            find(window.contentItem, "sidebar-channels").forceActiveFocus(Qt.TabFocusReason)
            tabTo("addChannelButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => screen.typePrompt.opened)
            tabTo("photoChannelChoice")
            keyClick(Qt.Key_Space)
            tryVerify(() => screen.sheet.opened && screen.sheet.contentItem.item !== null)
            const editor = screen.model.editor
            const nameField = find(screen.sheet.contentItem, "nameField")
            tryVerify(() => focused() === nameField)
            typeText("Nothing")
            const save = find(screen.sheet.contentItem, "saveButton")
            const reason = find(screen.sheet.contentItem, "saveRefusal")
            verify(!save.enabled, "a photo channel without albums or folders can be saved")
            verify(reason && Checks.shown(reason) && Checks.visibleRect(reason, window) !== null,
                   "the editor does not say why it cannot be saved")
            verify(reason.text.indexOf("album") >= 0 && reason.text.indexOf("folder") >= 0, reason.text)
            snapshot("empty-photo-channel")
            // Return in the name field saves nothing either.
            keyClick(Qt.Key_Return)
            verify(screen.model.editor === editor, "Return saved the empty channel")
            editor.addFolders(["file://" + services.makeFolder("Slides")])
            tryVerify(() => save.enabled, 5000, "a folder makes the channel whole")
            verify(!Checks.shown(reason))
            screen.sheet.close()
            tryVerify(() => screen.model.editor === null)
        }
    }
}
