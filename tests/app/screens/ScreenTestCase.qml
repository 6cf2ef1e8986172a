import QtQuick
import QtTest
import "ScreenChecks.js" as Checks

// The TestCase of the screen tests. Its condition waits (tryVerify, tryCompare) end as soon as the
// condition holds, and give up only after at least `conditionCap` ms, whatever shorter time a call
// names: a screen test runs beside the rest of the suite, and on a loaded machine the server's
// start-up, a library load or a scan takes many times what it takes on an idle one. The cap
// fires only when the condition never comes.
TestCase {
    id: screenTestCase

    readonly property int conditionCap: 120000
    // The main window under test, when the test makes one.
    property var window: null

    // Where a failure is reported: the line of the test that waited, not a line of this file.
    TestUtil { id: callers }

    function tryVerify(expressionFunction, timeout, message) {
        if (!(expressionFunction instanceof Function)) {
            qtest_results.fail("First argument must be a function", callers.callerFile(), callers.callerLine())
            throw new Error("QtQuickTest::fail")
        }
        const cap = Math.max(timeout || 0, conditionCap)
        if (!expressionFunction())
            wait(0)
        for (let waited = 0; waited < cap && !expressionFunction(); waited += 50)
            wait(50)
        if (!qtest_results.verify(expressionFunction(), message === undefined ? "function returned false" : message,
                                  callers.callerFile(), callers.callerLine()))
            throw new Error("QtQuickTest::fail")
    }

    // Waits for a frame of the window of `item`, having asked for one: a wait for a frame that
    // nothing asked for (the screen did not change) lasts its whole time-out, five seconds each.
    // It runs the event loop in short slices and looks for the frame between them. Qt's own wait
    // hands the loop its whole time-out at once, and the loop gives it back only once no event is
    // pending: while anything animates (a turning busy indicator) or the server keeps posting, as
    // on a loaded machine, every wait lasted its whole five seconds.
    function waitForRendering(item, timeout) {
        if (!qtest_verifyItem(item, "waitForRendering"))
            return
        const target = item.Window.window
        if (!target)
            return qtest_results.waitForRendering(item, timeout === undefined ? 5000 : timeout)
        let frames = 0
        const count = () => { ++frames }
        target.frameSwapped.connect(count)
        target.update()
        const cap = timeout === undefined ? 5000 : timeout
        const started = Date.now()
        while (frames === 0 && Date.now() - started < cap)
            wait(10)
        target.frameSwapped.disconnect(count)
        return frames > 0
    }

    function tryCompare(obj, prop, value, timeout, message) {
        const cap = Math.max(timeout || 0, conditionCap)
        if (!qtest_compareInternal(obj[prop], value))
            wait(0)
        for (let waited = 0; waited < cap && !qtest_compareInternal(obj[prop], value); waited += 50)
            wait(50)
        const actual = obj[prop]
        if (!qtest_results.compare(qtest_compareInternal(actual, value), message === undefined ? "property " + prop : message,
                                   qtest_results.stringify(actual), qtest_results.stringify(value),
                                   callers.callerFile(), callers.callerLine()))
            throw new Error("QtQuickTest::fail")
    }

    // Gives `window` the size {width, height} and waits until the window system has applied it. The
    // window's own width and height change as soon as they are asked for; on an X server the window
    // manager confirms each of the two requests later, and a window minimised or grabbed before the
    // last confirmation keeps the size of an earlier one. The content item takes the size the window
    // system confirmed, so it is what is waited on; the frame asked for after it is laid out at that size.
    function resizeWindow(window, size) {
        window.width = size.width
        window.height = size.height
        tryVerify(() => window.width === size.width && window.height === size.height,
                  0, "the window takes " + size.width + "x" + size.height)
        tryVerify(() => window.contentItem.width === size.width && window.contentItem.height === size.height,
                  0, "the window system confirms " + size.width + "x" + size.height + ", content is "
                     + window.contentItem.width + "x" + window.contentItem.height)
        window.update()
        waitForRendering(window.contentItem)
    }

    function find(item, name) { return Checks.findChild(item, name) }
    function focused() { return window.activeFocusItem }
    function describe(item) { return item ? (item.objectName || item.text || String(item)) : "nothing" }
    function sizeName() { return window.width + "x" + window.height }

    // Shows the sidebar's `tab` and returns its screen itself (Library, Channels and Providers sit
    // in a loader of their own).
    function select(tab) {
        find(window.contentItem, "sidebar-" + tab).clicked()
        compare(services.mainModel.selectedTab, tab)
        let screen = find(window.contentItem, "detail").item
        while (screen && screen.item !== undefined && screen.sourceComponent !== undefined)
            screen = screen.item
        verify(screen, tab)
        waitForRendering(window.contentItem)
        return screen
    }

    // Presses Tab until the control named `name` has the keyboard; fails when a whole round of
    // the window's stops passes without it.
    function tabTo(name) {
        const first = focused()
        for (let i = 0; i < 200; ++i) {
            keyClick(Qt.Key_Tab)
            if (focused() && focused().objectName === name)
                return focused()
            if (i > 0 && focused() === first)
                break
        }
        qtest_results.fail("Tab never reaches " + name + "; it went round to " + describe(focused()),
                           callers.callerFile(), callers.callerLine())
        throw new Error("QtQuickTest::fail")
    }
}
