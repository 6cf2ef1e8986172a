import QtQuick
import QtTest
import Marquelle

// The Providers screen and its add-provider sheet over a provider manager whose TMDB and OMDB are
// local HTTPS stand-ins: adding with the credential checked by the service, the result alerts,
// editing, deleting with confirmation, and the TMDB notice.
Item {
    id: root
    width: 700
    height: 560

    Component {
        id: providersView
        ProvidersView { anchors.fill: parent }
    }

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
        if (item.contentItem && item.contentItem !== item)
            return findChild(item.contentItem, name)
        return null
    }

    ScreenTestCase {
        id: test
        name: "ProvidersScreen"
        when: windowShown

        readonly property string goodToken: "eyJ" + "g".repeat(220)
        property var model: null
        property var view: null
        property var sheet: null

        function initTestCase() {
            tryVerify(() => services.mainModel.startupFinished, 30000)
            admin.startFakeMetadataServices(goodToken)
        }

        function init() {
            admin.clearProviders()
            model = admin.freshProvidersModel()
            view = createTemporaryObject(providersView, root, { viewModel: model })
            sheet = findChild(view, "addProviderSheet")
            waitForRendering(view)
        }

        function inSheet(name) { return findChild(sheet.contentItem, name) }
        function snapshot(name) {
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("providers-" + name))
        }
        function addWithKey(kind, key) {
            mouseClick(findChild(view, model.isEmpty ? "addProviderButton" : "toolbarAddButton"))
            tryVerify(() => sheet.opened)
            mouseClick(inSheet("kind-" + kind))
            inSheet("apiKeyField").forceActiveFocus()
            model.apiKey = key
            compare(inSheet("apiKeyField").text, key)
        }
        function alert() { return findChild(view, "validationAlert") }
        function dismissAlert() {
            alert().accept()
            tryVerify(() => !model.showValidationAlert)
        }

        function test_emptyState() {
            verify(findChild(view, "providersEmpty").visible)
            verify(!findChild(view, "providersList").visible)
            verify(!findChild(view, "tmdbNotice").visible)
            // The page keeps its title and its toolbar's Add with no provider at all.
            verify(findChild(view, "providersTitle").visible)
            compare(findChild(view, "providersTitle").text, "Metadata Providers")
            verify(findChild(view, "toolbarAddButton").visible)
            snapshot("empty")
            for (const name of ["addProviderButton", "toolbarAddButton"]) {
                mouseClick(findChild(view, name))
                tryVerify(() => sheet.opened)
                compare(inSheet("sheetTitle").text, "Add Provider")
                compare(model.selectedType, "tmdb")
                snapshot("kind-list")
                mouseClick(inSheet("cancelButton"))
                tryVerify(() => !sheet.visible)
                verify(model.isEmpty)
            }
        }

        function test_tmdbAddedOnlyOnceTheServiceAcceptsIt() {
            // The shorter API key form is refused before anything is sent.
            const sentBefore = admin.requestCount("/3/authentication")
            addWithKey("tmdb", "0123456789abcdef0123456789abcdef")
            compare(inSheet("formTitle").text, "The Movie Database (TMDB)")
            mouseClick(inSheet("saveButton"))
            compare(model.validationAlertTitle, "Wrong Credential Type")
            verify(model.validationAlertMessage.indexOf("starts with 'eyJ'") > 0)
            verify(!model.isValidating)
            compare(admin.requestCount("/3/authentication"), sentBefore)
            dismissAlert()
            // A token the service refuses: its message, trimmed; nothing stored.
            model.apiKey = "eyJ" + "x".repeat(220)
            mouseClick(inSheet("saveButton"))
            tryVerify(() => model.showValidationAlert, 10000)
            compare(model.validationAlertTitle, "Validation Failed")
            compare(model.validationAlertMessage, "Invalid API key: You must be granted a valid key.")
            compare(admin.storedProviders().length, 0)
            verify(sheet.visible)
            snapshot("tmdb-refused")
            dismissAlert()
            // The accepted token, pasted with a "Bearer " prefix and line breaks: sent and stored bare.
            model.apiKey = "\n  bEaReR " + goodToken + " \n"
            mouseClick(inSheet("saveButton"))
            tryVerify(() => admin.storedProviders().length === 1, 10000)
            compare(admin.lastAuthorization(), "Bearer " + goodToken)
            compare(admin.storedProviders()[0].type, "tmdb")
            compare(admin.storedProviders()[0].apiKey, goodToken)
            compare(model.validationAlertTitle, "Validation Successful")
            compare(model.validationAlertMessage, "API token validated successfully")
            tryVerify(() => !sheet.visible)
            verify(!findChild(view, "tmdbNotice").visible)
            compare(model.movieProviders[0].keyText, "API Key: eyJg\u2022\u2022\u2022\u2022gggg")
            snapshot("tmdb-added")
            dismissAlert()
        }

        function test_omdbKeyTakenFromAPastedAddress() {
            const sentBefore = admin.requestCount("/")
            addWithKey("omdb", "https://www.omdbapi.com/?i=tt0133093&apiKey=")
            mouseClick(inSheet("saveButton"))
            compare(model.extractionError, "URL contains an empty API key value")
            verify(inSheet("extractionError").visible)
            compare(admin.requestCount("/"), sentBefore)
            snapshot("omdb-empty-key")
            model.apiKey = "www.omdbapi.com/?i=tt0133093&apiKey=goodkey"
            compare(model.extractionError, "")
            mouseClick(inSheet("saveButton"))
            compare(model.apiKey, "goodkey")
            tryVerify(() => admin.storedProviders().length === 1, 10000)
            compare(admin.storedProviders()[0].type, "omdb")
            compare(admin.storedProviders()[0].apiKey, "goodkey")
            compare(model.validationAlertTitle, "Validation Successful")
            dismissAlert()
            // OMDB with a key but no TMDB: the notice stays.
            verify(findChild(view, "tmdbNotice").visible)
            snapshot("omdb-added")
        }

        function test_replyThatIsNotTheServicesJsonFails_data() {
            return [
                { tag: "refused key", key: "wrongkey", message: "Invalid API key!" },
                { tag: "html page", key: "page", message: "OMDB returned an unexpected response: it is not the service's JSON" },
            ]
        }
        function test_replyThatIsNotTheServicesJsonFails(data) {
            addWithKey("omdb", data.key)
            mouseClick(inSheet("saveButton"))
            tryVerify(() => model.showValidationAlert, 10000)
            compare(model.validationAlertTitle, "Validation Failed")
            compare(model.validationAlertMessage, data.message)
            compare(admin.storedProviders().length, 0)
            verify(sheet.visible)
            dismissAlert()
        }

        function test_closingTheSheetWhileCheckingNeverSaves() {
            addWithKey("tmdb", "slow" + "s".repeat(40))
            const before = admin.requestCount("/3/authentication")
            mouseClick(inSheet("saveButton"))
            verify(model.isValidating)
            verify(inSheet("validatingIndicator").visible)
            verify(!inSheet("saveButton").visible)
            snapshot("validating")
            // Return while the check runs sends nothing more.
            inSheet("apiKeyField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            mouseClick(inSheet("cancelFormButton"))
            tryVerify(() => !sheet.visible)
            // The service accepts the token only now, after Cancel; its answer changes nothing.
            admin.answerSlowChecks()
            tryVerify(() => admin.requestCount("/3/authentication") === before + 1, 5000)
            wait(1500)
            compare(admin.requestCount("/3/authentication"), before + 1)
            compare(admin.storedProviders().length, 0)
            verify(!model.showValidationAlert)
        }

        function test_blankKeyCannotBeSaved() {
            addWithKey("lastfm", " \t ")
            verify(!inSheet("saveButton").enabled)
            inSheet("apiKeyField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            verify(!model.isValidating)
            verify(!model.showValidationAlert)
            model.apiKey = "\n"
            verify(inSheet("saveButton").enabled, "line breaks are not trimmed by the enabling rule")
        }

        function test_websiteButtonOpensTheKindsPage_data() {
            return [
                { tag: "tmdb", name: "TMDB", page: "https://www.themoviedb.org/settings/api" },
                { tag: "omdb", name: "OMDB", page: "https://www.omdbapi.com/apikey.aspx" },
                { tag: "musicbrainz", name: "MusicBrainz", page: "https://musicbrainz.org/" },
                { tag: "lastfm", name: "Last.fm", page: "https://www.last.fm/api/account/create" },
                { tag: "lrclib", name: "LRCLib", page: "https://lrclib.net/" }
            ]
        }
        function test_websiteButtonOpensTheKindsPage(data) {
            mouseClick(findChild(view, "addProviderButton"))
            tryVerify(() => sheet.opened)
            model.selectType(data.tag)
            const button = inSheet("websiteButton")
            verify(button.visible)
            compare(button.text, data.name)
            compare(button.toolTipText, "Open " + data.name + " website")
            // The whole name shows, with room on both sides of it.
            const metrics = createTemporaryQmlObject("import QtQuick; TextMetrics {}", test)
            metrics.font = button.font
            metrics.text = data.name
            verify(button.width >= metrics.advanceWidth + 20, button.width + " for text " + metrics.advanceWidth)
            verify(button.contentItem.truncated === undefined || !button.contentItem.truncated)
            mouseClick(button)
            compare(services.lastOpenedUrl(), data.page)
            // Opening the page leaves the form as it was.
            verify(sheet.visible)
            compare(model.selectedType, data.tag)
            compare(admin.storedProviders().length, 0)
            mouseClick(inSheet("cancelFormButton"))
            tryVerify(() => !sheet.visible)
        }

        // Buttons carry their symbols as icons, not as characters typed into their labels; the
        // row's Edit is icon-only and its Delete keeps the red of its icon.
        function test_buttonsShowTheirSymbols() {
            const emptyAdd = findChild(view, "addProviderButton")
            mouseClick(emptyAdd)
            tryVerify(() => sheet.opened)
            const chevron = inSheet("kindChevron")
            compare(chevron.symbol, "chevron.right")
            compare(chevron.status, Image.Ready)
            mouseClick(inSheet("kind-omdb"))
            const back = inSheet("backButton")
            verify(back.visible)
            model.apiKey = "goodkey"
            mouseClick(inSheet("saveButton"))
            tryVerify(() => admin.storedProviders().length === 1, 10000)
            dismissAlert()
            tryVerify(() => !sheet.visible)
            const row = findChild(view, "provider-" + model.movieProviders[0].id)
            verify(row)
            const cases = [
                { button: emptyAdd, text: "Add Provider", symbol: "plus" },
                { button: findChild(view, "toolbarAddButton"), text: "Add", symbol: "plus" },
                { button: back, text: "Back", symbol: "chevron.left" },
                { button: findChild(row, "editButton"), text: "", symbol: "pencil" },
                { button: findChild(row, "deleteButton"), text: "", symbol: "trash" }
            ]
            for (const c of cases) {
                compare(c.button.text, c.text)
                compare(String(c.button.icon.source).split("?")[0], "image://symbol/" + c.symbol)
            }
            const remove = findChild(row, "deleteButton")
            verify(String(remove.icon.source).indexOf("?color=") > 0)
            compare(remove.icon.color.a, 0)
            verify(findChild(row, "editButton").visible)
        }

        function test_kindsPresentation_data() {
            return [
                { tag: "tmdb", displayName: "The Movie Database (TMDB)", shortName: "TMDB", iconName: "film", iconColor: "#007aff", requiresApiKey: true },
                { tag: "omdb", displayName: "Open Movie Database (OMDB)", shortName: "OMDB", iconName: "movieclapper", iconColor: "#007aff", requiresApiKey: true },
                { tag: "musicbrainz", displayName: "MusicBrainz", shortName: "MusicBrainz", iconName: "music.note.list", iconColor: "#af52de", requiresApiKey: false },
                { tag: "lastfm", displayName: "Last.fm", shortName: "Last.fm", iconName: "music.note", iconColor: "#af52de", requiresApiKey: true },
                { tag: "lrclib", displayName: "LRCLib (Lyrics)", shortName: "LRCLib", iconName: "quote.bubble", iconColor: "#34c759", requiresApiKey: false }
            ]
        }
        function test_kindsPresentation(data) {
            const info = model.kindInfo(data.tag)
            for (const key of ["displayName", "shortName", "iconName", "iconColor", "requiresApiKey"])
                compare(info[key], data[key], key)
        }

        // The music services can be configured but nothing here asks them: the sheet and the empty
        // page say so, rather than promising music metadata.
        function test_musicServicesSayTheyAreNotAsked() {
            const empty = findChild(view, "providersEmpty")
            const promise = findChild(empty, "emptyText").text
            verify(promise.indexOf("for music metadata") < 0, promise)
            verify(/[Mm]usic is described by the files' own tags/.test(promise), promise)
            mouseClick(findChild(view, "addProviderButton"))
            tryVerify(() => sheet.opened)
            for (const type of ["musicbrainz", "lastfm"]) {
                const said = findChild(inSheet("kind-" + type), "kindDescription").text
                verify(/[Nn]ot asked/.test(said) && /files' tags/.test(said), type + ": " + said)
            }
            verify(/never asks/.test(inSheet("musicKindsNote").text), inSheet("musicKindsNote").text)
            snapshot("kind-list-music-note")
            for (const type of ["musicbrainz", "lastfm"]) {
                mouseClick(inSheet("kind-" + type))
                const help = inSheet("helpText").text
                verify(/Marquelle Server never asks/.test(help), type + ": " + help)
                snapshot("music-form-" + type)
                mouseClick(inSheet("backButton"))
            }
            mouseClick(inSheet("cancelButton"))
            tryVerify(() => !sheet.visible)
        }

        function test_musicBrainzSavedAtOnceAndDeletedWithConfirmation() {
            mouseClick(findChild(view, "addProviderButton"))
            tryVerify(() => sheet.opened)
            mouseClick(inSheet("kind-musicbrainz"))
            verify(!inSheet("apiKeyField").visible)
            verify(inSheet("saveButton").enabled)
            mouseClick(inSheet("saveButton"))
            compare(admin.storedProviders().length, 1)
            compare(admin.storedProviders()[0].type, "musicbrainz")
            compare(admin.storedProviders()[0].apiKey, "")
            tryVerify(() => !sheet.visible)
            verify(findChild(view, "musicSection").visible)
            compare(model.musicProviders[0].keyText, "No API key required")
            // The line is in the same (sans-serif) family as the name above it, not a serif one.
            const row = findChild(view, "provider-" + admin.storedProviders()[0].id)
            const keyText = findChild(row, "keyText")
            compare(keyText.text, "No API key required")
            compare(keyText.font.family, Qt.application.font.family)
            verify(keyText.font.family.length > 0)
            verify(keyText.font.family.toLowerCase().indexOf("serif") < 0 || keyText.font.family.toLowerCase().indexOf("sans") >= 0,
                   keyText.font.family)
            const id = admin.storedProviders()[0].id
            model.requestDelete(id)
            const confirm = findChild(view, "deleteAlert")
            tryVerify(() => confirm.opened)
            compare(model.deleteMessage, "Are you sure you want to delete the MusicBrainz provider?")
            snapshot("delete-confirmation")
            confirm.reject()
            tryVerify(() => !model.confirmingDelete)
            compare(admin.storedProviders().length, 1)
            model.requestDelete(id)
            model.confirmDelete()
            compare(admin.storedProviders().length, 0)
            verify(model.isEmpty)
        }

        // Saved from the edit form, a provider keeps its identifier and its place in the list.
        function test_editKeepsTheIdentifierAndItsPlace() {
            addWithKey("omdb", "goodkey")
            mouseClick(inSheet("saveButton"))
            tryVerify(() => admin.storedProviders().length === 1, 10000)
            dismissAlert()
            addWithKey("tmdb", goodToken)
            mouseClick(inSheet("saveButton"))
            tryVerify(() => admin.storedProviders().length === 2, 10000)
            dismissAlert()
            const omdbId = admin.storedProviders()[0].id
            model.openEdit(omdbId)
            tryVerify(() => sheet.opened)
            compare(inSheet("formTitle").text, "Edit Provider")
            compare(inSheet("saveButton").text, "Save")
            verify(!inSheet("backButton").visible)
            compare(model.apiKey, "goodkey")
            mouseClick(inSheet("saveButton"))
            tryVerify(() => !sheet.visible, 10000)
            const stored = admin.storedProviders()
            compare(stored.length, 2)
            compare(stored[0].id, omdbId)
            compare(stored[0].type, "omdb")
            compare(model.movieProviders[0].type, "omdb")
            compare(model.movieProviders[1].type, "tmdb")
            dismissAlert()
        }
    }
}
