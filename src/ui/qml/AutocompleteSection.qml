import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// A form section for a free-text selection: the chosen values as chips, a search field, and up to
// ten suggestions from the editor's candidates. The selection lives in the editor (by `field`);
// only the search text is the section's own.
FormSection {
    id: autoSection
    required property var editor
    required property string field
    property var selectedItems: []
    property var availableItems: []
    property string placeholder: ""
    property string headerText: ""
    property string footerText: ""
    readonly property alias searchField: search
    readonly property var suggestions: {
        autoSection.selectedItems
        autoSection.availableItems
        return editor.suggestions(field, search.text)
    }

    title: autoSection.headerText

    Flow {
        objectName: "chips"
        Layout.fillWidth: true
        spacing: 6
        visible: autoSection.selectedItems.length > 0
        Repeater {
            model: autoSection.selectedItems
            delegate: FilterPill {
                required property string modelData
                text: modelData
                onRemoveClicked: autoSection.editor.removeItem(autoSection.field, modelData)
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
            placeholderText: autoSection.placeholder
            Keys.onDownPressed: event => list.enterFrom(event)
            onAccepted: {
                if (autoSection.editor.submitSearch(autoSection.field, text))
                    text = ""
            }
        }
        Rectangle {
            objectName: "suggestionBox"
            Layout.fillWidth: true
            visible: autoSection.suggestions.length > 0
            implicitHeight: Math.min(200, list.contentHeight + 2)
            radius: 6
            color: Theme.groupBackground
            border.color: Theme.separator
            border.width: 1
            clip: true
            SuggestionList {
                id: list
                objectName: "suggestionList"
                anchors.fill: parent
                anchors.margins: 1
                searchField: search
                model: autoSection.suggestions
                onChosen: index => {
                    if (autoSection.editor.addItem(autoSection.field, autoSection.suggestions[index]))
                        search.text = ""
                }
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: ItemDelegate {
                    id: row
                    required property string modelData
                    required property int index
                    readonly property var parts: autoSection.editor.highlight(modelData, autoSection.searchField.text)
                    objectName: "suggestion"
                    width: ListView.view.width
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    bottomPadding: 4
                    hoverEnabled: true
                    highlighted: ListView.isCurrentItem && ListView.view.activeFocus
                    // Marked in the light selection colour, so the row's dark text still reads.
                    palette.highlight: Theme.selection
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    contentItem: Row {
                        PlainLabel { text: row.parts[0] }
                        PlainLabel { visible: row.parts.length > 1; text: row.parts.length > 1 ? row.parts[1] : ""; font.bold: true }
                        PlainLabel { visible: row.parts.length > 2; text: row.parts.length > 2 ? row.parts[2] : "" }
                    }
                    onClicked: list.choose(index)
                }
            }
        }
    }
    PlainLabel { text: autoSection.footerText; font.pixelSize: Theme.captionSize; color: Theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
}
