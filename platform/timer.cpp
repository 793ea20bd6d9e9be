/*
 * Wraps a precise QTimer: each change that alters Enabled or Interval stops the clock and starts a
 * new full period only when enabled with a positive interval. Each timeout reaches OnTimer through
 * Dispatch.
 */
#include "platform/timer.h"

#include "platform/application.h"

namespace quillan {

TTimer::TTimer(int Interval, QObject* Parent) : QObject(Parent), FInterval(Interval) {
  Clock.setTimerType(Qt::PreciseTimer);
  connect(&Clock, &QTimer::timeout, this, [this] { Tick(); });
}

void TTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  Update();
}

void TTimer::SetInterval(int Value) {
  if (Value == FInterval) return;
  FInterval = Value;
  Update();
}

void TTimer::Park() { Clock.stop(); }

void TTimer::Update() {
  Clock.stop();
  if (FEnabled && FInterval > 0) Clock.start(FInterval);
}

void TTimer::Tick() {
  if (!FEnabled || !OnTimer) return;
  Dispatch([this] { OnTimer(); });
}

}  // namespace quillan
