import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle
import MarquelleTest
import "ScreenChecks.js" as Checks

// Every screen and sheet of the main window fits the window at its smallest size (600 by 400)
// and at a large one (1280 by 800): no text runs past the window's edge or is squeezed narrower
// than it is drawn, every sheet lies inside the window with its closing buttons in view, and the
// screens share one heading. A screenshot of each goes to the screenshot folder, named by size.
ScreenTestCase {
    id: test
    name: "WindowSizes"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
    }

    property string mediaFolder: ""
    readonly property var sizes: [{ width: 600, height: 400 }, { width: 1280, height: 800 }]
    readonly property var tabs: [
        { id: "locations", title: "Locations" }, { id: "library", title: "Library" },
        { id: "channels", title: "Channels" }, { id: "providers", title: "Metadata Providers" },
        { id: "devices", title: "Devices" }, { id: "settings", title: "Settings" },
        { id: "status", title: "Status" }, { id: "about", title: "About" }]

    function findChild(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findChild(children[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item) {
            const inContent = findChild(item.contentItem, name)
            if (inContent)
                return inContent
        }
        return null
    }

    function snapshot(name) {
        // A frame is asked for, so the wait below ends with it even when nothing has changed.
        window.update()
        waitForRendering(window.contentItem)
        grabImage(Overlay.overlay ? window.contentItem.parent : window.contentItem)
            .save(services.screenshotPath(name + "-" + sizeName()))
    }

    // Whether `item` and all its ancestors are shown.
    function shown(item) {
        for (let at = item; at; at = at.parent) {
            if (at.visible === false || at.opacity === 0)
                return false
        }
        return true
    }

    // The texts under `root` that run past the window's left or right edge, or that a layout made
    // narrower than their text without eliding or wrapping it.
    function textProblems(root, into, seen) {
        seen = seen || []
        if (!root || seen.indexOf(root) >= 0 || root.visible === false)
            return into
        seen.push(root)
        if (typeof root.text === "string" && root.text.length > 0 && root.font !== undefined
                && root.contentWidth !== undefined && shown(root) && root.width > 0) {
            const where = root.mapToItem(null, 0, 0)
            const drawn = Math.min(root.width, root.contentWidth)
            const label = "\"" + root.text.substring(0, 60) + "\""
            if (where.x < -1 || where.x + drawn > window.width + 1)
                into.push(label + " runs past the window: x " + Math.round(where.x) + ", width " + Math.round(drawn))
            // Text items (they have `elide`) that neither wrap nor elide must get their width.
            if (root.elide !== undefined && root.elide === Text.ElideNone && root.wrapMode === Text.NoWrap
                    && root.contentWidth > root.width + 1)
                into.push(label + " is squeezed: " + Math.round(root.width) + " of " + Math.round(root.contentWidth))
        }
        const children = root.children || []
        for (let i = 0; i < children.length; ++i)
            textProblems(children[i], into, seen)
        if (root.contentItem && root.contentItem !== root)
            textProblems(root.contentItem, into, seen)
        return into
    }

    function verifyTextsFit(root, what) {
        const problems = textProblems(root, [])
        verify(problems.length === 0, what + " at " + sizeName() + ": " + problems.join("; "))
        verifyContrast(root, what)
    }

    // Every text shown under `root` can be read against what the window draws behind it.
    function verifyContrast(root, what) {
        const picture = ScreenImages.grab(window)
        const problems = Checks.contrastProblems(ScreenImages, window, picture, root, [])
        verify(problems.length === 0, what + " at " + sizeName() + ", too faint: " + problems.join("; "))
    }

    // A sheet lies inside the window and the named buttons are in view inside it.
    function verifySheetFits(popup, buttons, what) {
        verify(popup.opened, what + " is open")
        // The popup's own item: its background, header, content and footer all lie in it.
        const box = popup.contentItem.parent
        const topLeft = box.mapToItem(null, 0, 0)
        verify(topLeft.x >= -1 && topLeft.y >= -1 && topLeft.x + box.width <= window.width + 1
               && topLeft.y + box.height <= window.height + 1,
               what + " at " + sizeName() + " lies at " + Math.round(topLeft.x) + "," + Math.round(topLeft.y)
               + " sized " + Math.round(box.width) + "x" + Math.round(box.height))
        for (const name of buttons) {
            const button = findChild(popup.contentItem, name) || findChild(popup.header, name) || findChild(popup.footer, name)
            verify(button, what + ": " + name)
            verify(shown(button), what + ": " + name + " is shown")
            const at = button.mapToItem(null, 0, 0)
            verify(at.x >= topLeft.x - 1 && at.y >= topLeft.y - 1 && at.x + button.width <= topLeft.x + box.width + 1
                   && at.y + button.height <= topLeft.y + box.height + 1,
                   what + " at " + sizeName() + ": " + name + " lies outside the sheet, at "
                   + Math.round(at.x) + "," + Math.round(at.y) + " sized " + Math.round(button.width) + "x"
                   + Math.round(button.height) + "; the sheet is at " + Math.round(topLeft.x) + "," + Math.round(topLeft.y)
                   + " sized " + Math.round(box.width) + "x" + Math.round(box.height))
        }
        verifyTextsFit(popup.contentItem, what)
        const edges = edgeProblems(box, popup.contentItem, [])
        verify(edges.length === 0, what + " at " + sizeName() + ": " + edges.join("; "))
    }

    // The texts under `root` drawn closer than 12 pixels to a side of the sheet `box`.
    function edgeProblems(box, root, into, seen) {
        seen = seen || []
        if (!root || seen.indexOf(root) >= 0 || root.visible === false)
            return into
        seen.push(root)
        if (typeof root.text === "string" && root.text.length > 0 && root.font !== undefined
                && root.contentWidth !== undefined && shown(root) && root.width > 0) {
            const left = root.mapToItem(box, 0, 0).x + (root.leftPadding || 0)
            const room = root.width - (root.leftPadding || 0) - (root.rightPadding || 0)
            const drawn = Math.min(root.contentWidth, root.elide !== undefined && root.elide !== Text.ElideNone ? room : root.contentWidth)
            const start = root.horizontalAlignment === Text.AlignRight ? left + room - drawn
                        : root.horizontalAlignment === Text.AlignHCenter ? left + (room - drawn) / 2 : left
            if (start < 12 - 0.5 || start + drawn > box.width - 12 + 0.5)
                into.push("\"" + root.text.substring(0, 60) + "\" is drawn from " + Math.round(start) + " to "
                          + Math.round(start + drawn) + " in a sheet " + Math.round(box.width) + " wide")
        }
        const children = root.children || []
        for (let i = 0; i < children.length; ++i)
            edgeProblems(box, children[i], into, seen)
        if (root.contentItem && root.contentItem !== root)
            edgeProblems(box, root.contentItem, into, seen)
        return into
    }

    // `item` can be brought wholly into view by scrolling what holds it.
    function verifyReachable(item, what) {
        for (let at = item.parent; at; at = at.parent) {
            if (at.contentY === undefined || at.contentHeight === undefined || at.contentItem === undefined)
                continue
            const top = item.mapToItem(at.contentItem, 0, 0).y
            at.contentY = Math.max(at.originY, Math.min(top + item.height - at.height, at.originY + at.contentHeight - at.height))
        }
        const area = Checks.visibleRect(item, window)
        verify(area && area.height >= item.height - 0.5 && area.width >= Math.min(item.width, item.contentWidth || item.width) - 0.5,
               what + " at " + sizeName() + " is cut off: " + (area ? Math.round(area.height) + " of "
                                                                + Math.round(item.height) + " high in view" : "out of view"))
    }

    function resize(size) {
        resizeWindow(window, size)
    }

    function initTestCase() {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        services.setDefault("hasShownTutorial", true)
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.visible)
        // An X server without a window manager gives the keyboard only to a window that asks.
        window.requestActivate()
        tryVerify(() => window.active)
        // Content that makes the screens long: a location deep in the folder tree, a provider, an
        // excluded folder with a long path, devices, a channel, a film that fails validation.
        mediaFolder = services.makeFolder("A Rather Long Folder Name For Films/Another Level With A Long Name/Films & TV")
        services.addPlayableFilm(mediaFolder, "Broken Film (2011).mp4")
        services.configureProvider(true)
        const locations = select("locations")
        locations.folderChosen("file://" + mediaFolder)
        tryVerify(() => locations.viewModel.locations.length === 1)
        admin.addDevice("Kitchen-ID-1234567890", "Kitchen iPad with a rather long device name", "Kitchen-ID-1234567890", 3600)
        admin.addDevice("TV-ID", "Living Room TV", "TV-ID", 60)
        ChannelFixtures.addChannel(services.mainModel, { name: "Late Night Films", channelType: "video" })
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    // A wait for a frame (waitForRendering) watches the window's frame signal from the test's
    // thread and stops watching once one came. A window that renders on a thread of its own tells
    // of its frames from there, and the next frame's call can reach the watcher as it goes: the
    // test process crashes with a corrupted heap now and then. The screens render on the GUI thread.
    function test_0_framesAreToldOnTheGuiThread() {
        compare(services.frameSignalThread(window.contentItem, 5000), "gui")
    }

    function test_1_everyScreenFitsAndSharesOneHeading() {
        for (const size of sizes) {
            resize(size)
            let firstTitle = null
            for (const tab of tabs) {
                const screen = select(tab.id)
                const title = findChild(screen, "screenTitle")
                verify(title, tab.id + " has a heading")
                compare(title.text, tab.title)
                // The same font, size, weight and place on every screen.
                const at = title.mapToItem(findChild(window.contentItem, "detail"), 0, 0)
                const look = { family: title.font.family, size: title.font.pixelSize, weight: title.font.weight,
                               x: Math.round(at.x), y: Math.round(at.y) }
                if (!firstTitle)
                    firstTitle = look
                compare(JSON.stringify(look), JSON.stringify(firstTitle), tab.id)
                verifyTextsFit(window.contentItem, tab.id)
                if (tab.id === "status")
                    verifyFingerprintWrapsBetweenBytes(screen)
                snapshot("size-" + tab.id)
            }
        }
    }

    // The certificate's fingerprint, laid out at the width the screen gives it, starts every line
    // with a whole byte: a client's user compares it pair by pair.
    function verifyFingerprintWrapsBetweenBytes(screen) {
        tryVerify(() => screen.viewModel.certificateFingerprint.length > 0, 30000)
        const shown = findChild(screen, "fingerprintText")
        const layout = createTemporaryQmlObject("import QtQuick; TextEdit {}", test)
        layout.font = shown.font
        layout.wrapMode = shown.wrapMode
        layout.width = shown.width
        layout.text = shown.text
        const text = layout.text
        let lines = 1
        for (let i = 1; i < text.length; ++i) {
            if (layout.positionToRectangle(i).y <= layout.positionToRectangle(i - 1).y)
                continue
            ++lines
            const before = text.substring(0, i).replace(/\u200b/g, "")
            verify(before.endsWith(":"), "the fingerprint wraps inside a byte at " + sizeName() + ", after \""
                   + before.slice(-5) + "\"")
        }
        verify(lines > 1 || sizeName() !== "600x400", "the fingerprint fits one line at 600x400: nothing was checked")
    }

    function test_2_libraryPageAndValidationSheet() {
        const screen = select("library")
        const library = screen.viewModel
        tryVerify(() => findChild(screen, "libraryPage").visible)
        // A film to check, broken after the scan, and an excluded folder with a long path.
        const scanned = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"scanFinished\" }", test)
        scanned.target = library
        library.startScan()
        tryCompare(scanned, "count", 1, 30000)
        tryVerify(() => !library.busy, 30000)
        services.corruptFile(mediaFolder + "/Broken Film (2011).mp4")
        screen.exclusionChosen("file://" + services.makeFolder(
            "A Rather Long Folder Name For Films/Another Level With A Long Name/Excluded Extras And Bonus Material"))
        tryVerify(() => library.excludedDirectories.length === 1)
        library.startValidation()
        tryVerify(() => library.validationFailures.length === 1, 60000)
        tryVerify(() => !library.hasValidationProgress, 60000)
        // Asking for a photo folder that is not there: the refusal names the folder's long path.
        library.photosEnabled = true
        tryCompare(library, "photosAccess", 2, 10000)
        for (const size of sizes) {
            resize(size)
            verifyTextsFit(window.contentItem, "library page")
            snapshot("size-library-page")
            const page = findChild(screen, "libraryPage")
            page.contentItem.contentY = page.contentHeight - page.height
            snapshot("size-library-page-end")
            page.contentItem.contentY = 0

            screen.showingValidationResults = true
            const sheet = screen.validationResultsSheet
            tryVerify(() => sheet.opened)
            snapshot("size-validation-results")
            verifySheetFits(sheet, ["closeValidationResultsButton", "failurePath", "failureError"], "validation results")
            mouseClick(findChild(sheet.header, "closeValidationResultsButton"))
            tryVerify(() => !sheet.visible)
            verify(!screen.showingValidationResults)
        }
    }

    function test_3_locationsSymbolPicker() {
        for (const size of sizes) {
            resize(size)
            const screen = select("locations")
            const row = findChild(screen, "locationRow-Films & TV")
            verify(row)
            mouseClick(findChild(row, "iconButton"))
            const picker = row.pickerPopup
            tryVerify(() => picker.opened)
            snapshot("size-symbol-picker")
            verifySheetFits(picker, [], "symbol picker")
            picker.close()
            tryVerify(() => !picker.visible)
        }
    }

    function test_4_channelSheets() {
        for (const size of sizes) {
            resize(size)
            const screen = select("channels")
            findChild(screen, "addChannelButton").clicked()
            tryVerify(() => screen.typePrompt.opened)
            snapshot("size-channel-type")
            verifySheetFits(screen.typePrompt, ["videoChannelChoice", "typePromptCancel"], "channel type prompt")
            findChild(screen.typePrompt, "typePromptCancel").clicked()
            tryVerify(() => !screen.typePrompt.visible)
            for (const kind of ["video", "music", "photo"]) {
                screen.model.createChannel(kind)
                tryVerify(() => screen.sheet.opened)
                tryVerify(() => screen.sheet.contentItem.item !== null)
                waitForRendering(window.contentItem)
                snapshot("size-channel-editor-" + kind)
                verifySheetFits(screen.sheet, ["cancelButton", "saveButton", "editorTitle"], kind + " channel editor")
                keyClick(Qt.Key_Escape)
                tryVerify(() => screen.model.editor === null)
                tryVerify(() => !screen.sheet.visible)
            }
        }
    }

    function test_5_providerSheet() {
        for (const size of sizes) {
            resize(size)
            const screen = select("providers")
            const model = screen.viewModel
            model.openCreate()
            const sheet = screen.addProviderSheet
            tryVerify(() => sheet.opened)
            waitForRendering(window.contentItem)
            // Every kind is in view without scrolling, LRCLib last.
            snapshot("size-add-provider-kinds")
            verifySheetFits(sheet, ["cancelButton", "kind-tmdb", "kind-lrclib"], "add-provider kinds")
            for (const kind of ["lrclib", "musicbrainz", "tmdb"]) {
                model.selectType(kind)
                waitForRendering(window.contentItem)
                snapshot("size-add-provider-" + kind)
                verifySheetFits(sheet, ["backButton", "websiteButton", "cancelFormButton", "saveButton"], "add-provider " + kind)
                model.back()
            }
            // A refused credential: the alert leaves the typed key in view.
            model.selectType("tmdb")
            model.apiKey = "0123456789abcdef0123456789abcdef"
            model.validateAndSave()
            const alert = Checks.findChild(screen, "validationAlert")
            tryVerify(() => alert.opened)
            snapshot("size-credential-alert")
            verifySheetFits(alert, [], "credential alert")
            const field = findChild(sheet.contentItem, "apiKeyField")
            const fieldAt = field.mapToItem(null, 0, 0)
            const box = alert.contentItem.parent
            const boxAt = box.mapToItem(null, 0, 0)
            verify(boxAt.y >= fieldAt.y + field.height || boxAt.y + box.height <= fieldAt.y
                   || boxAt.x >= fieldAt.x + field.width || boxAt.x + box.width <= fieldAt.x,
                   "the alert covers the key field at " + sizeName())
            alert.close()
            tryVerify(() => !model.showValidationAlert)
            model.cancelSheet()
            tryVerify(() => !sheet.visible)

            // The delete question, for the kind with the longest name (it is added without a check).
            model.openCreate()
            model.selectType("musicbrainz")
            model.validateAndSave()
            tryVerify(() => model.musicProviders.length === 1)
            model.requestDelete(model.musicProviders[0].id)
            const question = Checks.findChild(screen, "deleteAlert")
            tryVerify(() => question.opened)
            snapshot("size-delete-provider")
            verifySheetFits(question, ["confirmDeleteButton", "cancelDeleteButton"], "delete question")
            model.confirmDelete()
            tryVerify(() => !question.visible)
            compare(model.musicProviders.length, 0)
        }
    }

    function test_6_tutorialAndLogReport() {
        services.startLogService("MQ-7")
        for (const size of sizes) {
            resize(size)
            services.mainModel.showTutorial = true
            const loader = findChild(window.contentItem, "tutorialLoader")
            tryVerify(() => loader.item !== null && loader.item.opened)
            snapshot("size-tutorial")
            verifySheetFits(loader.item, ["tutorialDoneButton"], "tutorial")
            findChild(loader.item.contentItem, "tutorialDoneButton").clicked()
            tryVerify(() => !services.mainModel.showTutorial)

            // With a service to send to, and without one (the sheet then says so above the form).
            for (const service of ["http://127.0.0.1:9/", ""]) {
                services.setDefault("com.ostrel.Marquelle.logSubmissionBaseURL", service)
                const about = select("about")
                const name = "size-log-report" + (service.length > 0 ? "" : "-no-service")
                findChild(about, "submitLogsButton").clicked()
                tryVerify(() => about.logPanel.sheet.opened, 10000)
                snapshot(name)
                verifySheetFits(about.logPanel.sheet, ["sheetCancelButton", "sheetSubmitButton", "nameField"], name)
                verifyReachable(findChild(about.logPanel.sheet.contentItem, "descriptionCounter"), name + " counter")
                snapshot(name + "-end")
                findChild(about.logPanel.sheet.contentItem, "sheetCancelButton").clicked()
                tryVerify(() => !about.logPanel.sheet.visible)
            }
        }
    }

    function test_7_quitFromTheWindow() {
        const quits = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"quitRequested\" }", test)
        quits.target = services.mainModel
        mouseClick(findChild(window.contentItem, "quitButton"))
        compare(quits.count, 1)
        keyClick(Qt.Key_Q, Qt.ControlModifier)
        compare(quits.count, 2)
    }

    function test_8_noPasswordNoticeLeadsToThePasswordField() {
        services.setServerPassword("")
        const status = select("status")
        const notice = findChild(status, "passwordNotice")
        tryVerify(() => notice.visible, 10000)
        snapshot("size-status-no-password")
        verifyContrast(window.contentItem, "status without a password")
        mouseClick(notice)
        compare(services.mainModel.selectedTab, "settings")
        const settings = select("settings")
        tryVerify(() => findChild(settings, "passwordField").activeFocus)
        verify(findChild(settings, "passwordMissingText").visible)
        verifyContrast(window.contentItem, "settings without a password")
        services.setServerPassword("open sesame")
    }
}
