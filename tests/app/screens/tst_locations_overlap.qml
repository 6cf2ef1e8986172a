import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// Locations may lie inside one another: the rows of both say which of them lists the files they
// share, and the note goes when the overlap does.
Item {
    id: root
    width: 600
    height: 400

    Component {
        id: locationsView
        LocationsView { anchors.fill: parent; mainModel: services.mainModel; folderChooser: chooser }
    }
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
        name: "LocationsOverlap"
        when: windowShown

        function noteOf(view, name) {
            const row = findChild(view, "locationRow-" + name)
            verify(row, name)
            return findChild(row, "overlapNote")
        }

        function test_overlappingLocationsAreExplained() {
            const view = createTemporaryObject(locationsView, root)
            for (const location of view.viewModel.locations.slice())
                view.viewModel.removeLocation(location.path)
            tryCompare(view.viewModel.locations, "length", 0)

            // Media first, then the home folder that holds it.
            view.folderChosen("file://" + services.makeFolder("Overlap/Home/Media"))
            view.folderChosen("file://" + services.makeFolder("Overlap/Music"))
            view.folderChosen("file://" + services.makeFolder("Overlap/Home"))
            tryCompare(view.viewModel.locations, "length", 3)
            const table = [
                { name: "Home", note: "The files \u201cHome\u201d shares with \u201cMedia\u201d are listed under \u201cMedia\u201d, added first." },
                { name: "Media", note: "The files \u201cMedia\u201d shares with \u201cHome\u201d are listed under \u201cMedia\u201d, added first." },
                { name: "Music", note: "" },
            ]
            for (const entry of table) {
                const note = noteOf(view, entry.name)
                tryCompare(note, "text", entry.note, 5000, entry.name)
                compare(note.visible, entry.note.length > 0, entry.name)
                // Wrapped inside the row, never cut at the window's edge.
                if (entry.note.length > 0)
                    verify(note.mapToItem(view, note.width, 0).x <= view.width, entry.name)
            }
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("locations-overlap-600x400"))

            // Without the home folder nothing overlaps any more.
            view.viewModel.removeLocation(view.viewModel.locations.find(l => l.displayName === "Home").path)
            tryCompare(view.viewModel.locations, "length", 2)
            tryCompare(noteOf(view, "Media"), "text", "")
            verify(!noteOf(view, "Media").visible)
            for (const location of view.viewModel.locations.slice())
                view.viewModel.removeLocation(location.path)
        }
    }
}
