import QtQuick

// The window's one focus ring: drawn round the control that the keyboard reached (and round a text
// field being typed in, however it got there), and that control scrolled into view when it sits
// in a scrolling page. One ring for every control, in one colour that reads on every background:
// the style's own marks vanish on highlighted buttons and on switches that are on, and custom
// buttons have none.
Rectangle {
    id: ring
    objectName: "focusRing"
    // The window's activeFocusItem, and where the ring waits while no control is marked.
    required property Item focusItem
    required property Item home
    readonly property Item target: markedItem(focusItem)
    // Drawn just inside the control where a clipping view would cut a ring round it.
    property bool inset: false

    parent: target ? target : home
    visible: target !== null
    anchors.fill: parent
    anchors.margins: inset ? 1 : -3
    z: 1000
    radius: 5
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing

    function isFlickable(item) {
        return item.contentY !== undefined && item.contentHeight !== undefined && item.contentItem !== undefined
               && item.flickableDirection !== undefined
    }

    function markedItem(item) {
        if (!item)
            return null
        // The text inside a control that takes the keyboard through it (a spin box, an editable
        // combo box) is marked by the control round it.
        const control = item.parent
        if (item.visualFocus === undefined && control && control.contentItem === item && control.visualFocus !== undefined)
            return control.visualFocus ? control : null
        const typedIn = item.placeholderText !== undefined && item.cursorPosition !== undefined
        if (item.visualFocus !== true && !typedIn)
            return null
        // A text area that scrolls is marked by its frame, the scrolling view round it: a ring on
        // the text itself would be cut by the view.
        if (typedIn && item.parent && item.parent.parent && isFlickable(item.parent.parent)) {
            const view = item.parent.parent
            return view.parent && view.parent.contentItem === view ? view.parent : view
        }
        return item
    }

    // Scrolls every page that holds `item` so that it shows with a little room round it.
    function bringIntoView(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (!isFlickable(at) || at.contentHeight <= at.height)
                continue
            const top = item.mapToItem(at.contentItem, 0, 0).y - 8
            const bottom = top + item.height + 16
            const lowest = at.originY + at.contentHeight - at.height
            if (top < at.contentY)
                at.contentY = Math.max(at.originY, top)
            else if (bottom > at.contentY + at.height)
                at.contentY = Math.min(lowest, bottom - at.height)
        }
    }

    // Whether a ring round `item` shows whole inside every view that clips it, the item itself
    // included: the ring is its child, so an item that clips (a scrolling view) cuts a ring drawn
    // outside it.
    function fitsOutside(item) {
        for (let at = item; at; at = at.parent) {
            if (!at.clip)
                continue
            const corner = item.mapToItem(at, 0, 0)
            if (corner.x < 3 || corner.y < 3 || corner.x + item.width > at.width - 3 || corner.y + item.height > at.height - 3)
                return false
        }
        return true
    }

    // A control that has only just appeared (one handed the keyboard as it takes another's place)
    // is laid out with the next frame: it is brought into view again where it lies then.
    property bool revealAfterFrame: false
    Connections {
        target: ring.Window.window
        enabled: ring.revealAfterFrame
        function onFrameSwapped() {
            ring.revealAfterFrame = false
            if (!ring.target)
                return
            ring.bringIntoView(ring.target)
            ring.inset = !ring.fitsOutside(ring.target)
        }
    }

    onTargetChanged: {
        if (!target)
            return
        bringIntoView(target)
        inset = !fitsOutside(target)
        revealAfterFrame = true
    }
}
