import QtQuick
import QtQuick.Controls

// The suggestions under a search field, by keyboard as by pointer. Down in the field (see
// enterFrom) or Tab moves into the list with the first suggestion marked; Up and Down move the
// mark, Up from the first goes back to the field; Return or Space chooses the marked one and the
// keyboard goes back to the field for the next search. Rows call choose(index) when clicked.
ListView {
    id: list
    required property Item searchField
    // The owner's action for the suggestion at `index`.
    signal chosen(int index)

    // A stop for Tab while it shows (a hidden list is passed over).
    activeFocusOnTab: true
    currentIndex: -1
    keyNavigationEnabled: true
    highlightMoveDuration: 0
    onActiveFocusChanged: {
        if (activeFocus && count > 0 && (currentIndex < 0 || currentIndex >= count))
            currentIndex = 0
    }

    // For the field's Down: into the list, at its first suggestion.
    function enterFrom(event) {
        if (count === 0) {
            event.accepted = false
            return
        }
        currentIndex = 0
        forceActiveFocus(Qt.TabFocusReason)
    }
    function choose(index) {
        if (index < 0 || index >= count)
            return
        // Choosing rebuilds the list; the field stays.
        const field = searchField
        chosen(index)
        field.forceActiveFocus(Qt.TabFocusReason)
    }

    Keys.onReturnPressed: choose(currentIndex)
    Keys.onEnterPressed: choose(currentIndex)
    Keys.onSpacePressed: choose(currentIndex)
    Keys.onUpPressed: event => {
        if (currentIndex <= 0)
            searchField.forceActiveFocus(Qt.BacktabFocusReason)
        else
            event.accepted = false
    }
}
