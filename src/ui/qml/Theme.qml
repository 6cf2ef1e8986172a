pragma Singleton
import QtQuick

QtObject {
    readonly property color primaryText: "#1d1d1f"
    // Texts reach a contrast of 4.5:1 on every background the screens put them on (window,
    // group, sidebar, sheet and button faces); the bright system colours below are for symbols.
    readonly property color secondaryText: "#5f5f64"
    readonly property color tertiaryText: "#a1a1a6"
    readonly property color windowBackground: "#f2f2f7"
    readonly property color groupBackground: "#ffffff"
    readonly property color separator: "#d8d8dc"
    readonly property color green: "#34c759"
    readonly property color red: "#ff3b30"
    readonly property color yellow: "#ffcc00"
    readonly property color gray: "#8e8e93"
    readonly property color orange: "#ff9500"
    readonly property color blue: "#007aff"
    readonly property color selection: "#d9e8fb"
    readonly property color warningText: "#b83200"
    readonly property color errorText: "#c0000f"
    readonly property color linkText: "#0058d0"
    // Highlighted buttons and chosen segments, with white text on them.
    readonly property color accent: "#0058d0"
    readonly property color focusRing: "#0050d0"
    // A scroll bar's thumb, and while it is dragged: 3:1 and more against the window's and the
    // groups' backgrounds, as controls need.
    readonly property color scrollThumb: "#7c7c80"
    readonly property color scrollThumbPressed: "#5f5f64"
    // The widest a form of label and value rows grows: in a wide window a value or button at the
    // window's far edge stands too far from its label for the eye to pair them.
    readonly property int formMaxWidth: 680
    readonly property int captionSize: 11
    readonly property int bodySize: 13
    readonly property int subheadlineSize: 12
    readonly property int headlineSize: 15
    readonly property int title2Size: 20
    readonly property string monospaceFamily: "monospace"
    // The application's own font: an empty family would let the font system pick a serif one.
    readonly property string bodyFamily: Qt.application.font.family
}
