import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// The tutorial sheet with the page that ships with the application, and with a page of the user's
// own that cannot be reached.
Item {
    id: root
    width: 800
    height: 600

    Component {
        id: sheetComponent
        TutorialSheet {}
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

    ScreenTestCase {
        name: "TutorialSheet"
        when: windowShown

        function test_withoutAPageTheSheetStillOpensAndCloses_data() {
            return [
                { tag: "unset", url: "", text: "Set the server password", browser: false },
                { tag: "unreachable", url: "http://127.0.0.1:1/start", text: "", browser: true },
                { tag: "own page", url: "local", text: "Welcome to Marquelle Server", browser: true },
            ]
        }
        function test_withoutAPageTheSheetStillOpensAndCloses(data) {
            const url = data.url === "local" ? services.startTutorialPage() : data.url
            const sheet = createTemporaryObject(sheetComponent, root, { url: url })
            sheet.open()
            tryVerify(() => sheet.opened)
            compare(sheet.title, "Getting Started")
            verify(sheet.width >= 600 && sheet.height >= 400)
            const text = findChild(sheet.contentItem, "tutorialText")
            // The page's request has ended (its text came, or it failed and the text stays empty).
            tryVerify(() => !sheet.loading, 0, "the page's request never ends")
            if (data.text.length > 0)
                tryVerify(() => text.getText(0, text.length).indexOf(data.text) >= 0, 10000, text.getText(0, text.length))
            else
                compare(text.text, "")
            compare(findChild(sheet.contentItem, "openInBrowserButton").visible, data.browser)
            if (data.browser) {
                // The page opens in the browser too; the sheet stays.
                findChild(sheet.contentItem, "openInBrowserButton").clicked()
                compare(services.lastOpenedUrl(), url)
                verify(sheet.visible)
            }
            waitForRendering(sheet.contentItem)
            grabImage(Overlay.overlay).save(services.screenshotPath("tutorial-" + data.tag))
            mouseClick(findChild(sheet.contentItem, "tutorialDoneButton"))
            tryVerify(() => !sheet.visible)
        }
    }
}
