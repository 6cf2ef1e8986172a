import QtQuick
import QtQuick.Controls

// An alert: a short message and its buttons over the window. It opens with the keyboard on its
// default button, ringed, so Return answers it at once (the window presses the button with the
// keyboard) and Escape gives up, however it was opened. The default is `defaultButton` when one is
// named (where the alert destroys something, the safe one), else the button of the footer that
// accepts (a standard OK), else the footer's only button.
//
// Every alert sits in the middle of the window (not of the page that opened it), as wide as
// `preferredWidth` but never wider than the window less a margin on each side; its text wraps.
Dialog {
    id: alert
    property Item defaultButton: null
    property real preferredWidth: 400
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(preferredWidth, parent ? parent.width - 32 : preferredWidth)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    function chosenDefault() {
        if (defaultButton)
            return defaultButton
        const box = footer
        if (!box || box.itemAt === undefined)
            return null
        let only = null, count = 0
        for (let i = 0; i < box.count; ++i) {
            const button = box.itemAt(i)
            if (!button || !button.visible)
                continue
            if (button.DialogButtonBox.buttonRole === DialogButtonBox.AcceptRole)
                return button
            only = button
            ++count
        }
        return count === 1 ? only : null
    }

    onOpened: {
        const button = chosenDefault()
        if (!button || !button.visible || !button.enabled)
            return
        button.forceActiveFocus(Qt.TabFocusReason)
        // Opened again, the alert hands the keyboard back to the button that had it, as Qt's own
        // choice (no ring): it is the keyboard's all the same.
        button.focusReason = Qt.TabFocusReason
    }
}
