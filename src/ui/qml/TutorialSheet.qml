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
    width: Math.max(600, parent ? parent.width - 40 : 600)
    height: Math.max(400, parent ? parent.height - 40 : 400)
    modal: true
    padding: 0
    title: "Getting Started"
    // The title sits in the sheet's own tool bar, between its two buttons.
    header: Item {}

    TutorialPage { id: page; url: sheet.url }

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.margins: 10
            Button {
                objectName: "openInBrowserButton"
                text: "Open in Browser"
                icon.source: "image://symbol/safari"
                enabled: page.hasUrl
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
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                objectName: "tutorialText"
                readOnly: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: page.hasUrl ? page.text : "No getting-started page is set."
            }
        }
    }
}
