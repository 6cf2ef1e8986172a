import QtQuick
import QtQuick.Controls
import QtTest
import Marquelle

// The About screen: identity, support links and the log report panel against a local service.
Item {
    id: root
    width: 700
    height: 700

    Component {
        id: aboutView
        AboutView { anchors.fill: parent }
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

    ScreenTestCase {
        name: "About"
        when: windowShown

        function snapshot(item, name) {
            waitForRendering(item)
            grabImage(item).save(services.screenshotPath(name))
        }

        function test_identityAndLinks() {
            const view = createTemporaryObject(aboutView, root)
            verify(findChild(view, "versionText").text.match(/^Version \d+\.\d+\.\d+ \(\d+\)$/))
            compare(findChild(findChild(view, "emailSupportRow"), "detail").text, "No support address is set")
            snapshot(view, "about-unconfigured")

            services.setDefault("com.ostrel.Marquelle.supportEmail", "support@example.com")
            services.setDefault("com.ostrel.Marquelle.supportWebsiteURL", "https://example.com/help")
            const configured = createTemporaryObject(aboutView, root)
            compare(findChild(findChild(configured, "emailSupportRow"), "detail").text, "support@example.com")
            mouseClick(findChild(configured, "emailSupportRow"), 5, 5)
            compare(services.lastOpenedUrl(), "mailto:support@example.com")
            mouseClick(findChild(configured, "supportWebsiteRow"), 5, 5)
            compare(services.lastOpenedUrl(), "https://example.com/help")
            snapshot(configured, "about")
        }

        function test_theSheetSaysAtOnceWhenNoServiceIsConfigured() {
            services.startLogService("unused")
            services.setDefault("com.ostrel.Marquelle.logSubmissionBaseURL", "")
            const view = createTemporaryObject(aboutView, root)
            const model = view.logPanel.model
            findChild(view, "submitLogsButton").clicked()
            tryVerify(() => view.logPanel.sheet.opened, 10000)
            // Before anything is typed: the notice, and no Submit that could only fail.
            const notice = findChild(view.logPanel.sheet.contentItem, "noServiceNotice")
            verify(notice.visible)
            verify(findChild(notice, "noServiceText").text.startsWith("No log submission service is configured"))
            verify(!findChild(view.logPanel.sheet.contentItem, "sheetSubmitButton").enabled)
            verify(findChild(view.logPanel.sheet.contentItem, "sheetCancelButton").enabled)
            waitForRendering(view)
            grabImage(Overlay.overlay).save(services.screenshotPath("about-log-report-no-service"))
            findChild(view.logPanel.sheet.contentItem, "sheetCancelButton").clicked()
            tryVerify(() => !view.logPanel.sheet.visible)
            verify(!model.showErrorAlert)

            // With a service set, the next opening has no notice.
            services.startLogService("MQ-1")
            findChild(view, "submitLogsButton").clicked()
            tryVerify(() => view.logPanel.sheet.opened, 10000)
            verify(!findChild(view.logPanel.sheet.contentItem, "noServiceNotice").visible)
            verify(findChild(view.logPanel.sheet.contentItem, "sheetSubmitButton").enabled)
            findChild(view.logPanel.sheet.contentItem, "sheetCancelButton").clicked()
            tryVerify(() => !view.logPanel.sheet.visible)
        }

        function test_escapeClosesTheSheetLikeCancel() {
            services.startLogService("unused")
            const view = createTemporaryObject(aboutView, root)
            const model = view.logPanel.model
            findChild(view, "submitLogsButton").clicked()
            tryVerify(() => model.showContextSheet, 10000)
            tryVerify(() => view.logPanel.sheet.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !view.logPanel.sheet.visible)
            verify(!model.showContextSheet)
            verify(!model.showErrorAlert)
            verify(!model.showSuccessAlert)
            verify(!model.isSubmitting)
        }

        function test_returnInAContactFieldSubmits() {
            services.startLogService("MQ-2026-0043")
            const view = createTemporaryObject(aboutView, root)
            const model = view.logPanel.model
            findChild(view, "submitLogsButton").clicked()
            tryVerify(() => model.showContextSheet, 10000)
            const sheet = view.logPanel.sheet
            tryVerify(() => sheet.opened)
            // Return in the description is a line break, not a submission.
            const editor = findChild(sheet.contentItem, "descriptionEditor")
            editor.forceActiveFocus()
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_B)
            compare(editor.text, "a\nb")
            verify(model.showContextSheet)
            verify(!model.isSubmitting)
            // Return in the e-mail field is the default action.
            findChild(sheet.contentItem, "emailField").forceActiveFocus()
            keyClick(Qt.Key_Return)
            tryVerify(() => model.showSuccessAlert, 15000)
            compare(model.referenceId, "MQ-2026-0043")
            view.logPanel.successAlert.close()
            tryVerify(() => !model.showSuccessAlert)
        }

        function test_logReportIsSubmittedAndItsReferenceCopied() {
            services.startLogService("MQ-2026-0042")
            const view = createTemporaryObject(aboutView, root)
            const menu = findChild(view, "durationMenu")
            compare(menu.count, 5)
            compare(menu.currentText, "Last 1 hour")
            compare(menu.textAt(0), "Last 15 minutes")
            compare(menu.textAt(4), "Last 4 hours")

            findChild(view, "submitLogsButton").clicked()
            const model = view.logPanel.model
            tryVerify(() => model.showContextSheet, 10000)
            const sheet = view.logPanel.sheet
            tryVerify(() => sheet.opened)
            const editor = findChild(sheet.contentItem, "descriptionEditor")
            editor.text = "The film stops after ten minutes."
            compare(findChild(sheet.contentItem, "descriptionCounter").text, "33/1000 characters")
            editor.text = "x".repeat(1200)
            compare(model.descriptionLength, 1000)
            compare(findChild(sheet.contentItem, "descriptionCounter").text, "1000/1000 characters")
            tryCompare(editor, "length", 1000)
            editor.text = "The film stops after ten minutes."
            waitForRendering(sheet.contentItem)
            grabImage(Overlay.overlay).save(services.screenshotPath("about-log-report-sheet"))

            findChild(sheet.contentItem, "sheetSubmitButton").clicked()
            tryVerify(() => model.showSuccessAlert, 15000)
            const alert = view.logPanel.successAlert
            tryVerify(() => alert.opened)
            compare(alert.contentItem.text,
                    "Logs submitted successfully.\n\nYour reference ID is: MQ-2026-0042")
            waitForRendering(alert.contentItem)
            grabImage(Overlay.overlay).save(services.screenshotPath("about-logs-submitted"))
            view.logPanel.copyReferenceButton.clicked()
            compare(services.clipboardText(), "MQ-2026-0042")
            tryVerify(() => !model.showSuccessAlert)
        }
    }
}
