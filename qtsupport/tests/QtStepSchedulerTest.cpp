// The period cycle's steps on the Qt event loop: a 1 ms step yields to the
// loop and runs once, the steps it chains run on in the same turn, a disarmed
// step never runs, longer waits are timers and 0 never fires. CTest runs
// these on GLib's dispatcher and on Qt's own (the one the programs use).
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "qtsupport/QtStepScheduler.h"

using namespace wendrick;

namespace {

// A few passes of the event loop, in which a due zero-time timer fires.
void TurnTheLoop() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TEST(StepScheduler, RunsOnTheDispatcherAskedFor) {
    const QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
    ASSERT_NE(dispatcher, nullptr);
    const std::string name = dispatcher->metaObject()->className();
    if (!qEnvironmentVariableIsEmpty("QT_NO_GLIB")) {
        EXPECT_EQ(name.find("Glib"), std::string::npos) << name;
    }
}

TEST(StepScheduler, AOneMillisecondStepYieldsThenRunsOnce) {
    std::vector<Step> fired;
    QtStepScheduler scheduler(nullptr, [&fired](Step s) { fired.push_back(s); });
    scheduler.Arm(Step::OpenPeriod, 1);
    EXPECT_TRUE(fired.empty()) << "a 1 ms step must not run inside Arm";
    EXPECT_TRUE(scheduler.IsArmed(Step::OpenPeriod));
    ASSERT_TRUE(QTest::qWaitFor([&fired] { return !fired.empty(); }, 5000));
    TurnTheLoop();
    EXPECT_EQ(fired, std::vector<Step>{Step::OpenPeriod});
    EXPECT_FALSE(scheduler.IsArmed(Step::OpenPeriod));
}

TEST(StepScheduler, StepsArmedByARunningStepRunOnInTheSameTurn) {
    std::vector<Step> fired;
    QtStepScheduler* self = nullptr;
    QtStepScheduler scheduler(nullptr, [&](Step s) {
        fired.push_back(s);
        if (s == Step::OpenPeriod) self->Arm(Step::BookUserFlows, 1);
        if (s == Step::BookUserFlows) self->Arm(Step::ClosePeriod, 1);
    });
    self = &scheduler;
    scheduler.Arm(Step::OpenPeriod, 1);
    // The first step is seen only together with the two it chained.
    ASSERT_TRUE(QTest::qWaitFor([&fired] { return !fired.empty(); }, 5000));
    EXPECT_EQ(fired, (std::vector<Step>{Step::OpenPeriod, Step::BookUserFlows, Step::ClosePeriod}));
    TurnTheLoop();
    EXPECT_EQ(fired.size(), 3u);
}

TEST(StepScheduler, ADisarmedOrRearmedStepRunsAtMostOnce) {
    std::vector<Step> fired;
    QtStepScheduler scheduler(nullptr, [&fired](Step s) { fired.push_back(s); });
    scheduler.Arm(Step::OpenPeriod, 1);
    scheduler.Disarm(Step::OpenPeriod);
    EXPECT_FALSE(scheduler.IsArmed(Step::OpenPeriod));
    TurnTheLoop();
    EXPECT_TRUE(fired.empty());

    scheduler.Arm(Step::OpenPeriod, 1);
    scheduler.Arm(Step::OpenPeriod, 1);
    ASSERT_TRUE(QTest::qWaitFor([&fired] { return !fired.empty(); }, 5000));
    TurnTheLoop();
    EXPECT_EQ(fired, std::vector<Step>{Step::OpenPeriod});
}

TEST(StepScheduler, LongerWaitsAreNamedTimersAndZeroNeverFires) {
    std::vector<Step> fired;
    QObject owner;
    auto* scheduler = new QtStepScheduler(&owner, [&fired](Step s) { fired.push_back(s); });
    for (Step step : kAllSteps)
        EXPECT_NE(owner.findChild<QTimer*>(QString::fromLatin1(QtStepScheduler::TimerName(step))), nullptr)
            << QtStepScheduler::TimerName(step);

    scheduler->Arm(Step::ClosePeriod, 0);
    EXPECT_FALSE(scheduler->IsArmed(Step::ClosePeriod));
    scheduler->Arm(Step::EndEnvironmentDisplay, 30);
    EXPECT_TRUE(scheduler->IsArmed(Step::EndEnvironmentDisplay));
    ASSERT_TRUE(QTest::qWaitFor([&fired] { return !fired.empty(); }, 5000));
    TurnTheLoop();
    EXPECT_EQ(fired, std::vector<Step>{Step::EndEnvironmentDisplay});
}

}  // namespace
