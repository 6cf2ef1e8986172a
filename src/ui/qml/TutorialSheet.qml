import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The getting-started page inside the window, with a way to open it in the browser. The page is
// requested once, when the sheet is built.
Dialog {
    id: sheet
    objectName: "tutorialSheet"
    required property string url
    parent: Overlay.overlay
    anchors.centerIn: parent
    // At least 600 by 400, but never more than the window (which is at least that big).
    width: parent ? Math.min(parent.width, Math.max(600, parent.width - 40)) : 600
    height: parent ? Math.min(parent.height, Math.max(400, parent.height - 40)) : 400
    modal: true
    focus: true
    padding: 0
    title: "Getting Started"
    // The title sits in the sheet's own tool bar, between its two buttons.
    header: Item {}

    TutorialPage { id: page; url: sheet.url }
    // While the page of the user's own is being requested.
    readonly property bool loading: page.loading

    // The page takes the keyboard as the sheet opens: the arrow and page keys scroll it at once,
    // Return and Escape close the sheet, and the window's shortcuts still work.
    onOpened: pageText.forceActiveFocus(Qt.OtherFocusReason)

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.margins: 10
            Button {
                objectName: "openInBrowserButton"
                // The page that ships with the application has no address to open.
                visible: page.hasUrl
                text: "Open in Browser"
                icon.source: "image://symbol/safari"
                onClicked: page.openInBrowser()
            }
            Item { Layout.fillWidth: true }
            PlainLabel { text: "Getting Started"; font.pixelSize: Theme.headlineSize; font.bold: true }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "tutorialDoneButton"
                text: "Done"
                highlighted: true
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // A page longer than the sheet says so at once: its scroll bar stays in view.
            PageScrollView {
                id: pageScroll
                objectName: "tutorialScroll"
                anchors.fill: parent
                TextArea {
                    id: pageText
                    objectName: "tutorialText"
                    readOnly: true
                    // Only the page that ships with the application is read as markup.
                    textFormat: page.isRichText ? TextEdit.RichText : TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    // Lines of at most about 75 characters, in a column in the middle of a wide
                    // sheet: longer lines are hard to follow from one to the next.
                    FontMetrics { id: bodyMetrics; font: pageText.font }
                    readonly property real lineWidth: Math.min(width - 32, Math.ceil(bodyMetrics.averageCharacterWidth * 75))
                    leftPadding: Math.max(16, Math.floor((width - lineWidth) / 2))
                    rightPadding: Math.max(16, width - leftPadding - lineWidth)
                    topPadding: 12
                    bottomPadding: 12
                    font.pixelSize: Theme.bodySize
                    text: page.text
                    // The page is only read: the arrow and page keys scroll it, as they would a
                    // page in a browser, rather than moving a caret nobody sees.
                    Keys.onPressed: (event) => {
                        const line = bodyMetrics.height
                        const steps = { [Qt.Key_Down]: line, [Qt.Key_Up]: -line,
                                        [Qt.Key_PageDown]: pageScroll.height - 2 * line,
                                        [Qt.Key_PageUp]: 2 * line - pageScroll.height }
                        if (event.modifiers !== Qt.NoModifier || steps[event.key] === undefined)
                            return
                        event.accepted = true
                        const flick = pageScroll.contentItem
                        const lowest = flick.originY + Math.max(0, flick.contentHeight - flick.height)
                        flick.contentY = Math.max(flick.originY, Math.min(lowest, flick.contentY + steps[event.key]))
                    }
                }
            }
            // While the page goes on below the sheet's foot, the foot fades and says so: the thin
            // scroll bar alone is easy to miss.
            Rectangle {
                objectName: "tutorialMoreBelow"
                readonly property var flick: pageScroll.contentItem
                visible: flick && flick.contentHeight > flick.height + 1
                         && flick.contentY + flick.height < flick.contentHeight - 4
                // While the page's text holds the keyboard the focus ring runs just inside the
                // view's edges: the fade stops short of it rather than covering its foot.
                readonly property int ringRoom: pageText.activeFocus ? 3 : 0
                anchors.left: parent.left
                anchors.leftMargin: ringRoom
                anchors.right: parent.right
                anchors.rightMargin: pageScroll.ScrollBar.vertical.width + ringRoom
                anchors.bottom: parent.bottom
                anchors.bottomMargin: ringRoom
                height: 40
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "transparent" }
                    GradientStop { position: 0.6; color: Theme.windowBackground }
                }
                PlainLabel {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4
                    text: "More below ↓"
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }
}
