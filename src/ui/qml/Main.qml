import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The one main window: the sidebar of screens and the selected screen beside it. Closing it hides
// it; the server runs on, and launching the server again or "Show Main Window" in the tray brings
// it back (so does Ctrl+0 while a window of the application has the focus: X11 has no global
// shortcuts).
ApplicationWindow {
    id: window
    objectName: "main-window"
    required property var appModel
    // The one folder chooser of the window, for every screen and sheet that asks for a folder.
    readonly property alias folderChooser: folderChooser
    title: "Marquelle Server"
    // The size it had at the end of the last launch.
    width: appModel.savedWindowSize.width
    height: appModel.savedWindowSize.height
    minimumWidth: 600
    minimumHeight: 400
    visible: true
    color: Theme.windowBackground
    // Colours the style takes from the palette, made readable (4.5:1) on the backgrounds they
    // are drawn on: hints in empty fields, selected text.
    palette.placeholderText: Theme.secondaryText
    palette.highlight: Theme.accent

    // Brings the window back whatever became of it: closed, minimised or under other windows. The
    // focus goes to it as far as the window manager allows.
    function showMainWindow() {
        if (!visible) {
            appModel.windowReopened()
            show()
        }
        if (visibility === Window.Minimized)
            showNormal()
        raise()
        requestActivate()
    }

    Connections {
        target: window.appModel
        function onShowWindowRequested() { window.showMainWindow() }
    }

    // A resize is kept once the window has stayed at its new size for a moment (a drag resizes it
    // many times a second); a maximised or full-screen window keeps the size it had before.
    onWidthChanged: sizeKeeper.restart()
    onHeightChanged: sizeKeeper.restart()
    Timer {
        id: sizeKeeper
        interval: 500
        onTriggered: {
            if (window.visibility === Window.Windowed)
                window.appModel.saveWindowSize(window.width, window.height)
        }
    }

    Shortcut {
        sequence: "Ctrl+0"
        context: Qt.ApplicationShortcut
        onActivated: window.showMainWindow()
    }

    // Quitting ends the server too; closing the window does not. One sequence only: where the
    // platform's standard Quit is Ctrl+Q as well (X11), two bindings of one key are ambiguous and
    // Qt fires neither.
    Shortcut {
        objectName: "quitShortcut"
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.appModel.quitRequested()
    }

    FocusRing {
        focusItem: window.activeFocusItem
        home: window.contentItem
    }

    // When a sheet or alert closes, the keyboard goes back to the control it was opened from. Qt
    // gives it to the window's content, or to the sheet under an alert, and no control has it then.
    // Each layer (the window, and every open sheet or alert) keeps the last control that had the
    // keyboard in it; when the keyboard falls back to a layer from one that closed, that control
    // takes it again, as it had it (with its ring when the keyboard had brought it there). When that
    // control has gone meanwhile (an empty state's button, gone with what the sheet added), the
    // selected screen's first control takes it instead, so the keyboard never rests on nothing.
    QtObject {
        id: focusReturn
        property var lastControl: new Map()
        property Item lastLayer: null

        function layerOf(item) {
            const overlay = window.Overlay.overlay
            for (let at = item; at; at = at.parent) {
                if (at.parent === overlay)
                    return at
            }
            return window.contentItem
        }
        function canTakeFocus(item) {
            if (!item || !item.enabled || item.Window.window !== window)
                return false
            for (let at = item; at; at = at.parent) {
                if (!at.visible)
                    return false
            }
            return true
        }
        // The first control of the selected screen that can take the keyboard, or none.
        function firstControlOfScreen() {
            const screen = detail.item
            if (!screen)
                return null
            const first = screen.nextItemInFocusChain(true)
            for (let at = first, i = 0; at && i < 1000; at = at.nextItemInFocusChain(true), ++i) {
                if (i > 0 && at === first)
                    break
                let inside = false
                for (let up = at; up && !inside; up = up.parent)
                    inside = up === screen
                if (inside && at.activeFocusOnTab && canTakeFocus(at))
                    return at
            }
            return null
        }
        // Once the events in hand are handled: when the keyboard rests on the window's content but on
        // nothing that can take it (a control that went away), the screen's first control takes it.
        function toScreenWhenLost(reason) {
            Qt.callLater(() => {
                const now = window.activeFocusItem
                if (now && (layerOf(now) !== window.contentItem || canTakeFocus(now) && now.activeFocusOnTab))
                    return
                const first = firstControlOfScreen()
                if (first)
                    first.forceActiveFocus(reason)
            })
        }
        function focusChanged(item) {
            if (!item)
                return
            // While a popup closes the window's root holds the keyboard for a moment: no layer.
            if (item === window.contentItem.parent)
                return
            const layer = layerOf(item)
            const from = lastLayer
            lastLayer = layer
            for (const known of Array.from(lastControl.keys())) {
                if (known !== window.contentItem && !known.visible)
                    lastControl.delete(known)
            }
            if (from && from !== layer && from !== window.contentItem && !from.visible) {
                const back = lastControl.get(layer)
                if (back && canTakeFocus(back.control)) {
                    Qt.callLater(() => {
                        // Not when another sheet has taken the keyboard meanwhile (one that
                        // opened as this one closed).
                        if (!canTakeFocus(back.control) || !window.activeFocusItem
                                || layerOf(window.activeFocusItem) !== layer)
                            return
                        // A control the program had placed the keyboard on (the row the window
                        // opened on) shows it once the keys have closed the layer over it.
                        if (back.reason === Qt.OtherFocusReason && keyboardWatch.keyboardInUse)
                            back.reason = Qt.TabFocusReason
                        // Qt may have given the keyboard back to it already, but not the way it
                        // had it: then only the way changes.
                        if (back.control.activeFocus && back.control.focusReason !== undefined)
                            back.control.focusReason = back.reason
                        else
                            back.control.forceActiveFocus(back.reason)
                    })
                    return
                }
                if (layer === window.contentItem) {
                    toScreenWhenLost(back ? back.reason : Qt.OtherFocusReason)
                    return
                }
            }
            // The sidebar's rows are no Tab stops of their own (the sidebar is), but the keyboard
            // rests on them all the same: a sheet that closes hands it back to the row.
            if (!item.activeFocusOnTab && !sidebar.holdsRow(item))
                return
            let reason = item.focusReason !== undefined ? item.focusReason : Qt.OtherFocusReason
            // A control handed the keyboard back by the program keeps the way the user gave it.
            const before = lastControl.get(layer)
            if (before && before.control === item && reason !== Qt.MouseFocusReason && reason !== Qt.TabFocusReason
                    && reason !== Qt.BacktabFocusReason)
                reason = before.reason
            lastControl.set(layer, { control: item, reason: reason })
        }
    }
    onActiveFocusItemChanged: focusReturn.focusChanged(activeFocusItem)
    // Qt leaves the keyboard on a control that is hidden: that counts as losing it.
    Connections {
        target: window.activeFocusItem
        ignoreUnknownSignals: true
        function onVisibleChanged() {
            const item = window.activeFocusItem
            if (!item || item.visible || focusReturn.layerOf(item) !== window.contentItem)
                return
            // The way the user gave it the keyboard, as the window keeps it.
            const known = focusReturn.lastControl.get(window.contentItem)
            focusReturn.toScreenWhenLost(known && known.control === item ? known.reason
                                         : item.focusReason !== undefined ? item.focusReason : Qt.OtherFocusReason)
        }
    }

    // Tab on an alert's only button marks it, as Tab marks every control it moves to.
    KeyboardFocusWatch { id: keyboardWatch; window: window }

    Component.onCompleted: {
        // The keyboard has a place before the window's first frame, which on a loaded machine
        // comes a while after the window maps: the selected sidebar row, without a ring until a
        // key moves it. Keys typed meanwhile would otherwise reach no item and be dropped.
        sidebar.row(sidebar.selectedIndex()).forceActiveFocus(Qt.OtherFocusReason)
        // Then the first launch's Getting Started, which takes the keyboard from the row as it
        // opens (and hands it back to the row when it closes).
        appModel.windowAppeared()
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal

        Rectangle {
            SplitView.preferredWidth: 180
            SplitView.minimumWidth: 150
            color: "#ebebf0"
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                PlainLabel {
                    Layout.margins: 12
                    text: "Marquelle"
                    font.pixelSize: Theme.subheadlineSize
                    font.bold: true
                    color: Theme.secondaryText
                }
                // One Tab stop, as the sidebars of GNOME and KDE are, that gives the keyboard to the
                // selected row. Up and Down move it through the rows and show each page they reach
                // (Home and End go to the ends); Return shows the page of the row with the keyboard.
                // Quit is the last row: the arrows reach it without quitting, Return or Space there
                // quits. Tab goes on into the page, Shift+Tab back to the page's last control.
                ListView {
                    id: sidebar
                    objectName: "sidebar"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: window.appModel.tabs
                    interactive: false
                    // The stop itself; its rows are none. (Qt keeps a control in the Tab order once
                    // it has had the keyboard there, so the selected row cannot be the stop.)
                    activeFocusOnTab: true
                    onActiveFocusChanged: {
                        // Not when a row takes the keyboard: the list is that row's focus scope.
                        if (activeFocus && window.activeFocusItem === sidebar)
                            row(selectedIndex()).forceActiveFocus(Qt.TabFocusReason)
                    }
                    Accessible.role: Accessible.List
                    Accessible.name: "Sidebar"

                    function holdsRow(item) { return item === quitEntry || item.parent === sidebar.contentItem }
                    // The row at `index`; the one past the pages is Quit.
                    function row(index) { return index < count ? itemAtIndex(index) : quitEntry }
                    function selectedIndex() {
                        for (let i = 0; i < count; ++i) {
                            if (itemAtIndex(i).highlighted)
                                return i
                        }
                        return 0
                    }
                    // The keys the sidebar's rows share; true when `event` was one of them.
                    function rowKey(index, event) {
                        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                            return false
                        // Back past the sidebar's own stop, which would hand the keyboard straight
                        // back to its row.
                        if (event.key === Qt.Key_Backtab || event.key === Qt.Key_Tab && (event.modifiers & Qt.ShiftModifier)) {
                            sidebar.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            return true
                        }
                        let to
                        switch (event.key) {
                        case Qt.Key_Up: to = Math.max(0, index - 1); break
                        case Qt.Key_Down: to = Math.min(count, index + 1); break
                        case Qt.Key_Home: to = 0; break
                        case Qt.Key_End: to = count; break
                        case Qt.Key_Return:
                        case Qt.Key_Enter:
                            if (!event.isAutoRepeat)
                                row(index).clicked()
                            return true
                        default:
                            return false
                        }
                        const target = row(to)
                        if (to < count)
                            window.appModel.selectedTab = target.modelData.id
                        // Marked as the keyboard's, so the ring follows it; a row that holds the
                        // keyboard already (the one the window opened on, Up on the first row)
                        // takes the ring in place, as forcing its focus again changes nothing.
                        if (target.activeFocus)
                            target.focusReason = Qt.TabFocusReason
                        else
                            target.forceActiveFocus(Qt.TabFocusReason)
                        return true
                    }

                    delegate: ItemDelegate {
                        id: entry
                        required property var modelData
                        required property int index
                        objectName: "sidebar-" + modelData.id
                        // As wide as its highlight, 6 pixels in from the sidebar's edges, so its
                        // focus ring lies whole inside the sidebar (not off the window's edge or
                        // under the divider).
                        x: 6
                        width: ListView.view.width - 12
                        height: 30
                        // Reached through the sidebar's stop or its arrows; a click gives any row
                        // the keyboard, and Space chooses the row as a click does.
                        focusPolicy: Qt.ClickFocus
                        // Over its neighbours while it has the keyboard, so the row below (the
                        // selected one, with its own background) does not cut its ring.
                        z: activeFocus ? 1 : 0
                        highlighted: window.appModel.selectedTab === modelData.id
                        onClicked: window.appModel.selectedTab = modelData.id
                        Keys.onPressed: (event) => { event.accepted = sidebar.rowKey(index, event) }
                        Accessible.role: Accessible.ListItem
                        Accessible.selected: highlighted
                        background: Rectangle {
                            anchors.fill: parent
                            radius: 5
                            color: entry.highlighted ? Theme.selection : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 8
                            SymbolIcon { symbol: entry.modelData.symbol; color: Theme.blue }
                            PlainLabel { text: entry.modelData.label; Layout.fillWidth: true }
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
                ItemDelegate {
                    id: quitEntry
                    objectName: "quitButton"
                    Layout.fillWidth: true
                    Layout.leftMargin: 6
                    Layout.rightMargin: 6
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    implicitHeight: 30
                    // The sidebar's last row: reached by its arrows, not a Tab stop of its own.
                    focusPolicy: Qt.ClickFocus
                    z: activeFocus ? 1 : 0
                    // Shown when the keyboard reaches it too, so its shortcut can be read there.
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.text: "Stop the server and quit (Ctrl+Q)"
                    onClicked: window.appModel.quitRequested()
                    Keys.onPressed: (event) => { event.accepted = sidebar.rowKey(sidebar.count, event) }
                    Accessible.role: Accessible.ListItem
                    background: Rectangle {
                        anchors.fill: parent
                        radius: 5
                        color: quitEntry.hovered ? Theme.selection : "transparent"
                    }
                    contentItem: RowLayout {
                        spacing: 8
                        SymbolIcon { symbol: "power"; color: Theme.secondaryText }
                        PlainLabel { text: "Quit"; Layout.fillWidth: true }
                    }
                }
            }
        }

        Loader {
            id: detail
            objectName: "detail"
            SplitView.fillWidth: true
            sourceComponent: {
                switch (window.appModel.selectedTab) {
                case "library":
                    return libraryScreen
                case "channels":
                    return channelsScreen
                case "providers":
                    return providersScreen
                case "devices":
                    return devicesScreen
                case "settings":
                    return settingsScreen
                case "status":
                    return statusScreen
                case "about":
                    return aboutScreen
                default:
                    return locationsScreen
                }
            }
        }
    }

    FolderChooser { id: folderChooser }

    Component { id: locationsScreen; LocationsView { mainModel: window.appModel; folderChooser: window.folderChooser } }
    Component {
        id: libraryScreen
        Loader {
            sourceComponent: window.appModel.dataStoreReady ? libraryPlaceholder : libraryLoading
            Component { id: libraryLoading; LoadingView { text: "Initializing library scanner..." } }
            Component { id: libraryPlaceholder; LibraryView { mainModel: window.appModel; folderChooser: window.folderChooser } }
        }
    }
    Component {
        id: channelsScreen
        Loader {
            sourceComponent: window.appModel.channelsReady ? channelsPlaceholder : channelsLoading
            Component { id: channelsLoading; LoadingView { text: "Initializing channels..." } }
            Component { id: channelsPlaceholder; ChannelsView { windowModel: window.appModel; folderChooser: window.folderChooser } }
        }
    }
    Component {
        id: providersScreen
        Loader {
            sourceComponent: window.appModel.providerManagerReady ? providersPlaceholder : providersLoading
            Component { id: providersLoading; LoadingView { text: "Initializing providers..." } }
            Component { id: providersPlaceholder; ProvidersView { viewModel: window.appModel.providersViewModel } }
        }
    }
    Component { id: devicesScreen; DevicesView { viewModel: window.appModel.devicesViewModel } }
    Component { id: settingsScreen; SettingsView { viewModel: window.appModel.settingsViewModel } }
    Component {
        id: statusScreen
        StatusView {
            viewModel: window.appModel.statusViewModel
            onShown: window.appModel.statusScreenShown()
            onPasswordSettingRequested: window.appModel.showPasswordSetting()
        }
    }
    Component { id: aboutScreen; AboutView { onGettingStartedRequested: window.appModel.showTutorial = true } }

    Loader {
        id: tutorial
        objectName: "tutorialLoader"
        active: window.appModel.showTutorial
        sourceComponent: TutorialSheet {
            url: window.appModel.gettingStartedUrl
            visible: true
            onClosed: window.appModel.showTutorial = false
        }
    }
}
