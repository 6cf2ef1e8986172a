import QtQuick
import QtQuick.Layouts

// A named symbol of the bundled icon set, drawn in one colour.
Image {
    id: icon
    property string symbol: ""
    property color color: "#1c1c1e"
    property int size: 16
    width: size
    height: size
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: symbol.length > 0 ? "image://symbol/" + symbol + "?color=" + encodeURIComponent(String(color)) : ""
}
