import QtQuick
import QtQuick.Controls
import Marquelle

// The framed box of suggestions under a search field: a SuggestionList (see there for the keyboard)
// of SuggestionRow delegates, as tall as its rows up to 200 px and scrolling beyond, with its scroll
// bar shown for as long as it scrolls (and none while every row shows). The owner hides it while
// there is nothing to suggest.
Rectangle {
    id: box
    required property Item searchField
    property alias model: list.model
    property alias delegate: list.delegate
    // The owner's action for the suggestion at `index`.
    signal chosen(int index)

    // For the search field's Down (see SuggestionList.enterFrom).
    function enterFrom(event) {
        list.enterFrom(event)
    }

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
        searchField: box.searchField
        onChosen: index => box.chosen(index)
        // Not while the box is still being laid out (no height yet), nor for a part of a pixel.
        ScrollBar.vertical: PageScrollBar {
            policy: list.height > 0 && list.contentHeight > list.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }
    }
}
