import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// Chooses a location's symbol from the bundled catalogue: a search field over a grid of symbols.
// `selectedIcon` is the caller's; choosing a symbol reports it and closes, "Reset" reports the
// default symbol and stays open.
Item {
    id: picker
    property string selectedIcon: "folder.fill"
    signal iconChosen(string name)
    signal done()
    implicitWidth: 360
    implicitHeight: 420

    SymbolPickerModel { id: catalogue }

    // Each opening starts with the whole catalogue and the search field focused.
    function begin() {
        search.text = ""
        search.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            Button {
                objectName: "resetButton"
                text: "Reset"
                flat: true
                enabled: picker.selectedIcon !== "folder.fill"
                onClicked: picker.iconChosen("folder.fill")
            }
            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Choose Icon"
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
            }
            Button { objectName: "doneButton"; text: "Done"; flat: true; onClicked: picker.done() }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
        Rectangle {
            Layout.fillWidth: true
            Layout.margins: 8
            implicitHeight: searchRow.implicitHeight + 16
            radius: 8
            color: "#e8e8ed"
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.margins: 8
                SymbolIcon { symbol: "magnifyingglass"; color: Theme.secondaryText }
                TextField {
                    id: search
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search symbols"
                    background: null
                    onTextChanged: catalogue.searchText = text
                }
            }
        }
        GridView {
            id: grid
            objectName: "symbolGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 8
            visible: count > 0
            clip: true
            cellWidth: 44
            cellHeight: 48
            model: catalogue.symbols
            ScrollBar.vertical: PageScrollBar { policy: ScrollBar.AlwaysOn }
            delegate: AbstractButton {
                id: cell
                required property string modelData
                objectName: "symbol-" + modelData
                width: 40
                height: 40
                readonly property bool selected: modelData === picker.selectedIcon
                ToolTip.visible: hovered
                ToolTip.text: modelData
                hoverEnabled: true
                background: Rectangle {
                    radius: 6
                    color: cell.selected ? Qt.rgba(0, 0.48, 1, 0.2) : "transparent"
                    border.width: cell.selected ? 2 : 0
                    border.color: Theme.blue
                }
                contentItem: Item {
                    SymbolIcon { anchors.centerIn: parent; symbol: cell.modelData; size: 20 }
                }
                onClicked: {
                    picker.iconChosen(modelData)
                    picker.done()
                }
            }
        }
        PlainLabel {
            objectName: "noResults"
            visible: grid.count === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: "No Results for \u201c" + catalogue.searchText + "\u201d"
        }
    }
}
