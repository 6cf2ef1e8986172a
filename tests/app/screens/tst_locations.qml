import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// The Locations screen against the running server's locations manager: the empty state, adding
// folders through the chooser's answer, the order of the rows, renaming in place, the symbol
// picker and removing.
Item {
    id: root
    width: 700
    height: 500

    Component {
        id: locationsView
        LocationsView { anchors.fill: parent; mainModel: services.mainModel; folderChooser: chooser }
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

    function rowNames(view) {
        return view.viewModel.locations.map(location => location.displayName)
    }

    ScreenTestCase {
        name: "Locations"
        when: windowShown

        function snapshot(item, name) {
            waitForRendering(item)
            grabImage(item).save(services.screenshotPath(name))
        }

        function folderUrl(relative) {
            return "file://" + services.makeFolder(relative)
        }

        function removeEverything(view) {
            const paths = view.viewModel.locations.map(location => location.path)
            for (const path of paths)
                view.viewModel.removeLocation(path)
            tryCompare(view.viewModel.locations, "length", 0)
        }

        function test_addOrderAndRemove() {
            const view = createTemporaryObject(locationsView, root)
            removeEverything(view)
            verify(findChild(view, "emptyState").visible)
            snapshot(view, "locations-empty")

            // Both buttons open the folder chooser; closing it without a folder adds nothing.
            for (const button of ["addFolderButton", "addButton"]) {
                mouseClick(findChild(view, button))
                tryVerify(() => view.folderChooser.visible, 5000, button)
                view.folderChooser.reject()
                tryVerify(() => !view.folderChooser.visible)
                compare(view.viewModel.locations.length, 0)
            }

            // Names sort as file names do: case ignored, digits by value.
            for (const name of ["Movies 10", "Beta", "Movies 9", "alpha"])
                view.folderChosen(folderUrl("Sorted/" + name))
            tryCompare(view.viewModel.locations, "length", 4)
            compare(rowNames(view), ["alpha", "Beta", "Movies 9", "Movies 10"])
            verify(!findChild(view, "emptyState").visible)

            // A second folder named like a location gets the next free name; a folder already
            // listed, or something that is not a local folder, adds nothing.
            view.folderChosen(folderUrl("Elsewhere/Beta"))
            view.folderChosen(folderUrl("Sorted/Beta"))
            view.folderChosen("https://example.com/Beta")
            tryCompare(view.viewModel.locations, "length", 5)
            compare(rowNames(view), ["alpha", "Beta", "Beta (2)", "Movies 9", "Movies 10"])
            snapshot(view, "locations-list")

            // The remove button is dimmed until the pointer is over the row, and asks first.
            const row = findChild(view, "locationRow-Movies 9")
            verify(row)
            compare(findChild(row, "removeButton").opacity, 0.6)
            mouseMove(row, 5, 5)
            tryCompare(findChild(row, "removeButton"), "opacity", 1.0)
            mouseClick(findChild(row, "removeButton"))
            const question = view.removeAlert
            tryVerify(() => question.opened)
            compare(view.viewModel.locations.length, 5)
            mouseClick(findChild(question.footer, "confirmRemoveButton"))
            tryVerify(() => !question.visible)
            tryCompare(view.viewModel.locations, "length", 4)
            // The clean-up's scan it started has ended before the next change of the locations.
            tryVerify(() => !services.libraryWorkRunning())
            compare(rowNames(view), ["alpha", "Beta", "Beta (2)", "Movies 10"])

            removeEverything(view)
            tryVerify(() => findChild(view, "emptyState").visible)
        }

        function test_renameInPlace() {
            // A rename waits for the library to open.
            tryVerify(() => services.mainModel.startupFinished, 30000)
            const view = createTemporaryObject(locationsView, root)
            removeEverything(view)
            view.folderChosen(folderUrl("Rename/Films"))
            view.folderChosen(folderUrl("Rename/Shows"))
            tryCompare(view.viewModel.locations, "length", 2)

            let row = findChild(view, "locationRow-Films")
            mouseClick(findChild(row, "nameButton"))
            const field = findChild(row, "nameField")
            tryVerify(() => field.visible && field.activeFocus)
            // The whole name is selected, so typing replaces it.
            tryCompare(field, "selectedText", "Films")
            keyClick(Qt.Key_A)
            compare(field.text, "a")
            field.text = "  Kids' Films  "
            snapshot(view, "locations-renaming")
            keyClick(Qt.Key_Return)
            tryCompare(rowNames(view), "length", 2)
            tryVerify(() => rowNames(view).indexOf("Kids' Films") >= 0)
            verify(!field.visible)

            // Escape gives up, even after typing.
            row = findChild(view, "locationRow-Kids' Films")
            mouseClick(findChild(row, "nameButton"))
            const again = findChild(row, "nameField")
            tryVerify(() => again.activeFocus)
            again.text = "Something else"
            keyClick(Qt.Key_Escape)
            verify(!again.visible)
            compare(findChild(row, "nameLabel").text, "Kids' Films")

            // A name that trims to nothing is not sent: the field closes on the name as it was.
            row = findChild(view, "locationRow-Kids' Films")
            mouseClick(findChild(row, "nameButton"))
            let nameField = findChild(row, "nameField")
            tryVerify(() => nameField.activeFocus)
            nameField.text = "   "
            keyClick(Qt.Key_Return)
            verify(!nameField.visible)
            compare(rowNames(view), ["Kids' Films", "Shows"])

            // A refused name keeps the field open and says why, until the name is changed.
            const refusals = [
                { name: "Shows", reason: "Another location is already named \"Shows\". Two locations cannot share a name." },
                { name: " Shows ", reason: "Another location is already named \"Shows\". Two locations cannot share a name." },
                { name: "Films/TV", reason: "A location name cannot contain \"/\": clients browse the locations as folders." },
            ]
            for (const refused of refusals) {
                row = findChild(view, "locationRow-Kids' Films")
                if (!findChild(row, "nameField").visible)
                    mouseClick(findChild(row, "nameButton"))
                nameField = findChild(row, "nameField")
                tryVerify(() => nameField.activeFocus)
                nameField.text = refused.name
                keyClick(Qt.Key_Return)
                verify(nameField.visible, refused.name)
                compare(findChild(row, "nameRefusal").text, refused.reason)
                verify(findChild(row, "nameRefusal").visible)
                compare(rowNames(view), ["Kids' Films", "Shows"], refused.name)
            }
            snapshot(view, "locations-name-refused")
            keyClick(Qt.Key_Escape)
            verify(!findChild(row, "nameRefusal").visible)

            // Any other text is a name: an ampersand, full stops, quotes.
            mouseClick(findChild(row, "nameButton"))
            nameField = findChild(row, "nameField")
            tryVerify(() => nameField.activeFocus)
            nameField.text = "Films & TV"
            keyClick(Qt.Key_Return)
            tryVerify(() => rowNames(view).indexOf("Films & TV") >= 0)
            verify(!nameField.visible)
            verify(services.storedDisplayNames().indexOf("Films & TV") >= 0)
            row = findChild(view, "locationRow-Films & TV")
            mouseClick(findChild(row, "nameButton"))
            nameField = findChild(row, "nameField")
            tryVerify(() => nameField.activeFocus)
            nameField.text = "Kids' Films"
            keyClick(Qt.Key_Return)
            tryVerify(() => rowNames(view).indexOf("Kids' Films") >= 0)
            verify(services.storedDisplayNames().indexOf("Kids' Films") >= 0)
            snapshot(view, "locations-renamed")
            removeEverything(view)
        }

        function test_symbolPicker() {
            const view = createTemporaryObject(locationsView, root)
            removeEverything(view)
            view.folderChosen(folderUrl("Symbols/Films"))
            tryCompare(view.viewModel.locations, "length", 1)
            const row = findChild(view, "locationRow-Films")
            compare(view.viewModel.locations[0].icon, "folder.fill")

            // The new row must be laid out and drawn before a click can reach its button.
            const iconButton = findChild(row, "iconButton")
            tryVerify(() => iconButton.visible && iconButton.width > 0 && iconButton.height > 0)
            waitForRendering(view)
            mouseClick(iconButton)
            const popup = findChild(row, "pickerPopup")
            tryVerify(() => popup.opened)
            const picker = popup.contentItem
            const search = findChild(picker, "searchField")
            tryVerify(() => search.activeFocus)
            verify(!findChild(picker, "resetButton").enabled)
            const grid = findChild(picker, "symbolGrid")
            tryVerify(() => grid.count > 10)
            // Every name, in ascending order of character codes.
            const all = grid.model.slice()
            const sorted = all.slice().sort()
            compare(all, sorted)
            verify(all.indexOf("folder.fill") >= 0)
            snapshot(popup.contentItem, "locations-symbol-picker")

            // Search: case ignored, keywords count, no match shows the placeholder.
            const table = [
                { text: "FILM", expect: ["film"] },
                { text: "movie", expect: ["film", "play.rectangle", "play.rectangle.fill"] },
                { text: "television", expect: ["tv"] },
                { text: " ", expect: [] },
                { text: "zzz", expect: [] },
            ]
            for (const entry of table) {
                search.text = entry.text
                compare(grid.model.slice(), entry.expect, entry.text)
                compare(findChild(picker, "noResults").visible, entry.expect.length === 0, entry.text)
            }
            search.text = "zzz"
            compare(findChild(picker, "noResults").text, "No Results for \u201czzz\u201d")
            snapshot(popup.contentItem, "locations-symbol-picker-no-results")
            search.text = "tele"
            tryCompare(grid, "count", 1)
            const cell = findChild(grid, "symbol-tv")
            tryVerify(() => cell !== null)
            mouseClick(cell)
            tryVerify(() => !popup.opened)
            tryVerify(() => view.viewModel.locations[0].icon === "tv")
            snapshot(view, "locations-custom-symbol")

            // Reopened, the chosen symbol is highlighted; "Reset" removes the custom symbol and
            // stays open.
            const newRow = findChild(view, "locationRow-Films")
            mouseClick(findChild(newRow, "iconButton"))
            const popup2 = findChild(newRow, "pickerPopup")
            tryVerify(() => popup2.opened)
            compare(findChild(popup2.contentItem, "searchField").text, "")
            verify(findChild(popup2.contentItem, "symbol-tv").selected)
            const reset = findChild(popup2.contentItem, "resetButton")
            verify(reset.enabled)
            mouseClick(reset)
            tryVerify(() => view.viewModel.locations[0].icon === "folder.fill")
            verify(popup2.opened)
            verify(!reset.enabled)
            mouseClick(findChild(popup2.contentItem, "doneButton"))
            tryVerify(() => !popup2.opened)
            removeEverything(view)
        }
    }
}
