import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// xcb: window manager
//
// Where the keyboard lands once a sheet or alert has done its work, and what the pages say after it.
// After Clear History the keyboard is on Validate Now, which took the place of the history's
// buttons; after the folder chooser closed by Return on Open it is on the button that opened the
// chooser, or, when that went with the empty state the new folder ended, on the page's Add. In each
// case ringed when the keys did it. A channel whose save failed stays listed as it was edited and
// says it is not saved until a save succeeds; a channel without filters reads "All media"; the
// photo library's granted access names its folder. By keyboard and by mouse, at 600 by 400 and
// 1280 by 800, with a screenshot of each state.
ScreenTestCase {
    id: test
    name: "KeyboardAfterClose"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    property string filmFolder: ""

    function snapshot(name) {
        window.update()
        waitForRendering(window.contentItem)
        grabImage(window.contentItem.parent).save(services.screenshotPath(name + "-" + sizeName()))
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        filmFolder = services.makeFolder("Films")
        services.addPlayableFilm(filmFolder, "First Film (2001).mp4")
        services.makeFolder("Films/Extras")
        services.configureProvider(true)
        tryVerify(() => services.mainModel.channelsReady && services.mainModel.dataStoreReady, 30000)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        window.requestActivate()
        tryVerify(() => window.active, 10000)
    }

    function cleanupTestCase() {
        services.fillDisk(false)
        if (window)
            window.destroy()
    }

    function cleanup() {
        services.fillDisk(false)
    }

    // The keyboard is on `name`, shown and on, ringed or not as `ringed` says, and stays there once
    // the events in hand and the next frames have been handled.
    function verifyKeyboardLandsOn(name, ringed, what) {
        const on = () => focused() && focused().objectName === name && Checks.shown(focused()) && focused().enabled
        tryVerify(on, 0, what + ": the keyboard is on " + describe(focused()) + ", not " + name)
        for (let i = 0; i < 3; ++i) {
            wait(0)
            window.update()
            waitForRendering(window.contentItem)
        }
        verify(on(), what + ": the keyboard moved on to " + describe(focused()))
        compare(focused().visualFocus === true, ringed, what + ": the ring on " + name)
    }

    function libraryScreen() {
        const screen = select("library")
        tryVerify(() => find(screen, "libraryPage").visible)
        tryVerify(() => !screen.viewModel.busy && !services.libraryWorkRunning(), 0, "the library's work never ends")
        return screen
    }

    // Scrolls the page that holds `item` so that the whole of it shows, as a user would before a click.
    function scrollIntoView(item) {
        const flick = Checks.scrollingViewOf(item)
        if (!flick)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const lowest = flick.originY + Math.max(0, flick.contentHeight - flick.height)
        flick.contentY = Math.max(flick.originY, Math.min(lowest, top - 16))
        window.update()
        waitForRendering(window.contentItem)
    }

    // Opens the chooser from `button` of the shown screen, by keys or a click, goes into `folder`
    // ("Films" unless named) and closes it with Open: Return on it, or a click.
    function chooseFilmsFolder(button, how, what, folder) {
        folder = folder || filmFolder
        if (how === "keyboard") {
            find(window.contentItem, "sidebar-" + services.mainModel.selectedTab).forceActiveFocus(Qt.TabFocusReason)
            tabTo(button)
            keyClick(Qt.Key_Space)
        } else {
            const target = find(find(window.contentItem, "detail").item, button)
            scrollIntoView(target)
            mouseClick(target)
        }
        const chooser = window.folderChooser
        tryVerify(() => chooser.opened, 0, what + ": the chooser opens")
        chooser.goInto("file://" + folder)
        tryCompare(chooser, "currentFolder", "file://" + folder)
        const open = find(chooser.footer, "folderChooserOpenButton")
        if (how === "keyboard") {
            tabTo("folderChooserOpenButton")
            keyClick(Qt.Key_Return)
        } else {
            mouseClick(open)
        }
        tryVerify(() => !chooser.visible, 0, what + ": Open closes the chooser")
    }

    function test_1_afterTheChooserClosedByOpen() {
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                // From the empty state's Add Folder, which goes as the folder is added: the page's Add.
                let screen = select("locations")
                for (const location of screen.viewModel.locations)
                    screen.viewModel.removeLocation(location.path)
                tryVerify(() => screen.viewModel.locations.length === 0, 0, what + ": the locations are removed")
                tryVerify(() => Checks.shown(find(screen, "addFolderButton")))
                chooseFilmsFolder("addFolderButton", how, what + ", empty state")
                tryVerify(() => screen.viewModel.locations.length === 1, 0, what + ": the folder is added")
                verifyKeyboardLandsOn("addButton", how === "keyboard", what + ", empty state")
                snapshot("keyboard-after-chooser-" + how)

                // From the page's Add, which stays: back on it.
                screen.viewModel.removeLocation(screen.viewModel.locations[0].path)
                tryVerify(() => screen.viewModel.locations.length === 0)
                chooseFilmsFolder("addButton", how, what + ", page's Add")
                tryVerify(() => screen.viewModel.locations.length === 1, 0, what + ": the folder is added again")
                verifyKeyboardLandsOn("addButton", how === "keyboard", what + ", page's Add")

                // The library's excluded folders: back on Add Directory. Each round excludes a folder
                // of its own (an exclusion removed while the page shows is a case of its own).
                screen = libraryScreen()
                const excluded = screen.viewModel.excludedDirectories.length
                chooseFilmsFolder("addExclusionButton", how, what + ", excluded folders",
                                  services.makeFolder("Films/Skip " + how + " " + sizeName()))
                tryVerify(() => screen.viewModel.excludedDirectories.length === excluded + 1, 0, what + ": the folder is excluded")
                verifyKeyboardLandsOn("addExclusionButton", how === "keyboard", what + ", excluded folders")
                snapshot("keyboard-after-chooser-exclusion-" + how)
            }
        }
    }

    function test_2_afterClearHistory() {
        let screen = select("locations")
        if (screen.viewModel.locations.length === 0) {
            screen.folderChosen("file://" + filmFolder)
            tryVerify(() => screen.viewModel.locations.length === 1)
        }
        screen = libraryScreen()
        screen.viewModel.startScan()
        tryVerify(() => screen.viewModel.stats && screen.viewModel.stats.movieCount === 1 && !screen.viewModel.busy
                        && !services.libraryWorkRunning(), 0, "the scan never lists the film")
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                screen = libraryScreen()
                services.startValidation()
                tryVerify(() => screen.viewModel.hasValidationResults && !screen.viewModel.hasValidationProgress
                                && !services.libraryWorkRunning(), 0, what + ": the validation never ends")
                const clear = find(screen, "clearHistoryButton")
                tryVerify(() => Checks.shown(clear) && clear.enabled, 0, what + ": Clear History never shows")
                const alert = find(screen, "clearHistoryAlert")
                if (how === "keyboard") {
                    find(window.contentItem, "sidebar-library").forceActiveFocus(Qt.TabFocusReason)
                    tabTo("clearHistoryButton")
                    keyClick(Qt.Key_Space)
                    tryVerify(() => alert.opened, 0, what + ": the question opens")
                    tabTo("confirmClearHistoryButton")
                    keyClick(Qt.Key_Return)
                } else {
                    scrollIntoView(clear)
                    mouseClick(clear)
                    tryVerify(() => alert.opened, 0, what + ": the question opens")
                    mouseClick(find(alert.footer, "confirmClearHistoryButton"))
                }
                tryVerify(() => !alert.visible && !screen.viewModel.hasValidationResults, 0, what + ": the history is cleared")
                verifyKeyboardLandsOn("validateNowButton", how === "keyboard", what)
                snapshot("keyboard-after-clear-history-" + how)
            }
        }
    }

    function test_3_failedSaveSaysTheChannelIsNotSaved() {
        ChannelFixtures.seedVideoLibrary(services.mainModel)
        for (const size of sizes) {
            resizeWindow(window, size)
            for (const how of ["keyboard", "mouse"]) {
                const what = how + " at " + sizeName()
                ChannelFixtures.removeAllChannels(services.mainModel)
                ChannelFixtures.addChannel(services.mainModel, { name: "Everything", channelType: "video" })
                const screen = select("channels")
                tryVerify(() => screen.model.videoChannels.length === 1, 0, what + ": the first channel is listed")
                compare(screen.model.videoChannels[0].summary, "All media", what + ": a channel without filters")
                tryVerify(() => find(screen, "channelSummary") && find(screen, "channelSummary").text === "All media")
                snapshot("channel-all-media")

                screen.model.createChannel("video")
                tryVerify(() => screen.sheet.opened && screen.model.editor !== null && !screen.model.editor.isLoading,
                          0, what + ": the editor opens")
                const nameField = find(screen.sheet.contentItem, "nameField")
                tryVerify(() => nameField.activeFocus, 0, what + ": the name takes the keyboard")
                for (const letter of "Late Show")
                    keyClick(letter)
                services.fillDisk(true)
                if (how === "keyboard") {
                    tabTo("saveButton")
                    keyClick(Qt.Key_Return)
                } else {
                    mouseClick(find(screen.sheet.contentItem, "saveButton"))
                }
                tryVerify(() => screen.errorAlert.opened, 0, what + ": the failed save is said")
                // The disk has room again (for the screenshots too); the list is not stored until a save.
                services.fillDisk(false)
                // Behind the alert the list says the new channel is not saved.
                tryVerify(() => screen.model.videoChannels.length === 2, 0, what + ": the edited channel is listed")
                const unsaved = screen.model.videoChannels.filter(c => c.name === "Late Show")[0]
                compare(unsaved.unsaved, "new", what)
                let row = null
                tryVerify(() => (row = find(screen, "channel-" + unsaved.id)) !== null)
                const note = find(row, "unsavedNote")
                tryVerify(() => Checks.shown(note), 0, what + ": the row does not say the channel is not saved")
                verify(note.text.indexOf("Not saved") === 0, note.text)
                compare(find(find(screen, "channel-" + screen.model.videoChannels.filter(c => c.name === "Everything")[0].id),
                             "unsavedNote").visible, false, what + ": the stored channel is marked")
                snapshot("channel-not-saved-alert-" + how)
                if (how === "keyboard")
                    keyClick(Qt.Key_Return)
                else
                    mouseClick(screen.errorAlert.standardButton(Dialog.Ok))
                tryVerify(() => !screen.errorAlert.visible, 0, what + ": OK closes the alert")
                keyClick(Qt.Key_Escape)
                tryVerify(() => !screen.sheet.visible && screen.model.editor === null, 0, what + ": the sheet closes")
                tryVerify(() => Checks.shown(note), 0, what + ": the note goes once the sheet closes, unsaved")
                snapshot("channel-not-saved-" + how)

                // A save that succeeds stores it: the note goes.
                screen.model.editChannel(unsaved.id)
                tryVerify(() => screen.sheet.opened && screen.model.editor !== null && !screen.model.editor.isLoading)
                screen.model.editor.save()
                tryVerify(() => screen.model.editor === null, 0, what + ": the retried save closes the sheet")
                tryVerify(() => !Checks.shown(find(find(screen, "channel-" + unsaved.id), "unsavedNote")), 0,
                          what + ": the note stays after the channel was stored")
                verify(ChannelFixtures.channelIds(services.mainModel).indexOf(unsaved.id) >= 0, what + ": the channel is stored")
            }
        }
    }

    function test_4_grantedPhotoAccessNamesTheFolder() {
        verify(ChannelFixtures.makePhotoLibrary(services.mainModel), "the photo library is made")
        for (const size of sizes) {
            resizeWindow(window, size)
            const screen = libraryScreen()
            const status = find(screen, "photosStatus")
            const note = find(screen, "photosFolderNote")
            tryCompare(status, "text", "Access granted")
            tryVerify(() => Checks.shown(note), 0, "the granted access names no folder at " + sizeName())
            compare(note.text, "Photo folder: " + screen.viewModel.photosFolder)
            verify(screen.viewModel.photosFolder.length > 1)
            // The page's height settles only once its cards are laid out at this size: scroll again
            // until the note is in view.
            tryVerify(() => {
                scrollIntoView(note)
                const shown = Checks.visibleRect(note, window)
                return shown && shown.height >= note.height - 1
            }, 0, "the folder's note is out of view at " + sizeName())
            snapshot("photo-access-folder")
        }
    }
}
