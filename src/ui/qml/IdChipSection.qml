import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// A selection of library records by identifier: chips ({id, title}), a search field, and a box of
// up to ten suggestion rows ({id, title, subtitle}) that the owner computes from the search text.
FormSection {
    id: chipSection
    property string headerText: ""
    property string footerText: ""
    property string placeholder: ""
    property var chips: []
    property var suggestionRows: []
    readonly property alias searchField: search
    signal picked(var recordId)
    signal removed(var recordId)

    title: chipSection.headerText

    Flow {
        objectName: "chips"
        Layout.fillWidth: true
        spacing: 6
        visible: chipSection.chips.length > 0
        Repeater {
            // By position: the entries are plain maps read from the owner's list.
            model: chipSection.chips.length
            delegate: FilterPill {
                required property int index
                readonly property var entry: chipSection.chips[index] || ({})
                text: entry.title
                onRemoveClicked: chipSection.removed(entry.id)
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
            placeholderText: chipSection.placeholder
            Keys.onDownPressed: event => suggestionBox.enterFrom(event)
        }
        SuggestionBox {
            id: suggestionBox
            objectName: "suggestionBox"
            Layout.fillWidth: true
            visible: chipSection.suggestionRows.length > 0
            searchField: search
            model: chipSection.suggestionRows.length
            onChosen: index => {
                const row = chipSection.suggestionRows[index]
                if (row)
                    chipSection.picked(row.id)
            }
            delegate: SuggestionRow {
                id: row
                readonly property var entry: chipSection.suggestionRows[index] || ({})
                objectName: "suggestion"
                contentItem: Column {
                    spacing: 1
                    PlainLabel { text: row.entry.title }
                    PlainLabel {
                        visible: text.length > 0
                        text: row.entry.subtitle
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                }
            }
        }
    }
    PlainLabel { text: chipSection.footerText; font.pixelSize: Theme.captionSize; color: Theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
}
