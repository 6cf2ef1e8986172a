import QtQuick
import QtTest
import Marquelle

// The Status screen over a status model put in each state, and over the running server with real
// clients. Each state is saved as a screenshot.
Item {
    id: root
    width: 700
    height: 640

    Component {
        id: statusView
        StatusView { anchors.fill: parent }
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
        if (item.contentItem && item.contentItem !== item) {
            const inContent = findChild(item.contentItem, name)
            if (inContent)
                return inContent
        }
        return null
    }

    function findAll(item, name, found) {
        found = found || []
        if (!item)
            return found
        if (item.objectName === name)
            found.push(item)
        const children = item.children || []
        for (let i = 0; i < children.length; ++i)
            findAll(children[i], name, found)
        return found
    }

    function visibleAll(item, name) {
        return findAll(item, name).filter(i => i.visible)
    }

    ScreenTestCase {
        id: states
        name: "StatusStates"
        when: windowShown

        function init() {
            // The configured port these states are drawn with (the live server keeps its own).
            services.setDefault("com.ostrel.Marquelle.serverPort", 18080)
        }

        function makeView(model) {
            return createTemporaryObject(statusView, root, { viewModel: model })
        }

        function snapshot(view, name) {
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("status-" + name))
        }

        function test_clientCountTexts_data() {
            return [
                { tag: "none", count: 0, text: "0 clients" },
                { tag: "one", count: 1, text: "1 client" },
                { tag: "two", count: 2, text: "2 clients" },
            ]
        }
        function test_clientCountTexts(data) {
            const model = services.statusFixture()
            services.applyListeners(model, 18080, data.count, data.count, true, 18081)
            services.applyState(model, "serverRunning", data.count, "")
            const view = makeView(model)
            const wss = findChild(view, "wssRow")
            compare(findChild(wss, "clientCountText").text, data.text)
            compare(findChild(wss, "portText").text, "18080")
            const ws = findChild(view, "wsRow")
            verify(ws.visible)
            compare(findChild(ws, "clientCountText").text, data.text)
            compare(findChild(ws, "portText").text, "18081")
        }

        function test_serverStates_data() {
            return [
                { tag: "idle", kind: "idle", colour: "#8e8e93", error: false },
                { tag: "starting", kind: "serverStarting", colour: "#ffcc00", error: false },
                { tag: "running", kind: "serverRunning", colour: "#34c759", error: false },
                { tag: "failed", kind: "serverFailed", colour: "#ff3b30", error: true },
            ]
        }
        function test_serverStates(data) {
            const model = services.statusFixture()
            services.applyListeners(model, 18080, 0, 0, false, 0)
            services.applyState(model, data.kind, 0, "Port 18080 is already in use by another application.")
            const view = makeView(model)
            compare(String(findChild(findChild(view, "wssRow"), "dot").color), data.colour)
            compare(findChild(view, "serverErrorRow").visible, data.error)
            if (data.error) {
                compare(findChild(view, "serverErrorMessage").text, "Port 18080 is already in use by another application.")
                verify(findChild(view, "retryButton").enabled)
            }
            compare(findChild(view, "restartNotice").visible, false)
            snapshot(view, "state-" + data.tag)
        }

        function test_restartNoticeWhileRunningOnAnotherPort() {
            services.setDefault("com.ostrel.Marquelle.serverPort", 18080)
            const model = services.statusFixture()
            services.applyListeners(model, 18090, 0, 0, false, 0)
            services.applyState(model, "serverRunning", 0, "")
            const view = makeView(model)
            // The port clients can reach, with the saved one beside it until the restart.
            compare(findChild(findChild(view, "wssRow"), "portText").text, "18090")
            verify(findChild(findChild(view, "wssRow"), "savedPortText").visible)
            verify(findChild(findChild(view, "wssRow"), "savedPortText").text.indexOf("18080") >= 0)
            verify(findChild(view, "restartNotice").visible)
            snapshot(view, "restart-required")
            services.applyState(model, "serverStarting", 0, "")
            verify(!findChild(view, "restartNotice").visible)
        }

        function test_plainListenerWithoutAPortHasNoRow() {
            const model = services.statusFixture()
            services.applyListeners(model, 18080, 0, 0, true, 0)
            const view = makeView(model)
            verify(!findChild(view, "wsRow").visible)
            verify(!findChild(view, "hlsRow").visible)
            verify(!findChild(view, "httpRow").visible)
        }

        function test_firewallWarningRow() {
            const model = services.statusFixture()
            const view = makeView(model)
            verify(!findChild(view, "firewallRow").visible)
            services.deliverFirewallWarning("")
            tryVerify(() => findChild(view, "firewallRow").visible)
            compare(findChild(view, "firewallMessage").text, "")
            services.deliverFirewallWarning("New client connections appear to be blocked (connection timed out). Check the system firewall (ufw or firewalld).")
            tryCompare(findChild(view, "firewallMessage"), "text",
                       "New client connections appear to be blocked (connection timed out). Check the system firewall (ufw or firewalld).")
            snapshot(view, "firewall-warning")
            services.deliverFirewallWarning(null)
            tryVerify(() => !findChild(view, "firewallRow").visible)
        }

        function test_sessionRows() {
            const model = services.statusFixture()
            const view = makeView(model)
            verify(findChild(view, "streamingEmpty").visible)
            verify(!findChild(findChild(view, "streamingHeader"), "badge").visible)
            services.applySessions(model, [
                { id: "A", deviceName: "Living Room", directoryPath: "", fileName: "Starting.mkv", currentPosition: 0, duration: 0,
                  codec: "H.264", resolution: "1920x1080", bitrate: 400000 },
                { id: "B", deviceName: "Living Room", directoryPath: "/Movies", fileName: "Live.mkv", currentPosition: 12.7, duration: 0,
                  codec: "HEVC", resolution: "3840x2160", bitrate: 6000000 },
                { id: "C", deviceName: "Bedroom", directoryPath: "/Shows/<b>Season 1</b>", fileName: "<i>Pilot</i>.mkv", currentPosition: 0, duration: 100,
                  codec: "H.264", resolution: "1280x720", bitrate: 1500 },
                { id: "D", deviceName: "Bedroom", directoryPath: "/Movies/Long", fileName: "Epic.mkv", currentPosition: 3725, duration: 7200,
                  codec: "HEVC (Blu-ray)", resolution: "1920x1080", bitrate: 2822400 },
            ])
            verify(!findChild(view, "streamingEmpty").visible)
            const badge = findChild(findChild(view, "streamingHeader"), "badge")
            verify(badge.visible)
            compare(findChild(badge, "badgeText").text, "4")
            const times = findAll(view, "sessionTime").map(t => t.text)
            compare(times, ["Starting...", "00:12", "Starting...", "1:02:05 (51%)"])
            const spinners = findAll(view, "sessionSpinner").map(s => s.visible)
            compare(spinners, [true, true, false, false])
            const bars = findAll(view, "sessionProgress")
            compare(bars[3].value, 3725 / 7200)
            compare(bars[2].value, 0)
            // A row without a folder has four lines; names from files are shown as plain text.
            const folders = findAll(view, "sessionFolder").map(f => f.visible)
            compare(folders, [false, true, true, true])
            compare(findAll(view, "sessionFile")[2].text, "<i>Pilot</i>.mkv")
            compare(findAll(view, "sessionFile")[2].textFormat, Text.PlainText)
            compare(findAll(view, "sessionBitrate").map(b => b.text), ["400 Kbps", "6 Mbps", "1.5 Kbps", "2.8 Mbps"])
            snapshot(view, "streaming-sessions")
        }

        function test_connectionRows() {
            const model = services.statusFixture()
            const view = makeView(model)
            verify(findChild(view, "connectionsEmpty").visible)
            services.applyConnections(model, [
                { id: "1", deviceName: "Kitchen iPad", clientAddress: "192.168.1.20:50512", secondsAgo: 300 },
                { id: "2", deviceName: "<b>Bold</b> TV", clientAddress: "[fe80::1]:4433", secondsAgo: 5 },
            ])
            compare(findAll(view, "connectionDevice").map(d => d.text), ["Kitchen iPad", "<b>Bold</b> TV"])
            compare(findAll(view, "connectionAddress").map(d => d.text), ["192.168.1.20:50512", "[fe80::1]:4433"])
            compare(findChild(findChild(findChild(view, "connectionsHeader"), "badge"), "badgeText").text, "2")
            snapshot(view, "connections")
        }
    }

    ScreenTestCase {
        name: "StatusLive"
        when: windowShown

        function test_theRunningServerWithItsClients() {
            const app = services.mainModel
            tryVerify(() => app.startupFinished, 30000)
            const view = createTemporaryObject(statusView, root, { viewModel: app.statusViewModel })
            view.shown.connect(app.statusScreenShown)
            app.statusScreenShown()
            tryCompare(app.statusViewModel, "serverState", "serverRunning", 30000)
            compare(String(findChild(findChild(view, "wssRow"), "dot").color), "#34c759")

            // A client that has not logged in is listed as an unknown device: the count and the
            // list agree. (Clients of earlier test files may still be connected to the same server.)
            // A polling pass has read the connections, and the list agrees with the count.
            tryVerify(() => app.statusViewModel.passCount > 0
                            && findAll(view, "connectionDevice").length === app.statusViewModel.tlsClientCount,
                      0, "the connections listed never agree with the count")
            const connectedBefore = app.statusViewModel.tlsClientCount
            const listedBefore = findAll(view, "connectionDevice").length
            compare(listedBefore, connectedBefore)
            verify(services.connectClient(""))
            verify(services.connectClient("Living Room TV"))
            tryCompare(findChild(findChild(view, "wssRow"), "clientCountText"), "text",
                       (connectedBefore + 2) + " clients", 10000)
            tryVerify(() => findAll(view, "connectionDevice").length === listedBefore + 2, 10000)
            // The next pass lists the same two (it adds no row for a connection already listed).
            const listedAt = app.statusViewModel.passCount
            tryVerify(() => app.statusViewModel.passCount > listedAt, 0, "no polling pass after the two were listed")
            compare(findAll(view, "connectionDevice").length, listedBefore + 2)
            compare(findChild(findChild(view, "connectionsHeader"), "badgeText").text, String(listedBefore + 2))
            const devices = findAll(view, "connectionDevice").map(d => d.text)
            verify(devices.indexOf("Living Room TV") >= 0, devices.join(", "))
            verify(devices.indexOf("Unknown Device") >= 0, devices.join(", "))

            // How a client connects: the names, the machine's addresses and the fingerprint.
            compare(findChild(view, "serverNameText").text, app.statusViewModel.serverName)
            verify(app.statusViewModel.serverName.length > 0)
            tryVerify(() => /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/.test(findChild(view, "fingerprintText").text.replace(/\u200b/g, "")),
                      10000, findChild(view, "fingerprintText").text)
            compare(findAll(view, "lanAddress").length, app.statusViewModel.lanAddresses.length)
            // Copy says that it copied.
            const copied = findChild(view, "fingerprintCopied")
            verify(!copied || !copied.visible)
            mouseClick(findChild(view, "copyFingerprintButton"))
            compare(services.clipboardText(), app.statusViewModel.certificateFingerprint)
            verify(findChild(view, "fingerprintCopied"), "no feedback for Copy")
            tryVerify(() => findChild(view, "fingerprintCopied").visible)
            compare(findChild(view, "fingerprintCopied").text, "Copied")
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("status-fingerprint-copied"))
            tryVerify(() => !findChild(view, "fingerprintCopied").visible, 10000)
            for (const address of findAll(view, "connectionAddress"))
                verify(address.text.startsWith("127.0.0.1:"), address.text)
            verify(findChild(view, "streamingEmpty").visible)
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("status-live-server"))

            // A client playing a film: its session shows with file, folder, device and progress.
            const session = services.startPlayback("Bedroom Tablet")
            verify(session.length > 0)
            tryVerify(() => findAll(view, "sessionFile").length === 1, 15000)
            compare(findAll(view, "sessionFile")[0].text, "film.mp4")
            compare(findAll(view, "sessionFolder")[0].text, "/Media")
            verify(!findChild(view, "streamingEmpty").visible)
            compare(findChild(findChild(findChild(view, "streamingHeader"), "badge"), "badgeText").text, "1")
            tryVerify(() => findAll(view, "sessionTime")[0].text.match(/^00:[0-2]\d \(\d+%\)$/) !== null, 15000,
                      "time text: " + findAll(view, "sessionTime")[0].text)
            verify(findAll(view, "connectionDevice").map(d => d.text).indexOf("Bedroom Tablet") >= 0)
            waitForRendering(view)
            grabImage(view).save(services.screenshotPath("status-live-playback"))
        }
    }
}
