import QtQuick
import QtQuick.Controls
import Marquelle

// One row of a SuggestionBox: as wide as the list, marked while the keyboard is in the list, and
// chosen when clicked. Its user gives what the row shows (contentItem) and its name.
ItemDelegate {
    required property int index

    width: ListView.view.width
    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4
    highlighted: ListView.isCurrentItem && ListView.view.activeFocus
    // Marked in the light selection colour, so the row's dark text still reads.
    palette.highlight: Theme.selection
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    onClicked: ListView.view.choose(index)
}
