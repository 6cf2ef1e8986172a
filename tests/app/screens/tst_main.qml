import QtQuick
import QtTest
import Marquelle

// The main window over the running server: the first-launch tutorial, every sidebar entry with a
// screenshot of its screen, and closing and reopening the window while clients stay connected.
ScreenTestCase {
    id: test
    name: "MainWindow"
    when: windowShown

    Component {
        id: mainWindow
        Main {}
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
        return null
    }

    function initTestCase() {
        window = mainWindow.createObject(null, { appModel: services.mainModel })
        verify(window)
        tryVerify(() => window.active || window.visible)
        waitForRendering(window.contentItem)
    }

    function cleanupTestCase() {
        if (window)
            window.destroy()
    }

    function snapshot(name) {
        waitForRendering(window.contentItem)
        grabImage(window.contentItem).save(services.screenshotPath(name))
    }

    function test_1_firstLaunchShowsTheTutorialOverLocations() {
        compare(window.title, "Marquelle Server")
        compare(window.width, 700)
        compare(window.height, 500)
        compare(window.minimumWidth, 600)
        compare(window.minimumHeight, 400)
        compare(services.mainModel.selectedTab, "locations")
        tryVerify(() => services.mainModel.showTutorial)
        const loader = findChild(window.contentItem, "tutorialLoader")
        tryVerify(() => loader.item !== null)
        const sheet = loader.item
        tryVerify(() => sheet.opened)
        // No page of the user's own is set: the page that ships with the application shows the
        // first steps.
        compare(services.mainModel.gettingStartedUrl, "")
        const text = findChild(sheet.contentItem, "tutorialText")
        const shown = text.getText(0, text.length)
        for (const step of ["Welcome to Marquelle Server", "Set the server password", "Add a media folder",
                            "Scan the library", "Connect a client"])
            verify(shown.indexOf(step) >= 0, step)
        // What each provider gives, and only providers something here uses: film and show details
        // from TMDB or OMDB, lyrics from LRCLib; music is described by the files' own tags.
        for (const promise of [/TMDB or OMDB for films and shows/, /LRCLib for (song )?lyrics/,
                               /[Mm]usic (comes|is described) .*from the files' (own )?tags/])
            verify(promise.test(shown.replace(/\s+/g, " ")), String(promise))
        verify(shown.indexOf("MusicBrainz") < 0, "the first steps recommend MusicBrainz, which nothing uses")
        verify(!findChild(sheet.contentItem, "openInBrowserButton").visible)
        snapshot("main-tutorial")
        findChild(sheet.contentItem, "tutorialDoneButton").clicked()
        tryVerify(() => !services.mainModel.showTutorial)
    }

    function test_2_everySidebarEntryShowsItsScreen_data() {
        return [
            { tag: "locations", expect: "emptyState" },
            { tag: "library", expect: "prerequisiteNotice" },
            { tag: "channels", expect: "addChannelButton" },
            { tag: "providers", expect: "providersScreen" },
            { tag: "devices", expect: "devicesScreen" },
            { tag: "settings", expect: "settingsScreen" },
            { tag: "status", expect: "wssRow" },
            { tag: "about", expect: "versionText" },
        ]
    }
    function test_2_everySidebarEntryShowsItsScreen(data) {
        tryVerify(() => services.mainModel.startupFinished, 30000)
        const entry = findChild(window.contentItem, "sidebar-" + data.tag)
        verify(entry, "sidebar entry " + data.tag)
        entry.clicked()
        compare(services.mainModel.selectedTab, data.tag)
        const detail = findChild(window.contentItem, "detail")
        tryVerify(() => findChild(detail, data.expect) !== null)
        snapshot("main-" + data.tag)
    }

    function test_3_closingKeepsTheServerAndItsClients() {
        tryCompare(services.mainModel.statusViewModel, "serverState", "serverRunning", 30000)
        verify(services.connectClient("Phone in the hall"))
        services.mainModel.selectedTab = "status"
        window.close()
        tryVerify(() => !window.visible)
        wait(300)
        verify(services.clientsStillConnected())
        services.mainModel.showWindowRequested()
        tryVerify(() => window.visible)
        // A reopened window starts again on Locations; the services are the same ones.
        compare(services.mainModel.selectedTab, "locations")
        verify(!services.mainModel.showTutorial)
        verify(services.clientsStillConnected())
        snapshot("main-reopened")
    }
}
