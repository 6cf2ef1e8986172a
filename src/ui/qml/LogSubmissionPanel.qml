import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Logging section's two rows (the file-logging switch and the submit row), the "Submit Log
// Report" sheet and the two result alerts.
ColumnLayout {
    id: panel
    property LogSubmissionModel model: LogSubmissionModel {}
    readonly property alias sheet: sheet
    readonly property alias successAlert: successAlert
    readonly property alias errorAlert: errorAlert
    readonly property alias copyReferenceButton: copyReferenceButton
    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        SymbolIcon { symbol: "doc.text" }
        PlainLabel { text: "File Logging" }
        Item { Layout.fillWidth: true }
        ToggleSwitch {
            objectName: "fileLoggingSwitch"
            checked: panel.model.isLoggingEnabled
            onToggled: panel.model.isLoggingEnabled = checked
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        SymbolIcon { symbol: "arrow.up.doc" }
        PlainLabel { text: "Submit Logs" }
        Item { Layout.fillWidth: true }
        ComboBox {
            objectName: "durationMenu"
            model: panel.model.durationLabels
            currentIndex: panel.model.selectedDuration
            onActivated: index => panel.model.selectedDuration = index
            implicitContentWidthPolicy: ComboBox.WidestText
        }
        Button {
            objectName: "submitLogsButton"
            enabled: !panel.model.isSubmitting
            text: panel.model.isSubmitting ? "" : "Submit"
            onClicked: panel.model.startGathering()
            BusyIndicator {
                anchors.centerIn: parent
                width: 16
                height: 16
                visible: panel.model.isSubmitting
                running: visible
            }
        }
    }

    Dialog {
        id: sheet
        objectName: "submitLogReportSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        // 450 by 420, or the window's size when that is smaller; the form scrolls then.
        width: Math.min(450, parent ? parent.width - 16 : 450)
        height: Math.min(420, parent ? parent.height - 16 : 420)
        modal: true
        focus: true
        padding: 0
        closePolicy: panel.model.isSubmitting ? Popup.NoAutoClose : Popup.CloseOnEscape
        visible: panel.model.showContextSheet
        onClosed: {
            // Escape closes the sheet as Cancel does; after a submission the model has closed it.
            if (panel.model.showContextSheet)
                panel.model.cancelSheet()
            panel.model.presentPendingResult()
        }

        contentItem: ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.margins: 12
                PlainLabel { text: "Submit Log Report"; font.pixelSize: Theme.headlineSize; font.bold: true }
                Item { Layout.fillWidth: true }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
            // Said as the sheet opens: without a service the report cannot be sent.
            RowLayout {
                objectName: "noServiceNotice"
                visible: !panel.model.serviceConfigured
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                spacing: 8
                SymbolIcon { Layout.alignment: Qt.AlignTop; symbol: "exclamationmark.triangle.fill"; color: Theme.orange }
                PlainLabel {
                    objectName: "noServiceText"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize
                    text: "No log submission service is configured, so this report cannot be sent. Set the service's address under com.ostrel.Marquelle.logSubmissionBaseURL in ~/.config/Marquelle/defaults.json first."
                }
            }
            PageScrollView {
                id: formScroll
                objectName: "logFormScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // The form and its 12-point margins above and below: a height taken from the form
                // alone would leave its last line under the sheet's foot.
                contentHeight: form.implicitHeight + 24
            ColumnLayout {
                id: form
                width: formScroll.availableWidth - 24
                x: 12
                height: Math.max(implicitHeight, formScroll.availableHeight - 24)
                y: 12
                spacing: 6
                PlainLabel { text: "Contact Information"; color: Theme.secondaryText; font.pixelSize: Theme.subheadlineSize }
                TextField {
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholderText: "Name"
                    text: panel.model.savedName
                    maximumLength: 254
                    onTextEdited: panel.model.savedName = text
                    // Return is the sheet's default action; in the description it types a line break.
                    onAccepted: if (!panel.model.isSubmitting && panel.model.serviceConfigured) panel.model.submitGatheredLogs()
                }
                TextField {
                    objectName: "emailField"
                    Layout.fillWidth: true
                    placeholderText: "Email"
                    text: panel.model.savedEmail
                    maximumLength: 254
                    onTextEdited: panel.model.savedEmail = text
                    // Return is the sheet's default action; in the description it types a line break.
                    onAccepted: if (!panel.model.isSubmitting && panel.model.serviceConfigured) panel.model.submitGatheredLogs()
                }
                // The count sits on the description's title line, in view as the sheet opens at any
                // size: under the editor it was the form's last line, cut by the sheet's foot.
                RowLayout {
                    Layout.topMargin: 6
                    Layout.fillWidth: true
                    spacing: 8
                    PlainLabel { text: "Describe the Issue"; color: Theme.secondaryText; font.pixelSize: Theme.subheadlineSize }
                    Item { Layout.fillWidth: true }
                    PlainLabel {
                        objectName: "descriptionCounter"
                        text: panel.model.descriptionLength + "/1000 characters"
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText
                    }
                }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 100
                    background: Rectangle { color: Theme.groupBackground; border.color: Theme.separator; radius: 4 }
                    TextArea {
                        id: description
                        objectName: "descriptionEditor"
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        text: panel.model.issueDescription
                        // Tab moves on, as in every other field of the sheet; it types no tab.
                        Keys.onTabPressed: event => {
                            nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                            event.accepted = true
                        }
                        Keys.onBacktabPressed: event => {
                            nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                            event.accepted = true
                        }
                        onTextChanged: {
                            if (text === panel.model.issueDescription)
                                return
                            panel.model.issueDescription = text
                            // The model keeps the first 1000 characters; the editor shows what it kept.
                            if (text !== panel.model.issueDescription) {
                                text = panel.model.issueDescription
                                cursorPosition = length
                            }
                        }
                    }
                }
            }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
            RowLayout {
                Layout.margins: 12
                Button {
                    objectName: "sheetCancelButton"
                    text: "Cancel"
                    enabled: !panel.model.isSubmitting
                    onClicked: panel.model.cancelSheet()
                }
                Item { Layout.fillWidth: true }
                BusyIndicator { visible: panel.model.isSubmitting; running: visible; implicitWidth: 16; implicitHeight: 16; Layout.rightMargin: 8 }
                Button {
                    objectName: "sheetSubmitButton"
                    text: "Submit"
                    highlighted: true
                    enabled: !panel.model.isSubmitting && panel.model.serviceConfigured
                    onClicked: panel.model.submitGatheredLogs()
                }
            }
        }
    }

    Alert {
        id: successAlert
        objectName: "logsSubmittedAlert"
        preferredWidth: 380
        padding: 16
        title: "Logs Submitted"
        defaultButton: successOkButton
        visible: panel.model.showSuccessAlert
        onClosed: panel.model.showSuccessAlert = false
        contentItem: PlainLabel {
            objectName: "successMessage"
            wrapMode: Text.Wrap
            text: "Logs submitted successfully.\n\nYour reference ID is: " + panel.model.referenceId
        }
        footer: DialogButtonBox {
            Button {
                id: copyReferenceButton
                objectName: "copyReferenceButton"
                text: "Copy Reference ID"
                onClicked: { panel.model.copyReferenceId(); successAlert.close() }
            }
            Button {
                id: successOkButton
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: successAlert.close()
            }
        }
    }

    Alert {
        id: errorAlert
        objectName: "submissionFailedAlert"
        preferredWidth: 380
        padding: 16
        title: "Submission Failed"
        visible: panel.model.showErrorAlert
        onClosed: panel.model.showErrorAlert = false
        contentItem: PlainLabel { objectName: "errorMessage"; wrapMode: Text.Wrap; text: panel.model.errorMessage }
        footer: DialogButtonBox {
            Button {
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: errorAlert.close()
            }
        }
    }
}
