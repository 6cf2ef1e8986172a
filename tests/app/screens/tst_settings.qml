import QtQuick
import QtTest
import Marquelle

// The Settings screen over a settings manager read from the private home: typed ports filtered and
// tested, the conflict messages in their order, saving by group with Return and the button, the
// restart notice, and setting the server password (never shown back).
Item {
    id: root
    width: 700
    height: 900

    Component {
        id: settingsView
        SettingsView { anchors.fill: parent }
    }

    function findChild(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findChild(children[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item)
            return findChild(item.contentItem, name)
        return null
    }

    ScreenTestCase {
        id: test
        name: "SettingsScreen"
        when: windowShown

        readonly property var listenerKeys: [
            "com.ostrel.Marquelle.plainWSEnabled", "com.ostrel.Marquelle.plainWSPort",
            "com.ostrel.Marquelle.hlsEnabled", "com.ostrel.Marquelle.hlsPort",
            "com.ostrel.Marquelle.httpPollEnabled", "com.ostrel.Marquelle.httpPollPort"]
        property var savedServerPort: null
        property var model: null
        property var view: null

        function init() {
            // The running server has read its settings before these tests change them.
            tryVerify(() => services.mainModel.startupFinished, 30000)
            savedServerPort = admin.storedDefault("com.ostrel.Marquelle.serverPort")
            for (const key of listenerKeys)
                admin.removeDefault(key)
            model = admin.freshSettingsModel()
            view = createTemporaryObject(settingsView, root, { viewModel: model })
            waitForRendering(view)
        }

        function cleanup() {
            services.setDefault("com.ostrel.Marquelle.serverPort", savedServerPort)
            for (const key of listenerKeys)
                admin.removeDefault(key)
        }

        function field(name) { return findChild(view, name) }
        function message(name) {
            const label = findChild(view, name + "Message")
            return label.visible ? label.text : ""
        }
        function typeInto(name, text) {
            const input = field(name)
            input.forceActiveFocus()
            input.selectAll()
            keyClick(Qt.Key_Backspace)
            for (const character of text)
                keyClick(character)
        }
        function snapshot(name) {
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("settings-" + name))
        }

        function test_shownWithStoredValues() {
            compare(field("portField").text, String(savedServerPort))
            compare(model.hlsPortText, "18082")
            verify(field("hlsPortField").visible)
            verify(!field("plainPortField").visible)
            verify(!findChild(view, "saveChangesButton").enabled)
            compare(field("passwordField").text, "")
            snapshot("initial")
        }

        // Every text item under `item`, in the order the screen lays them out.
        function shownTexts(item, into) {
            if (!item)
                return into
            if (item.visible === false)
                return into
            if (typeof item.text === "string" && item.text.length > 0 && item.font !== undefined)
                into.push(item.text)
            const children = item.children || []
            for (let i = 0; i < children.length; ++i)
                shownTexts(children[i], into)
            if (item.contentItem && item.contentItem !== item)
                shownTexts(item.contentItem, into)
            return into
        }

        // The section headers in tree order, as title and symbol.
        function headers(item, into, seen) {
            seen = seen || []
            if (!item || seen.indexOf(item) >= 0)
                return into
            seen.push(item)
            if (typeof item.title === "string" && typeof item.symbol === "string" && item.badgeCount !== undefined)
                into.push(item.title + " | " + item.symbol)
            const children = item.children || []
            for (let i = 0; i < children.length; ++i)
                headers(children[i], into, seen)
            if (item.contentItem && item.contentItem !== item)
                headers(item.contentItem, into, seen)
            return into
        }

        function test_sectionHeadersAndSymbols() {
            compare(headers(view, []), [
                "Security | lock",
                "Secure WebSocket | network",
                "Plain WebSocket (No TLS) | lock.open",
                "HLS (HTTP) | play.tv",
                "HTTP Polling (watchOS) | applewatch"])
        }

        function test_sectionTextsInOrder() {
            const shown = shownTexts(view, [])
            const expected = [
                "Security",
                "Secure WebSocket", "Valid range: 1024-65535",
                "Plain WebSocket (No TLS)", "Enable Plain WebSocket Listener",
                "Accepts unencrypted WebSocket connections. Use when an upstream proxy (e.g., Caddy, nginx) terminates TLS.",
                "HLS (HTTP)", "Enable HLS Server", "Serves HLS playlists and segments over HTTP for Apple Watch.",
                "HTTP Polling (watchOS)", "Enable HTTP Polling Server",
                "Accepts HTTP polling connections from Apple Watch clients that cannot use WebSocket.",
                "Save Changes"]
            let from = 0
            for (const text of expected) {
                const at = shown.indexOf(text, from)
                verify(at >= 0, "\"" + text + "\" is shown after the texts before it; shown: " + JSON.stringify(shown))
                from = at + 1
            }
        }

        function test_typedPortsAreFilteredAndRanged_data() {
            return [
                { tag: "letters dropped", typed: "80a80", field: "8080", message: "" },
                { tag: "below range", typed: "1023", field: "1023", message: "Port must be between 1024 and 65535" },
                { tag: "lowest", typed: "1024", field: "1024", message: "" },
                { tag: "highest", typed: "65535", field: "65535", message: "" },
                { tag: "above range", typed: "65536", field: "65536", message: "Port must be between 1024 and 65535" },
                { tag: "empty", typed: "", field: "", message: "Port must be between 1024 and 65535" },
            ]
        }
        function test_typedPortsAreFilteredAndRanged(data) {
            typeInto("portField", data.typed)
            compare(field("portField").text, data.field)
            compare(message("portField"), data.message)
            compare(findChild(view, "saveChangesButton").enabled, data.message === "")
        }

        function test_otherNumeralsStayButHaveNoPortValue() {
            model.portText = "²"
            compare(model.portText, "²")
            compare(message("portField"), "Port must be between 1024 and 65535")
            verify(!model.canSave)
            model.portText = "0" + savedServerPort
            verify(!model.canSave, "leading zeros: the same port, so nothing is modified")
        }

        function test_conflictsReadByField() {
            // Off: a grey track with the knob at its left; on: a blue one with the knob at its right.
            const plain = findChild(view, "plainSwitch")
            compare(plain.checked, false)
            compare(String(findChild(plain, "switchTrack").color), "#c7c7cc")
            verify(findChild(plain, "switchKnob").x + findChild(plain, "switchKnob").width / 2 < findChild(plain, "switchTrack").width / 2)
            mouseClick(findChild(view, "plainSwitch"))
            compare(findChild(view, "plainSwitch").checked, true)
            compare(String(findChild(plain, "switchTrack").color), String(Theme.blue))
            verify(findChild(plain, "switchKnob").x + findChild(plain, "switchKnob").width / 2 > findChild(plain, "switchTrack").width / 2)
            verify(model.plainWSEnabled)
            typeInto("plainPortField", model.portText)
            compare(message("plainPortField"), "Must be different from the TLS port")
            mouseClick(findChild(view, "httpPollSwitch"))
            compare(message("httpPollPortField"), "", "turning a listener on does not test its port")
            typeInto("plainPortField", "18081")
            typeInto("httpPollPortField", "18082")
            compare(message("httpPollPortField"), "Must be different from the Secure HLS port")
            compare(message("hlsPortField"), "")
            typeInto("httpPollPortField", "18083")
            typeInto("hlsPortField", "18083")
            compare(message("hlsPortField"), "Must be different from the HTTP Polling port")
            compare(message("httpPollPortField"), "Must be different from the Secure HLS port")
            verify(!findChild(view, "saveChangesButton").enabled)
            compare(findChild(view, "plainSwitch").checked, true)
            compare(findChild(view, "httpPollSwitch").checked, true)
            snapshot("conflicts")
            // Ending the conflict from the later field leaves the earlier message until it is typed in.
            typeInto("httpPollPortField", "18084")
            compare(message("hlsPortField"), "Must be different from the HTTP Polling port")
            compare(message("httpPollPortField"), "")
            verify(findChild(view, "saveChangesButton").enabled)
        }

        function test_changedPortSavedWithRestartNotice() {
            typeInto("portField", "19090")
            mouseClick(findChild(view, "saveChangesButton"))
            compare(admin.storedDefault("com.ostrel.Marquelle.serverPort"), 19090)
            const alert = findChild(view, "restartAlert")
            tryVerify(() => alert.opened)
            compare(alert.title, "Restart Required")
            snapshot("restart-required")
            alert.accept()
            tryVerify(() => !alert.visible)
            verify(!model.showRestartAlert)
            verify(!findChild(view, "saveChangesButton").enabled)
            // A later change raises it again.
            mouseClick(findChild(view, "hlsSwitch"))
            mouseClick(findChild(view, "saveChangesButton"))
            compare(admin.storedDefault("com.ostrel.Marquelle.hlsEnabled"), false)
            tryVerify(() => alert.opened)
            alert.accept()
        }

        function test_returnSavesValidGroupsOnly() {
            mouseClick(findChild(view, "httpPollSwitch"))
            typeInto("httpPollPortField", "18090")
            typeInto("hlsPortField", "1000")
            compare(message("hlsPortField"), "Port must be between 1024 and 65535")
            field("httpPollPortField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(admin.storedDefault("com.ostrel.Marquelle.httpPollEnabled"), true)
            compare(admin.storedDefault("com.ostrel.Marquelle.httpPollPort"), 18090)
            compare(admin.storedDefault("com.ostrel.Marquelle.hlsPort"), undefined)
            verify(!findChild(view, "saveChangesButton").enabled)
            compare(message("hlsPortField"), "Port must be between 1024 and 65535")
        }

        function test_returnNeverSavesATLSPortAnotherListenerUses() {
            typeInto("portField", "18082")
            field("portField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(admin.storedDefault("com.ostrel.Marquelle.serverPort"), savedServerPort)
            verify(!model.showRestartAlert)
            // A free port is saved by Return alone, and only that group.
            mouseClick(findChild(view, "hlsSwitch"))
            typeInto("portField", "18085")
            field("portField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(admin.storedDefault("com.ostrel.Marquelle.serverPort"), 18085)
            compare(admin.storedDefault("com.ostrel.Marquelle.hlsEnabled"), undefined)
            tryVerify(() => findChild(view, "restartAlert").opened)
            findChild(view, "restartAlert").accept()
        }

        function test_passwordSetAndChangedNeverShown() {
            admin.removePassword()
            verify(!model.passwordSet)
            tryVerify(() => findChild(view, "passwordMissingText").visible)
            compare(findChild(view, "passwordMissingText").text,
                    "No server password is set. Clients cannot log in until you set one.")
            snapshot("no-password")
            typeInto("passwordField", "  new secret ")
            compare(field("passwordField").echoMode, TextInput.Password)
            verify(String(findChild(view, "revealButton").icon.source).startsWith("image://symbol/eye?"))
            mouseClick(findChild(view, "revealButton"))
            compare(field("passwordField").echoMode, TextInput.Normal)
            verify(String(findChild(view, "revealButton").icon.source).startsWith("image://symbol/eye.slash?"))
            compare(field("passwordField").text, "  new secret ")
            verify(findChild(view, "saveChangesButton").enabled)
            snapshot("password-typed")
            verify(!findChild(view, "passwordSavedRow").visible)
            mouseClick(findChild(view, "saveChangesButton"))
            verify(admin.checkPassword("  new secret "))
            verify(!admin.checkPassword("new secret"))
            verify(model.passwordSet)
            // The screen says when the password was saved.
            tryVerify(() => findChild(view, "passwordSavedRow").visible)
            verify(/^Password saved today at \d\d:\d\d\.$/.test(findChild(view, "passwordSavedText").text),
                   findChild(view, "passwordSavedText").text)
            verify(!findChild(view, "passwordMissingText").visible)
            compare(field("passwordField").text, "", "the stored password is never shown back")
            compare(admin.storedDefault("com.ostrel.Marquelle.masterPassword"), undefined)
            verify(!model.showRestartAlert, "a password takes effect at once: no restart")
            // Return in the field changes it again.
            typeInto("passwordField", "open sesame")
            keyClick(Qt.Key_Return)
            verify(admin.checkPassword("open sesame"))
            snapshot("password-set")
        }

        function test_passwordComesFirstAndCanBeFocusedFromElsewhere() {
            // At the window's smallest size the password field is on the first screenful.
            root.width = 420
            root.height = 400
            waitForRendering(view)
            const passwordField = field("passwordField")
            const top = passwordField.mapToItem(view, 0, 0).y
            verify(top >= 0 && top + passwordField.height <= 400, "the field is at " + top)
            verify(!passwordField.activeFocus)
            model.requestPasswordFocus()
            tryVerify(() => passwordField.activeFocus)
            verify(!model.passwordFocusRequested)
            snapshot("password-focused-small")
            root.width = 700
            root.height = 900
        }
    }
}
