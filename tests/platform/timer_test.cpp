// TTimer: the periods that enabling, disabling and changing the interval
// start, and parking. Timing bounds are one-sided where possible and leave
// room for a loaded machine.
#include "platform/application.h"
#include "platform/timer.h"
#include "tests/support/wait.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillan;

namespace {

class TimerTest : public ::testing::Test {
protected:
  // Clock starts before any test enables the timer, so FirstTick, ActionTime and the tests' own
  // Start readings share one origin.
  void SetUp() override {
    Clock.start();
    Timer.OnTimer = [this] {
      // Ticks is counted before OnTick runs, so a tick whose handler throws still counts; only the
      // first tick's time is kept.
      if (Ticks++ == 0) FirstTick = Clock.elapsed();
      if (OnTick) OnTick();
    };
  }
  // Runs Action at about Ms from now, from the event loop, and notes when.
  void At(int Ms, std::function<void()> Action) {
    // PreciseTimer keeps the action's timing close enough for the millisecond bounds below, and
    // with Timer as context a shot still pending after the test is dropped.
    QTimer::singleShot(Ms, Qt::PreciseTimer, &Timer, [this, Action] {
      ActionTime = Clock.elapsed();
      Action();
    });
  }
  bool WaitForTicks(int Count, int TimeoutMs = 4000) {
    return WaitUntil([&] { return Ticks >= Count; }, TimeoutMs);
  }

  QElapsedTimer Clock;
  TTimer Timer{1000};
  int Ticks = 0;
  // -1 means "not yet"; the tests assert ActionTime >= 0 to prove the action ran before the tick.
  qint64 FirstTick = -1;
  qint64 ActionTime = -1;
  std::function<void()> OnTick;
};

TEST_F(TimerTest, IntervalZeroGivesNoTicksUntilAnIntervalIsSet) {
  Timer.SetInterval(0);
  Timer.SetEnabled(true);
  EXPECT_TRUE(Timer.Enabled());
  SpinFor(200);
  EXPECT_EQ(Ticks, 0);
  Timer.SetInterval(30);
  ASSERT_TRUE(WaitForTicks(2));
  Timer.SetInterval(0);
  const int Seen = Ticks;
  SpinFor(200);
  EXPECT_EQ(Ticks, Seen);
}

TEST_F(TimerTest, EnablingStartsAFullPeriod) {
  Timer.SetInterval(300);
  const qint64 Start = Clock.elapsed();
  Timer.SetEnabled(true);
  ASSERT_TRUE(WaitForTicks(1));
  // 290 rather than 300 leaves 10 ms for a slightly early tick.
  EXPECT_GE(FirstTick - Start, 290);
}

TEST_F(TimerTest, ADifferentIntervalStartsANewPeriod) {
  Timer.SetInterval(400);
  Timer.SetEnabled(true);
  // The change comes about 200 ms in, so a restarted period puts the first tick near 500 ms after
  // enabling rather than 400.
  At(200, [this] { Timer.SetInterval(300); });
  ASSERT_TRUE(WaitForTicks(1));
  ASSERT_GE(ActionTime, 0);
  // Without the restart the tick would come 400 ms after enabling, about
  // 200 ms after the change.
  EXPECT_GE(FirstTick - ActionTime, 290);
}

TEST_F(TimerTest, DisablingAndEnablingStartsANewPeriod) {
  Timer.SetInterval(400);
  Timer.SetEnabled(true);
  At(200, [this] {
    Timer.SetEnabled(false);
    Timer.SetEnabled(true);
  });
  ASSERT_TRUE(WaitForTicks(1));
  ASSERT_GE(ActionTime, 0);
  // Off and on again at about 200 ms: the tick should come a full 400 ms later, near 600 ms; 390
  // allows 10 ms early.
  EXPECT_GE(FirstTick - ActionTime, 390);
}

TEST_F(TimerTest, SettingTheCurrentValuesChangesNothing) {
  Timer.SetInterval(1000);
  Timer.SetEnabled(true);
  At(300, [this] {
    Timer.SetInterval(1000);
    Timer.SetEnabled(true);
  });
  ASSERT_TRUE(WaitForTicks(1));
  ASSERT_GE(ActionTime, 0);
  // A restart would put the tick a full 1000 ms after the calls.
  EXPECT_LT(FirstTick - ActionTime, 950);
}

TEST_F(TimerTest, DisabledTimerDoesNotTickAndHandlerMayDisableIt) {
  Timer.SetInterval(30);
  // Disabling from inside the handler must stop every later tick, checked as exactly one.
  OnTick = [this] { Timer.SetEnabled(false); };
  Timer.SetEnabled(true);
  ASSERT_TRUE(WaitForTicks(1));
  SpinFor(200);
  EXPECT_EQ(Ticks, 1);
  EXPECT_FALSE(Timer.Enabled());
}

TEST_F(TimerTest, ParkStopsTicksUntilARestart) {
  Timer.SetInterval(30);
  OnTick = [this] {
    if (Ticks == 1) Timer.Park();
  };
  Timer.SetEnabled(true);
  ASSERT_TRUE(WaitForTicks(1));
  EXPECT_TRUE(Timer.Parked());
  EXPECT_TRUE(Timer.Enabled());
  Timer.SetEnabled(true);  // the same value: stays parked
  SpinFor(200);
  EXPECT_EQ(Ticks, 1);

  // Only a real change of the enabled state unparks: disabling clears Parked and enabling starts
  // ticking again.
  Timer.SetEnabled(false);
  EXPECT_FALSE(Timer.Parked());
  Timer.SetEnabled(true);
  EXPECT_FALSE(Timer.Parked());
  ASSERT_TRUE(WaitForTicks(3));

  OnTick = nullptr;
  Timer.Park();
  EXPECT_TRUE(Timer.Parked());
  const int Seen = Ticks;
  // A different interval also unparks and restarts ticking.
  Timer.SetInterval(40);
  EXPECT_FALSE(Timer.Parked());
  ASSERT_TRUE(WaitForTicks(Seen + 2));
}

TEST_F(TimerTest, FailureInTheHandlerGoesToTheHookAndTicksGoOn) {
  auto& App = TApplication::Instance();
  const auto SavedHook = App.OnException;
  std::vector<std::string> Reported;
  App.OnException = [&](const std::exception& E) { Reported.push_back(E.what()); };
  OnTick = [] { throw Exception("tick failed"); };
  Timer.SetInterval(30);
  Timer.SetEnabled(true);
  const bool GotTwo = WaitForTicks(2);
  // Disabled and hook restored before any ASSERT, since an early return would leave the hook
  // capturing the local Reported installed.
  Timer.SetEnabled(false);
  App.OnException = SavedHook;
  ASSERT_TRUE(GotTwo);
  ASSERT_GE(Reported.size(), 2u);
  EXPECT_EQ(Reported[0], "tick failed");
}

}  // namespace
