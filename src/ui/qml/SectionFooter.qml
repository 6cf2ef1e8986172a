import QtQuick
import QtQuick.Layouts
import Marquelle

// The explanatory line under a form section.
PlainLabel {
    Layout.fillWidth: true
    Layout.leftMargin: 8
    wrapMode: Text.WordWrap
    font.pixelSize: Theme.captionSize
    color: Theme.secondaryText
}
