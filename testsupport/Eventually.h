// Waiting on the event loop inside GoogleTest. (Qt's QTRY_ macros report
// their failures to Qt's own test log and return quietly, which GoogleTest
// never sees.)
#pragma once

#include <QDeadlineTimer>
#include <QTest>

namespace wendrick::testing {

// Runs the event loop until `condition` holds or `timeoutMs` has passed;
// whether it holds in the end.
template <class Condition>
bool Eventually(Condition condition, int timeoutMs = 5000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QTest::qWait(2);
    }
    return true;
}

}  // namespace wendrick::testing
