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
            Keys.onDownPressed: event => suggestionBox.enterFrom(event)
            onAccepted: {
                if (autoSection.editor.submitSearch(autoSection.field, text))
                    text = ""
            }
        }
        SuggestionBox {
            id: suggestionBox
            objectName: "suggestionBox"
            Layout.fillWidth: true
            visible: autoSection.suggestions.length > 0
            searchField: search
            model: autoSection.suggestions
            onChosen: index => {
                if (autoSection.editor.addItem(autoSection.field, autoSection.suggestions[index]))
                    search.text = ""
            }
            delegate: SuggestionRow {
                id: row
                required property string modelData
                readonly property var parts: autoSection.editor.highlight(modelData, autoSection.searchField.text)
                objectName: "suggestion"
                hoverEnabled: true
                contentItem: Row {
                    PlainLabel { text: row.parts[0] }
                    PlainLabel { visible: row.parts.length > 1; text: row.parts.length > 1 ? row.parts[1] : ""; font.bold: true }
                    PlainLabel { visible: row.parts.length > 2; text: row.parts.length > 2 ? row.parts[2] : "" }
                }
            }
        }
    }
    PlainLabel { text: autoSection.footerText; font.pixelSize: Theme.captionSize; color: Theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
}
