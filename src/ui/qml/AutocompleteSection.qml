import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// A form section for a free-text selection: the chosen values as chips, a search field, and up to
// ten suggestions from the editor's candidates. The selection lives in the editor (by `field`);
// only the search text is the section's own.
FormSection {
    id: section
    required property var editor
    required property string field
    property var selectedItems: []
    property var availableItems: []
    property string placeholder: ""
    property string headerText: ""
    property string footerText: ""
    readonly property alias searchField: search
    readonly property var suggestions: {
        section.selectedItems
        section.availableItems
        return editor.suggestions(field, search.text)
    }

    header: PlainLabel { text: section.headerText; font.weight: Font.DemiBold }

    Flow {
        objectName: "chips"
        Layout.fillWidth: true
        spacing: 6
        visible: section.selectedItems.length > 0
        Repeater {
            model: section.selectedItems
            delegate: FilterPill {
                required property string modelData
                text: modelData
                onRemoveClicked: section.editor.removeItem(section.field, modelData)
            }
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0
        TextField {
            id: search
            objectName: "searchField"
            Layout.fillWidth: true
            placeholderText: section.placeholder
            onAccepted: {
                if (section.editor.submitSearch(section.field, text))
                    text = ""
            }
        }
        Rectangle {
            objectName: "suggestionBox"
            Layout.fillWidth: true
            visible: section.suggestions.length > 0
            implicitHeight: Math.min(200, list.contentHeight + 2)
            radius: 6
            color: Theme.groupBackground
            border.color: Theme.separator
            border.width: 1
            clip: true
            ListView {
                id: list
                objectName: "suggestionList"
                anchors.fill: parent
                anchors.margins: 1
                model: section.suggestions
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: ItemDelegate {
                    id: row
                    required property string modelData
                    readonly property var parts: section.editor.highlight(modelData, section.searchField.text)
                    objectName: "suggestion"
                    width: ListView.view.width
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    hoverEnabled: true
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    contentItem: Row {
                        PlainLabel { text: row.parts[0] }
                        PlainLabel { visible: row.parts.length > 1; text: row.parts.length > 1 ? row.parts[1] : ""; font.bold: true }
                        PlainLabel { visible: row.parts.length > 2; text: row.parts.length > 2 ? row.parts[2] : "" }
                    }
                    onClicked: {
                        // Adding rebuilds the list (and this row), so take what is needed first.
                        const field = section.searchField
                        if (section.editor.addItem(section.field, modelData))
                            field.text = ""
                    }
                }
            }
        }
    }
    PlainLabel { text: section.footerText; font.pixelSize: Theme.captionSize; color: Theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
}
