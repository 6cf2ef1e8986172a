import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Marquelle

// The Library screen's validation card: the run that tests each video file for playback with its
// progress, its results, Resume and Clear History, with the sheet of recorded failures and the question
// before the history is cleared.
LibrarySection {
    id: validationSection
    objectName: "validationSection"
    title: "Library Validation"
    required property LibraryViewModel viewModel
    readonly property string validationState: viewModel.hasValidationProgress ? "running"
                                              : viewModel.hasValidationResults ? "results" : "ready"

    // The keyboard stays with the validation, as with the scan. Validate Now and Resume
    // Validation hand it to Stop, which takes their place while the run goes on; when
    // the run ends or is stopped it goes to the result: View Results where there are
    // failures, else Resume Validation (Validate Now when nothing was recorded). While
    // none of them can take it (the card changing state, a start button waiting for
    // other work to end) the section holds it. Left on a button as it goes, it would be
    // sent on to the next control, or to the top of the page.
    property int keyboardReason: Qt.OtherFocusReason
    function keepKeyboard(reason) {
        keyboardReason = reason
        forceActiveFocus(reason)
    }
    // Where the keyboard belongs now, or null while that control cannot take it.
    function keyboardPlace() {
        const place = validationState === "running" ? stopValidationButton
                    : viewResultsButton.visible ? viewResultsButton
                    : validationState === "results" ? resumeValidationButton : validateNowButton
        return place.visible && place.enabled ? place : null
    }
    function settleKeyboard() {
        for (const button of [validateNowButton, viewCurrentFailuresButton, stopValidationButton,
                              viewResultsButton, resumeValidationButton]) {
            if (button.activeFocus && !(button.visible && button.enabled))
                keepKeyboard(button.focusReason)
        }
        if (!activeFocus)
            return
        const place = keyboardPlace()
        if (place)
            place.forceActiveFocus(keyboardReason)
    }
    // Pressed: the card takes the keyboard before the button goes.
    function pressed(button) {
        if (button.activeFocus)
            keepKeyboard(button.focusReason)
    }
    Connections {
        target: viewModel
        function onValidationChanged() { validationSection.settleKeyboard() }
        function onScanChanged() { validationSection.settleKeyboard() }
    }
    // Ready.
    RowLayout {
        objectName: "validationReady"
        visible: validationSection.validationState === "ready"
        Layout.fillWidth: true
        spacing: 12
        SymbolIcon { symbol: "checkmark.circle.fill"; size: 22; color: Theme.green }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            PlainLabel { objectName: "validationReadyTitle"; text: "Ready to Validate"; font.weight: Font.Medium }
            PlainLabel {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Test video files to verify they can be transcoded for playback"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        Button {
            id: validateNowButton
            objectName: "validateNowButton"
            enabled: !viewModel.busy
            text: "Validate Now"
            highlighted: true
            icon.source: "image://symbol/checkmark.shield"
            onVisibleChanged: validationSection.settleKeyboard()
            onEnabledChanged: validationSection.settleKeyboard()
            onClicked: {
                validationSection.pressed(validateNowButton)
                viewModel.startValidation()
                validationSection.settleKeyboard()
            }
        }
    }
    // Running.
    RowLayout {
        visible: validationSection.validationState === "running"
        Layout.fillWidth: true
        spacing: 12
        BusyIndicator { running: visible; implicitWidth: 24; implicitHeight: 24; scale: 0.8 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            PlainLabel { objectName: "validationRunningTitle"; text: "Validating Library..."; font.weight: Font.Medium }
            PlainLabel {
                objectName: "validationPath"
                Layout.fillWidth: true
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                elide: Text.ElideMiddle
                text: viewModel.validationPath
            }
        }
    }
    ColumnLayout {
        visible: validationSection.validationState === "running"
        Layout.fillWidth: true
        spacing: 4
        ProgressBar {
            objectName: "validationBar"
            Layout.fillWidth: true
            from: 0
            to: Math.max(viewModel.validationTotal, 1)
            value: viewModel.filesValidated
        }
        PlainLabel {
            objectName: "validationCount"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            text: viewModel.filesValidated + " of " + viewModel.validationTotal + " files validated"
        }
        PlainLabel {
            objectName: "validationProgressSummary"
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            text: viewModel.progressSuccessCount + " succeeded \u2022 " + viewModel.progressFailureCount + " failed"
        }
    }
    Button {
        id: viewCurrentFailuresButton
        objectName: "viewCurrentFailuresButton"
        visible: validationSection.validationState === "running"
        text: "View Current Failures"
        flat: true
        onVisibleChanged: validationSection.settleKeyboard()
        onClicked: validationSection.showingValidationResults = true
    }
    Button {
        id: stopValidationButton
        objectName: "stopValidationButton"
        visible: validationSection.validationState === "running"
        text: "Stop"
        flat: true
        palette.buttonText: Theme.errorText
        onVisibleChanged: validationSection.settleKeyboard()
        onClicked: {
            validationSection.pressed(stopValidationButton)
            viewModel.cancelValidation()
            validationSection.settleKeyboard()
        }
    }
    // Results.
    RowLayout {
        visible: validationSection.validationState === "results"
        Layout.fillWidth: true
        spacing: 12
        readonly property bool clean: viewModel.validationFailureCount === 0
        // Stopped before its end: the run says how far it got, never that it succeeded.
        readonly property bool stopped: viewModel.validationStoppedText.length > 0
        SymbolIcon {
            objectName: "validationResultsSymbol"
            symbol: parent.stopped ? "pause.circle.fill" : parent.clean ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            size: 22
            color: parent.stopped || !parent.clean ? Theme.orange : Theme.green
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            PlainLabel {
                objectName: "validationResultsTitle"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.weight: Font.Medium
                text: parent.parent.stopped ? viewModel.validationStoppedText
                      : parent.parent.clean ? (viewModel.validationSuccessCount === 1 ? "1 file validated successfully"
                                               : viewModel.validationSuccessCount + " files validated successfully")
                      : "Validation completed with failures"
            }
            PlainLabel {
                objectName: "validationResultsSummary"
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                text: viewModel.validationSuccessCount + " succeeded \u2022 " + viewModel.validationFailureCount + " failed"
            }
        }
    }
    // A run that had nothing to do says so: it shows its progress only for a moment.
    PlainLabel {
        objectName: "validationNothingLeft"
        visible: validationSection.validationState !== "running" && viewModel.validationFoundNothing
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
        text: validationSection.validationState === "results"
              ? "No files left to validate: every video file of the library has a result. Files added later are validated when you resume."
              : "No video files in the library to validate."
    }
    Button {
        id: viewResultsButton
        objectName: "viewResultsButton"
        visible: validationSection.validationState === "results" && viewModel.validationFailureCount > 0
        text: "View Results"
        highlighted: true
        onVisibleChanged: validationSection.settleKeyboard()
        onClicked: validationSection.showingValidationResults = true
    }
    RowLayout {
        visible: validationSection.validationState === "results"
        spacing: 8
        Button {
            id: resumeValidationButton
            objectName: "resumeValidationButton"
            enabled: !viewModel.busy
            text: "Resume Validation"
            highlighted: true
            icon.source: "image://symbol/checkmark.shield"
            // The tooltip shows under the pointer and when the keyboard reaches the button, below it,
            // clear of the card's result above. Once pressed it stays hidden while the answer is on
            // the card (the keyboard comes back here when the run ends): until the pointer comes to
            // the button anew, the keyboard goes to another control or the results are gone.
            hoverEnabled: true
            property bool answered: false
            // Where the pointer pressed it, in the window: the button coming back under a pointer
            // that has not moved, or moving away from under it, is no new visit.
            property point answeredAt: Qt.point(-1, -1)
            Accessible.description: resumeTip.text
            ToolTip {
                id: resumeTip
                objectName: "resumeTip"
                y: resumeValidationButton.height + 6
                visible: (resumeValidationButton.hovered || resumeValidationButton.visualFocus)
                         && !resumeValidationButton.answered
                text: "Validates the files without a result: those added since, or left by a stopped run"
            }
            HoverHandler {
                onHoveredChanged: {
                    const at = point.scenePosition
                    if (hovered && resumeValidationButton.visible
                            && (Math.abs(at.x - resumeValidationButton.answeredAt.x) > 1
                                || Math.abs(at.y - resumeValidationButton.answeredAt.y) > 1))
                        resumeValidationButton.answered = false
                }
            }
            Connections {
                target: validationSection.viewModel
                function onValidationChanged() {
                    if (!validationSection.viewModel.hasValidationResults)
                        resumeValidationButton.answered = false
                }
            }
            // The keyboard passes through the card and Stop while the run goes on.
            Connections {
                target: validationSection.Window.window
                function onActiveFocusItemChanged() {
                    const item = validationSection.Window.activeFocusItem
                    if (item !== resumeValidationButton && item !== validationSection && item !== stopValidationButton)
                        resumeValidationButton.answered = false
                }
            }
            onVisibleChanged: validationSection.settleKeyboard()
            onEnabledChanged: validationSection.settleKeyboard()
            onClicked: {
                answered = true
                answeredAt = mapToItem(null, pressX, pressY)
                validationSection.pressed(resumeValidationButton)
                viewModel.startValidation()
                validationSection.settleKeyboard()
            }
        }
        Button {
            objectName: "clearHistoryButton"
            text: "Clear History"
            icon.source: "image://symbol/trash"
            onClicked: validationSection.showingClearHistoryConfirmation = true
        }
    }
    readonly property alias resultsSheet: validationResults
    property bool showingValidationResults: false
    property bool showingClearHistoryConfirmation: false
    onShowingValidationResultsChanged: showingValidationResults ? validationResults.open() : validationResults.close()
    onShowingClearHistoryConfirmationChanged: showingClearHistoryConfirmation ? clearHistoryAlert.open() : clearHistoryAlert.close()

    // The recorded failures, read live: rows are added while a run records more. 760 by 500, or
    // the window less a margin when that is smaller; the title bar with Close is always in view.
    Dialog {
        id: validationResults
        objectName: "validationResults"
        title: "Validation Results"
        modal: true
        focus: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 16 : 760, Math.max(760, parent ? parent.width - 40 : 760))
        height: Math.min(parent ? parent.height - 16 : 500, Math.max(500, parent ? Math.min(parent.height - 40, 700) : 500))
        padding: 20
        onClosed: validationSection.showingValidationResults = false
        header: RowLayout {
            spacing: 8
            Button {
                objectName: "closeValidationResultsButton"
                Layout.margins: 10
                text: "Close"
                onClicked: validationResults.close()
            }
            PlainLabel {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: validationResults.title
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            // Balances the Close button, so the title sits in the middle.
            Item { Layout.margins: 10; implicitWidth: 64 }
        }
        contentItem: Item {
            PlainLabel {
                objectName: "noFailuresText"
                visible: viewModel.validationFailures.length === 0
                text: "No failures found."
                color: Theme.secondaryText
            }
            ListView {
                objectName: "failureList"
                visible: viewModel.validationFailures.length > 0
                anchors.fill: parent
                clip: true
                spacing: 12
                model: viewModel.validationFailures
                ScrollBar.vertical: PageScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Rectangle {
                    required property var modelData
                    objectName: "failure-" + modelData.id
                    width: ListView.view.width
                    implicitHeight: failureLines.implicitHeight + 24
                    radius: 8
                    color: Theme.windowBackground
                    ColumnLayout {
                        id: failureLines
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 6
                        PlainLabel {
                            objectName: "failurePath"
                            Layout.fillWidth: true
                            text: modelData.path
                            elide: Text.ElideMiddle
                            font.pixelSize: Theme.subheadlineSize
                            font.weight: Font.DemiBold
                        }
                        PlainLabel {
                            objectName: "failureTitle"
                            visible: modelData.mediaTitle.length > 0
                            Layout.fillWidth: true
                            text: modelData.mediaTitle
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText
                        }
                        PlainLabel {
                            objectName: "failureError"
                            Layout.fillWidth: true
                            text: modelData.errorDescription
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.captionSize
                            color: Theme.errorText
                        }
                    }
                }
            }
        }
    }

    Alert {
        id: clearHistoryAlert
        objectName: "clearHistoryAlert"
        title: "Clear Validation History"
        modal: true
        focus: true
        anchors.centerIn: parent
        width: 400
        padding: 16
        // How Clear was pressed, until the question has closed: null while it was not.
        property var clearedBy: null
        onClosed: {
            validationSection.showingClearHistoryConfirmation = false
            // The history's buttons went with it, the one that asked among them: the keyboard goes
            // where the card keeps it now (Validate Now), ringed when the keys answered.
            if (clearedBy !== null) {
                validationSection.keepKeyboard(clearedBy)
                validationSection.settleKeyboard()
                clearedBy = null
            }
        }
        // Cancel: Return keeps the history.
        defaultButton: cancelClearHistoryButton
        footer: DialogButtonBox {
            Button {
                id: cancelClearHistoryButton
                objectName: "cancelClearHistoryButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "confirmClearHistoryButton"
                text: "Clear"
                palette.buttonText: Theme.errorText
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    clearHistoryAlert.clearedBy = visualFocus ? Qt.TabFocusReason : Qt.MouseFocusReason
                    viewModel.clearValidationHistory()
                    clearHistoryAlert.close()
                }
            }
        }
        contentItem: PlainLabel {
            wrapMode: Text.Wrap
            text: "This removes every validation result. The next validation tests every video file of the library again."
        }
    }
}
