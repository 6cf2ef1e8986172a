import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// The Library screen against the running server: the notices while no location or no provider is
// configured, a scan with its progress and counts, refusals in the "Error" alert, cancelling,
// excluded folders and the photo library switch.
Item {
    id: root
    width: 760
    height: 900

    Component {
        id: libraryView
        LibraryView { anchors.fill: parent; mainModel: services.mainModel; folderChooser: chooser }
    }
    Component {
        id: locationsModel
        LocationsViewModel { mainModel: services.mainModel }
    }
    // The window's folder chooser.
    FolderChooser { id: chooser }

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

    ScreenTestCase {
        name: "Library"
        when: windowShown

        property var locations: null
        property string mediaFolder: ""

        function snapshot(item, name) {
            waitForRendering(item)
            grabImage(item).save(services.screenshotPath(name))
        }

        function text(view, name) { return findChild(view, name).text }

        // Answers the delete button's question with Delete.
        function confirmDelete(view) {
            const question = view.deleteEntriesQuestion
            tryVerify(() => question.opened)
            mouseClick(findChild(question.footer, "confirmDeleteEntriesButton"))
            tryVerify(() => !question.visible)
        }

        function initTestCase() {
            tryVerify(() => services.mainModel.startupFinished, 30000)
            locations = locationsModel.createObject(root)
            for (const location of locations.locations.slice())
                locations.removeLocation(location.path)
            tryCompare(locations.locations, "length", 0)
            services.configureProvider(false)
            mediaFolder = services.makeFolder("LibraryMedia")
            services.addFilm(mediaFolder, "Alpha Film (2001).mp4")
            services.addFilm(mediaFolder, "Beta Film (2002).mp4")
        }

        function cleanupTestCase() {
            for (const location of locations.locations.slice())
                locations.removeLocation(location.path)
            services.configureProvider(false)
            locations.destroy()
        }

        function test_1_noticesUntilTheLibraryCanBeScanned() {
            const view = createTemporaryObject(libraryView, root)
            verify(findChild(view, "prerequisiteNotice").visible)
            verify(!findChild(view, "libraryPage").visible)
            compare(text(view, "noticeTitle"), "No Media Locations Configured")
            verify(!findChild(view, "openProvidersButton").visible)
            snapshot(view, "library-no-locations")

            // Without a provider the locations notice gives way to the providers notice, and the
            // page comes as soon as a provider is configured.
            services.configureProvider(true)
            compare(text(view, "noticeTitle"), "No Media Locations Configured")
            services.configureProvider(false)
            locations.addLocation("file://" + mediaFolder)
            tryCompare(findChild(view, "noticeTitle"), "text", "No Metadata Providers Configured")
            // The notice leads to the Providers screen.
            const openProviders = findChild(view, "openProvidersButton")
            verify(openProviders.visible)
            snapshot(view, "library-no-providers")
            const tabBefore = services.mainModel.selectedTab
            mouseClick(openProviders)
            compare(services.mainModel.selectedTab, "providers")
            services.mainModel.selectedTab = tabBefore
            // Music services are never asked (music is described by the files' own tags): alone,
            // they do not make the library scannable. With one that is asked beside them, it is.
            services.setProviders([{ type: "musicbrainz", apiKey: "" }, { type: "lastfm", apiKey: "0123456789abcdef" }])
            wait(500)
            verify(findChild(view, "prerequisiteNotice").visible, "a music service alone unlocked scanning")
            compare(text(view, "noticeTitle"), "No Metadata Providers Configured")
            services.setProviders([{ type: "musicbrainz", apiKey: "" }, { type: "omdb", apiKey: "0123456789" }])
            tryVerify(() => findChild(view, "libraryPage").visible)
            services.configureProvider(false)
            tryVerify(() => findChild(view, "prerequisiteNotice").visible)
            services.configureProvider(true)
            tryVerify(() => findChild(view, "libraryPage").visible)
            verify(!findChild(view, "prerequisiteNotice").visible)
        }

        function test_2_scanShowsProgressAndCounts() {
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            // The counts of an empty library, each "0".
            tryVerify(() => findChild(view, "overviewSection").visible)
            compare(findChild(findChild(view, "tile-Movies"), "count").text, "0")
            compare(text(view, "scanTitle"), "Ready to Scan")
            verify(findChild(view, "scanNowButton").enabled)
            verify(!findChild(view, "cancelScanButton").visible)
            snapshot(view, "library-ready")

            // Every state the scan passes through, as the section shows it.
            const seen = []
            const record = () => {
                const entry = text(view, "scanTitle") + " | " + text(view, "scanDetail")
                    + (findChild(view, "scanCount").visible ? " | " + text(view, "scanCount") : "")
                    + (findChild(view, "cancelScanButton").visible ? " | cancel" : "")
                    + (findChild(view, "scanSpinner").visible ? " | spinning" : "")
                    + (findChild(view, "scanCheckmark").visible ? " | done" : "")
                if (seen[seen.length - 1] !== entry)
                    seen.push(entry)
            }
            library.scanChanged.connect(record)
            const finished = createTemporaryObject(spyComponent, root, { target: library, signalName: "scanFinished" })
            // The end state shows the final counts at once, not after the completion pause.
            let countsWhileComplete = false
            const onStats = () => {
                if (library.stats && library.stats.movieCount === 2 && library.scanComplete)
                    countsWhileComplete = true
            }
            library.statsChanged.connect(onStats)
            mouseClick(findChild(view, "scanNowButton"))
            tryVerify(() => library.scanComplete, 30000)

            // While the scan shows progress, a second start is refused in the "Error" alert.
            library.startScan()
            const alert = findChild(view, "errorAlert")
            tryVerify(() => alert.opened)
            compare(text(alert, "errorText"), "A library scan is already in progress")
            snapshot(view, "library-error")
            alert.accept()
            tryVerify(() => !alert.opened)

            tryVerify(() => countsWhileComplete, 5000)
            library.statsChanged.disconnect(onStats)
            if (library.scanComplete)
                snapshot(view, "library-scan-complete")

            tryCompare(finished, "count", 1, 10000)
            library.scanChanged.disconnect(record)
            compare(text(view, "scanTitle"), "Ready to Scan")
            compare(findChild(findChild(view, "tile-Movies"), "count").text, "2")
            verify(seen.indexOf("Discovering Media Files... | " + mediaFolder + " | cancel | spinning") >= 0, seen.join("\n"))
            verify(seen.indexOf("Scanning Library... | " + mediaFolder + "/Alpha Film (2001).mp4 | 1 of 2 files | cancel | spinning") >= 0,
                   seen.join("\n"))
            // The end state: no spinner and no cancel button, a check mark.
            verify(seen.indexOf("Scan Complete | Processed all files | 2 of 2 files | done") >= 0, seen.join("\n"))
            compare(seen[seen.length - 1], "Ready to Scan | Scan your library to index movies, shows and music | done")
            snapshot(view, "library-scanned")
        }

        function test_3_cancelReturnsAtOnceAndStillReloads() {
            // Enough files that a scan which missed its cancel would index more than it should.
            for (let i = 1; i <= 400; ++i)
                services.addFilm(mediaFolder, "Gamma Film " + i + " (1990).mp4")
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            const finished = createTemporaryObject(spyComponent, root, { target: library, signalName: "scanFinished" })
            // The scan waits at its first write until the cancel has been pressed.
            services.holdLibraryWrites(true)
            mouseClick(findChild(view, "scanNowButton"))
            const cancel = findChild(view, "cancelScanButton")
            // Between the walk and the first file the scan shows no progress for a moment (it
            // loads the paths already indexed); the first file is where it waits.
            tryVerify(() => cancel.visible && text(view, "scanTitle") === "Scanning Library...", 10000)
            verify(!findChild(view, "scanNowButton").visible)
            snapshot(view, "library-scanning")
            mouseClick(cancel)
            tryCompare(findChild(view, "scanTitle"), "text", "Ready to Scan", 1000)
            verify(!library.scanComplete)
            verify(!library.busy)
            verify(findChild(view, "scanNowButton").enabled)
            services.holdLibraryWrites(false)
            tryCompare(finished, "count", 1, 10000)
            // The counts were reloaded after the cancelled scan: what it indexed before it stopped.
            const movies = Number(findChild(findChild(view, "tile-Movies"), "count").text)
            verify(movies >= 2 && movies < 402, String(movies))
        }

        function test_3b_cleanUpAMissingFile() {
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            tryVerify(() => findChild(view, "overviewSection").visible)
            const moviesBefore = Number(findChild(findChild(view, "tile-Movies"), "count").text)
            compare(text(view, "cleanupIdleTitle"), "No Cleanup Needed")
            services.removeFile(mediaFolder + "/Alpha Film (2001).mp4")

            mouseClick(findChild(view, "cleanNowButton"))
            // A second start while the first runs is refused in the "Error" alert.
            library.startCleanupScan()
            const alert = findChild(view, "errorAlert")
            tryVerify(() => alert.opened)
            compare(text(alert, "errorText"), "A cleanup scan is already in progress")
            alert.accept()
            tryVerify(() => library.hasCleanupProgress, 10000)
            verify(library.busy)
            snapshot(view, "library-cleanup-progress")
            tryCompare(findChild(view, "cleanupResultsTitle"), "visible", true, 15000)
            compare(text(view, "cleanupResultsTitle"), "Entries to Remove from the Library")
            compare(text(view, "cleanupResultsSummary"), "Found 1 file no longer on disk, affecting 1 film")
            compare(text(view, "cleanupGroupTitle"), "Files no longer on disk")
            verify(!findChild(view, "cleanNowButton").visible)
            snapshot(view, "library-cleanup-results")

            // The delete button asks first; then it waits for the running deletion: a second press
            // does nothing.
            const remove = findChild(view, "deleteRecordsButton")
            mouseClick(remove)
            confirmDelete(view)
            verify(library.deletingRecords)
            verify(!remove.enabled)
            library.deleteCleanupRecords()
            const done = findChild(view, "cleanupAlert")
            tryVerify(() => done.opened, 10000)
            compare(text(done, "cleanupText"), "Removed from the library: 1 file and 1 film. Nothing was deleted from the disk.")
            compare(Number(findChild(findChild(view, "tile-Movies"), "count").text), moviesBefore - 1)
            snapshot(view, "library-cleanup-complete")
            done.accept()
            tryVerify(() => !done.opened)
            verify(!alert.opened)
            tryCompare(findChild(view, "cleanupIdleTitle"), "visible", true)

            // A scan that finds nothing offers "Done", which returns to the idle state.
            mouseClick(findChild(view, "cleanNowButton"))
            tryCompare(findChild(view, "cleanupResultsTitle"), "visible", true, 15000)
            compare(text(view, "cleanupResultsTitle"), "Nothing to Clean Up")
            compare(text(view, "cleanupResultsSummary"), "Every file the library lists is in place")
            compare(String(findChild(view, "cleanupDoneButton").icon.source), "image://symbol/checkmark")
            mouseClick(findChild(view, "cleanupDoneButton"))
            tryCompare(findChild(view, "cleanupIdleTitle"), "visible", true)
            verify(findChild(view, "cleanNowButton").enabled)
            compare(String(findChild(view, "cleanNowButton").icon.source), "image://symbol/trash.circle")
        }

        function test_3c_aFullDiskStopsTheScanWithItsReason() {
            services.addFilm(mediaFolder, "Delta Film (2004).mp4")
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            tryVerify(() => findChild(view, "libraryPage").visible)
            tryVerify(() => !library.busy, 10000)
            const alert = findChild(view, "errorAlert")
            services.fillDisk(true)
            mouseClick(findChild(view, "scanNowButton"))
            tryVerify(() => alert.opened, 30000)
            services.fillDisk(false)
            const message = text(alert, "errorText")
            verify(message.startsWith("The library scan stopped because the library could not be saved: "), message)
            verify(message.indexOf("/") < 0, message)
            tryCompare(findChild(view, "scanTitle"), "text", "Ready to Scan", 10000)
            snapshot(view, "library-scan-disk-full")
            alert.accept()
            tryVerify(() => !alert.opened)
        }

        function test_4_excludedFolders() {
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            tryVerify(() => findChild(view, "libraryPage").visible)
            verify(findChild(view, "noExclusions").visible)
            // The excluded folders and the photo library are the page's last sections: scrolled
            // into view for the pointer to reach them.
            const page = findChild(view, "libraryPage")
            page.contentItem.contentY = Math.max(0, page.contentHeight - page.height)
            waitForRendering(view)
            // "Add Directory" opens the chooser; closing it without a folder changes nothing.
            mouseClick(findChild(view, "addExclusionButton"))
            tryVerify(() => view.folderChooser.visible, 5000)
            view.folderChooser.reject()
            tryVerify(() => !view.folderChooser.visible)
            compare(library.excludedDirectories.length, 0)
            verify(!findChild(view, "errorAlert").opened)
            const excluded = services.makeFolder("LibraryMedia/Extras")
            view.exclusionChosen("file://" + excluded)
            tryCompare(library.excludedDirectories, "length", 1)
            compare(library.excludedDirectories[0], excluded)
            verify(!findChild(view, "noExclusions").visible)

            // The same folder again, also written another way, is refused in the alert; a folder
            // inside it is a new entry.
            const alert = findChild(view, "errorAlert")
            for (const again of [excluded, excluded + "/", mediaFolder + "/./Extras"]) {
                view.exclusionChosen("file://" + again)
                tryVerify(() => alert.opened)
                compare(text(alert, "errorText"), "This directory is already excluded from scanning")
                alert.accept()
                tryVerify(() => !alert.opened)
                compare(library.excludedDirectories.length, 1, again)
            }
            view.exclusionChosen("file://" + services.makeFolder("LibraryMedia/Extras/Inner"))
            tryCompare(library.excludedDirectories, "length", 2)

            // The remove button shows only on the row under the pointer and acts at once.
            const row = findChild(view, "exclusion-0")
            const remove = findChild(row, "removeExclusionButton")
            verify(!remove.visible)
            mouseMove(row, 10, 10)
            tryVerify(() => remove.visible)
            snapshot(view, "library-exclusions")
            mouseClick(remove)
            tryCompare(library.excludedDirectories, "length", 1)
            compare(library.excludedDirectories[0], excluded + "/Inner")
            // The row that moved under the pointer offers its remove button without a pointer move.
            tryVerify(() => findChild(findChild(view, "exclusion-0"), "removeExclusionButton").visible)
            compare(view.hoveredExclusionIndex, 0)
            mouseMove(view, 5, 5)
            tryCompare(view, "hoveredExclusionIndex", -1)
            verify(!findChild(findChild(view, "exclusion-0"), "removeExclusionButton").visible)
            library.removeExclusion(0)
            tryCompare(library.excludedDirectories, "length", 0)
        }

        function test_5_photoLibrarySwitch() {
            const view = createTemporaryObject(libraryView, root)
            const photosSwitch = findChild(view, "photosSwitch")
            verify(!photosSwitch.checked)
            compare(text(view, "photosStatus"), "Click toggle to request access")

            // No readable photo folder: the switch turns itself off and says why.
            mouseClick(photosSwitch)
            tryVerify(() => !photosSwitch.checked)
            compare(text(view, "photosStatus"), "Access denied. Make sure the photo folder "
                    + view.viewModel.photosFolder + " exists and can be read.")
            snapshot(view, "library-photos-denied")

            // The folder made while the screen is shown: access follows by itself, the switch
            // stays as the user left it.
            compare(view.viewModel.photosFolder, services.makeFolder("Pictures"))
            tryCompare(findChild(view, "photosStatus"), "text", "Access granted", 10000)
            verify(!photosSwitch.checked)
            snapshot(view, "library-photos-folder-appeared")
            mouseClick(photosSwitch)
            tryVerify(() => photosSwitch.checked)
            wait(50)
            verify(photosSwitch.checked)
            compare(text(view, "photosStatus"), "Access granted")
            snapshot(view, "library-photos-granted")

            // Turning it off asks nothing and leaves the status as it was; the choice is kept.
            mouseClick(photosSwitch)
            tryVerify(() => !photosSwitch.checked)
            compare(text(view, "photosStatus"), "Access granted")
            const again = createTemporaryObject(libraryView, root)
            verify(!findChild(again, "photosSwitch").checked)
        }

        function test_6_validationKeepsTheStartButtonsDisabled() {
            const view = createTemporaryObject(libraryView, root)
            verify(findChild(view, "scanNowButton").enabled)
            services.startValidation()
            tryVerify(() => !findChild(view, "scanNowButton").enabled, 10000)
            verify(!findChild(view, "cleanNowButton").enabled)
            services.cancelValidation()
            tryVerify(() => findChild(view, "scanNowButton").enabled, 10000)
            verify(findChild(view, "cleanNowButton").enabled)
        }

        function test_7_validateAGoodAndABrokenFilm() {
            // A library of its own: one film that plays and one whose bytes are garbage.
            for (const location of locations.locations.slice())
                locations.removeLocation(location.path)
            const folder = services.makeFolder("ValidationMedia")
            services.addPlayableFilm(folder, "Good Film (2010).mp4")
            services.addFilm(folder, "Broken Film (2011).mp4")
            locations.addLocation("file://" + folder)
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            tryVerify(() => findChild(view, "libraryPage").visible)
            tryVerify(() => !library.busy, 10000)

            // The records of the earlier library go first, then the new one is scanned.
            library.startCleanupScan()
            tryVerify(() => library.cleanupResults !== undefined && library.cleanupResults !== null, 30000)
            if (library.cleanupResults.total > 0) {
                const cleaned = createTemporaryObject(spyComponent, root, { target: library, signalName: "cleanupCompleted" })
                library.deleteCleanupRecords()
                tryCompare(cleaned, "count", 1, 30000)
                findChild(view, "cleanupAlert").accept()
            } else {
                library.dismissCleanupResults()
            }
            tryVerify(() => !library.busy && !library.hasCleanupProgress, 10000)
            // Nothing of the removed location is left.
            compare(JSON.stringify(services.storedFilePaths().filter(path => path.startsWith("/LibraryMedia/"))), "[]")
            const scanned = createTemporaryObject(spyComponent, root, { target: library, signalName: "scanFinished" })
            library.startScan()
            verify(!findChild(view, "errorAlert").opened, text(view, "errorText"))
            tryCompare(scanned, "count", 1, 30000)
            tryVerify(() => !library.busy, 10000)
            services.corruptFile(folder + "/Broken Film (2011).mp4")
            if (library.hasValidationResults)
                library.clearValidationHistory()

            // Ready.
            tryCompare(findChild(view, "validationReadyTitle"), "visible", true)
            const validate = findChild(view, "validateNowButton")
            verify(validate.enabled)
            snapshot(view, "library-validation-ready")

            // Running: the phase texts, then each film by path, with the counts so far.
            const seen = []
            const record = () => {
                if (!library.hasValidationProgress)
                    return
                const entry = text(view, "validationPath") + " | " + text(view, "validationCount")
                    + " | " + text(view, "validationProgressSummary")
                if (seen[seen.length - 1] !== entry)
                    seen.push(entry)
            }
            library.validationChanged.connect(record)
            mouseClick(validate)
            tryVerify(() => findChild(view, "validationRunningTitle").visible, 10000)
            compare(text(view, "validationRunningTitle"), "Validating Library...")
            verify(findChild(view, "stopValidationButton").visible)
            verify(findChild(view, "viewCurrentFailuresButton").visible)
            verify(!findChild(view, "validateNowButton").visible)
            // The scan and clean-up wait for the run.
            verify(!findChild(view, "scanNowButton").enabled)
            verify(!findChild(view, "cleanNowButton").enabled)
            snapshot(view, "library-validation-running")

            // A second start while the run works is refused in the "Error" alert.
            library.startValidation()
            const alert = findChild(view, "errorAlert")
            tryVerify(() => alert.opened)
            compare(text(alert, "errorText"), "A library validation is already in progress")
            alert.accept()
            tryVerify(() => !alert.opened)

            // The failures so far, read live while the run goes on. Paths are the library's own
            // (the location's name, then the path inside it).
            const brokenPath = "/ValidationMedia/Broken Film (2011).mp4"
            const failed = (path) => library.validationFailures.some(failure => failure.path === path)
            mouseClick(findChild(view, "viewCurrentFailuresButton"))
            const sheet = view.validationResultsSheet
            tryVerify(() => sheet.opened)
            tryVerify(() => failed(brokenPath), 90000, JSON.stringify(library.validationFailures))
            snapshot(view, "library-validation-current-failures")
            sheet.close()
            tryVerify(() => !sheet.opened)

            // Results: the good film passed, the broken one failed.
            tryCompare(findChild(view, "validationResultsTitle"), "visible", true, 90000)
            library.validationChanged.disconnect(record)
            // Only this run's two films have results: the run the earlier test cancelled while it
            // checked a film of the removed location recorded nothing, not even after the clean-up.
            compare(JSON.stringify(library.validationFailures.map(failure => failure.path)),
                    JSON.stringify([brokenPath]))
            const successes = library.validationSuccessCount
            const failures = library.validationFailureCount
            compare(successes, 1)
            compare(failures, 1)
            compare(failures, library.validationFailures.length)
            compare(text(view, "validationResultsTitle"), "Validation completed with failures")
            compare(text(view, "validationResultsSummary"), successes + " succeeded \u2022 " + failures + " failed")
            verify(findChild(view, "viewResultsButton").visible)
            verify(findChild(view, "resumeValidationButton").enabled)
            verify(findChild(view, "scanNowButton").enabled)
            verify(seen.indexOf("Preparing validation... | 0 of 0 files validated | 0 succeeded \u2022 0 failed") >= 0, seen.join("\n"))
            verify(seen.some(entry => entry.indexOf("Good Film (2010).mp4 | ") >= 0), seen.join("\n"))
            verify(seen.some(entry => entry.indexOf("Broken Film (2011).mp4 | ") >= 0), seen.join("\n"))
            // The final progress stays a moment with the whole queue (the two films) counted.
            verify(seen.some(entry => entry.indexOf("| 2 of 2 files validated | " + successes
                                                     + " succeeded \u2022 " + failures + " failed") >= 0), seen.join("\n"))
            snapshot(view, "library-validation-results")

            // The sheet lists the failures, each error in red under its path.
            mouseClick(findChild(view, "viewResultsButton"))
            tryVerify(() => sheet.opened)
            verify(view.showingValidationResults)
            verify(!findChild(sheet, "noFailuresText").visible)
            const list = findChild(sheet, "failureList")
            verify(list.visible)
            tryCompare(list, "count", failures)
            const firstRow = list.itemAtIndex(0)
            compare(findChild(firstRow, "failurePath").text, library.validationFailures[0].path)
            compare(findChild(firstRow, "failureError").text, library.validationFailures[0].errorDescription)
            verify(library.validationFailures[0].errorDescription.length > 0)
            snapshot(view, "library-validation-sheet")
            mouseClick(findChild(sheet.header, "closeValidationResultsButton"))
            tryVerify(() => !sheet.opened)
            verify(!view.showingValidationResults)

            // Resuming finds nothing left: the counts stay, failures are not retried, and the
            // section says that every file already has its result.
            const nothingLeft = findChild(view, "validationNothingLeft")
            verify(!nothingLeft || !nothingLeft.visible, "said before resuming: " + (nothingLeft ? nothingLeft.text : ""))
            mouseClick(findChild(view, "resumeValidationButton"))
            tryCompare(findChild(view, "validationResultsTitle"), "visible", true, 30000)
            tryVerify(() => !library.hasValidationProgress, 30000)
            compare(text(view, "validationResultsSummary"), successes + " succeeded \u2022 " + failures + " failed")
            verify(findChild(view, "validationNothingLeft"), "resuming a finished run shows nothing")
            tryVerify(() => findChild(view, "validationNothingLeft").visible, 30000, "resuming a finished run shows nothing")
            compare(text(view, "validationNothingLeft"),
                    "No files left to validate: every video file of the library has a result. Files added later are validated when you resume.")
            snapshot(view, "library-validation-nothing-left")

            // Clearing asks first; "Cancel" keeps the results, "Clear" forgets them.
            mouseClick(findChild(view, "clearHistoryButton"))
            const confirm = findChild(view, "clearHistoryAlert")
            tryVerify(() => confirm.opened)
            snapshot(view, "library-validation-clear")
            mouseClick(findChild(confirm, "cancelClearHistoryButton"))
            tryVerify(() => !confirm.opened)
            verify(library.hasValidationResults)
            compare(text(view, "validationResultsSummary"), successes + " succeeded \u2022 " + failures + " failed")
            mouseClick(findChild(view, "clearHistoryButton"))
            tryVerify(() => confirm.opened)
            mouseClick(findChild(confirm, "confirmClearHistoryButton"))
            tryVerify(() => !confirm.opened)
            tryCompare(findChild(view, "validationReadyTitle"), "visible", true)
            verify(!library.hasValidationResults)
            compare(library.validationFailures.length, 0)
            verify(!findChild(view, "validationNothingLeft").visible, "a cleared history still says every file has a result")
            snapshot(view, "library-validation-cleared")
        }

        // The clean-up's findings by cause: the affected-media list (at most 4 films and 4 shows,
        // then "...and N more"), the deleted-locations and excluded-folders groups, and records of
        // images alone.
        function test_8_cleanupGroupsAndAffectedMedia() {
            for (const location of locations.locations.slice())
                locations.removeLocation(location.path)
            const gone = services.makeFolder("GoneMedia")
            for (let i = 1; i <= 6; ++i)
                services.addFilm(gone, "Gone Film " + i + " (200" + i + ").mp4")
            services.addFilm(gone, "Gone Show - S01E01.mp4")
            const kept = services.makeFolder("KeptMedia")
            services.addFilm(kept, "Kept Film (2010).mp4")
            const hidden = services.makeFolder("KeptMedia/Hidden")
            services.addFilm(hidden, "Hidden Film A (2011).mp4")
            services.addFilm(hidden, "Hidden Film B (2012).mp4")
            services.addFilm(hidden, "Hidden Show - S02E03.mp4")
            locations.addLocation("file://" + gone)
            locations.addLocation("file://" + kept)
            const view = createTemporaryObject(libraryView, root)
            const library = view.viewModel
            tryVerify(() => findChild(view, "libraryPage").visible)
            tryVerify(() => !library.busy, 10000)
            // The records of the earlier libraries go first.
            library.startCleanupScan()
            tryVerify(() => library.cleanupResults !== undefined && library.cleanupResults !== null, 30000)
            if (library.cleanupResults.total > 0) {
                const cleaned = createTemporaryObject(spyComponent, root, { target: library, signalName: "cleanupCompleted" })
                library.deleteCleanupRecords()
                tryCompare(cleaned, "count", 1, 30000)
                findChild(view, "cleanupAlert").accept()
            } else {
                library.dismissCleanupResults()
            }
            tryVerify(() => !library.busy && !library.hasCleanupProgress, 10000)
            compare(JSON.stringify(services.storedFilePaths()), "[]")
            const scanned = createTemporaryObject(spyComponent, root, { target: library, signalName: "scanFinished" })
            library.startScan()
            tryCompare(scanned, "count", 1, 60000)
            tryVerify(() => !library.busy, 10000)

            locations.removeLocation(gone)
            view.exclusionChosen("file://" + hidden)
            tryCompare(library.excludedDirectories, "length", 1)
            for (const image of ["/KeptMedia/cover.jpg", "/KeptMedia/poster.png", "/KeptMedia/Hidden/still.jpeg"])
                services.addFileRecord(image)
            library.startCleanupScan()
            tryCompare(findChild(view, "cleanupResultsTitle"), "visible", true, 30000)
            compare(text(view, "cleanupResultsTitle"), "Entries to Remove from the Library")
            // 7 from the removed location, 3 excluded, 3 images (counted, shown in no group).
            compare(text(view, "cleanupResultsSummary"), "Found 7 files from removed locations, 3 files in excluded folders and 3 image files, affecting 8 films and 2 TV shows")
            // Read once the card is laid out: the texts are taken in the order they stand.
            waitForRendering(view)
            const shown = visibleTexts(findChild(view, "cleanupSection"))
            const expected = [
                "Files of removed locations",
                "These files were in locations you removed, and no other location holds them",
                "7 files, affecting 6 films and 1 TV show",
                "Affected media:",
                "* Gone Film 1", "* Gone Film 2", "* Gone Film 3", "* Gone Film 4", "* Gone Show",
                "...and 2 more",
                "Files in excluded folders",
                "These files are in folders you excluded from the library",
                "3 files, affecting 2 films and 1 TV show",
                "Affected media:",
                "* Hidden Film A", "* Hidden Film B", "* Hidden",  // the folder names the show
                "Delete Entries"]
            const from = shown.indexOf(expected[0])
            compare(JSON.stringify(shown.slice(from, from + expected.length)), JSON.stringify(expected))
            verify(shown.indexOf("Files no longer on disk") < 0)
            snapshot(view, "library-cleanup-groups")

            const done = findChild(view, "cleanupAlert")
            mouseClick(findChild(view, "deleteRecordsButton"))
            confirmDelete(view)
            tryVerify(() => done.opened, 30000)
            compare(text(done, "cleanupText"), "Removed from the library: 13 files, 8 films and 2 TV shows. Nothing was deleted from the disk.")
            done.accept()
            tryVerify(() => !done.opened)
            compare(JSON.stringify(services.storedFilePaths()), JSON.stringify(["/KeptMedia/Kept Film (2010).mp4"]))

            // Records of images alone: counted, no group, and deleted with the button.
            for (const image of ["/KeptMedia/a.jpg", "/KeptMedia/b.gif", "/Elsewhere/c.heic"])
                services.addFileRecord(image)
            tryCompare(findChild(view, "cleanupIdleTitle"), "visible", true)
            library.startCleanupScan()
            tryCompare(findChild(view, "cleanupResultsTitle"), "visible", true, 30000)
            compare(text(view, "cleanupResultsSummary"), "Found 3 image files")
            const imagesOnly = visibleTexts(findChild(view, "cleanupSection"))
            for (const group of ["Files no longer on disk", "Files of removed locations", "Files in excluded folders", "Affected media:"])
                verify(imagesOnly.indexOf(group) < 0, group)
            verify(findChild(view, "deleteRecordsButton").visible)
            snapshot(view, "library-cleanup-images")
            mouseClick(findChild(view, "deleteRecordsButton"))
            confirmDelete(view)
            tryVerify(() => done.opened, 30000)
            compare(text(done, "cleanupText"), "Removed from the library: 3 files. Nothing was deleted from the disk.")
            done.accept()
            compare(JSON.stringify(services.storedFilePaths()), JSON.stringify(["/KeptMedia/Kept Film (2010).mp4"]))
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    // The texts of the visible labels below `item`, in the order the section lays them out.
    function visibleTexts(item) {
        let texts = []
        if (!item || item.visible === false)
            return texts
        if (item.text !== undefined && typeof item.text === "string" && item.text.length > 0 && item.objectName !== "cleanNowButton")
            texts.push(item.text)
        let children = Array.from(item.children || [])
        children.sort((a, b) => a.y - b.y)
        for (const child of children)
            texts = texts.concat(visibleTexts(child))
        return texts
    }
}
