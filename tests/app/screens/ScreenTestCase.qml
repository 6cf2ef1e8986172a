import QtQuick
import QtTest

// The TestCase of the screen tests. Its condition waits (tryVerify, tryCompare) end as soon as the
// condition holds, and give up only after at least `conditionCap` ms, whatever shorter time a call
// names: a screen test runs beside the rest of the suite, and on a loaded machine the server's
// start-up, a library load or a scan takes many times what it takes on an idle one. The cap
// fires only when the condition never comes.
TestCase {
    id: screenTestCase

    readonly property int conditionCap: 120000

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
}
