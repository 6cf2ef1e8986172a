import QtQuick
import QtQuick.Layouts

// The header of a form section: a symbol and a title, optionally followed by a count badge.
RowLayout {
    property string title: ""
    property string symbol: ""
    property int badgeCount: 0
    property bool showBadge: false
    spacing: 6
    SymbolIcon { symbol: parent.symbol; color: Theme.secondaryText; size: 14 }
    PlainLabel {
        text: parent.title
        color: Theme.secondaryText
        font.pixelSize: Theme.subheadlineSize
        font.weight: Font.Medium
    }
    Item { Layout.fillWidth: true }
    CountBadge { objectName: "badge"; visible: parent.showBadge; count: parent.badgeCount }
}
