import QtQuick
import QtQuick.Controls

// A page or form that scrolls when it is longer than the room it has. Its scroll bar shows for as
// long as it scrolls, not only while it moves, so a page longer than the window says so; and what
// scrolls is cut at its edges rather than sliding over what lies above or below it.
ScrollView {
    id: view
    clip: true
    contentWidth: availableWidth
    ScrollBar.vertical: PageScrollBar {
        parent: view
        x: view.mirrored ? 0 : view.width - width
        y: view.topPadding
        height: view.availableHeight
        active: view.ScrollBar.horizontal.active
        policy: view.contentHeight > view.availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    }
    // The style's own vertical bar stays among the view's children once this one replaces it,
    // and draws a faint stub of a thumb at the top while the page moves: it is hidden.
    Component.onCompleted: {
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child !== ScrollBar.vertical && child.policy !== undefined && child.orientation === Qt.Vertical)
                child.visible = false
        }
    }
}
