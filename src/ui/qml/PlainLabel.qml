import QtQuick
import QtQuick.Controls

// Text that is always shown as it stands: names, paths, addresses and messages from clients and
// files are never read as markup.
Label {
    textFormat: Text.PlainText
    font.pixelSize: Theme.bodySize
}
