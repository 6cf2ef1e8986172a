import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// The tutorial sheet without a page set, and with a page that cannot be reached.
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

    TestCase {
        name: "TutorialSheet"
        when: windowShown

        function test_withoutAPageTheSheetStillOpensAndCloses_data() {
            return [
                { tag: "unset", url: "", text: "No getting-started page is set.", browser: false },
                { tag: "unreachable", url: "http://127.0.0.1:1/start", text: "", browser: true },
            ]
        }
        function test_withoutAPageTheSheetStillOpensAndCloses(data) {
            const sheet = createTemporaryObject(sheetComponent, root, { url: data.url })
            sheet.open()
            tryVerify(() => sheet.opened)
            compare(sheet.title, "Getting Started")
            verify(sheet.width >= 600 && sheet.height >= 400)
            const text = findChild(sheet.contentItem, "tutorialText")
            wait(200)
            compare(text.text, data.text)
            compare(findChild(sheet.contentItem, "openInBrowserButton").enabled, data.browser)
            waitForRendering(sheet.contentItem)
            grabImage(Overlay.overlay).save(services.screenshotPath("tutorial-" + data.tag))
            mouseClick(findChild(sheet.contentItem, "tutorialDoneButton"))
            tryVerify(() => !sheet.visible)
        }
    }
}
