#pragma once
// A periodic timer with the semantics the program relies on, which differ from
// QTimer's: an interval of 0 gives no ticks; enabling a stopped timer, setting
// a different interval, or disabling and re-enabling starts a new full period;
// setting the current value again changes nothing.

#include <QObject>
#include <QTimer>
#include <functional>

namespace quillan {

class TTimer : public QObject {
  Q_OBJECT
public:
  explicit TTimer(int Interval = 1000, QObject* Parent = nullptr);

  bool Enabled() const { return FEnabled; }
  int Interval() const { return FInterval; }
  void SetEnabled(bool Value);
  void SetInterval(int Value);
  // Disables and re-enables: starts a stopped (or parked) timer, and restarts
  // a running one's period.
  void Restart() {
    FEnabled = true;
    Update();
  }

  // Stops the underlying clock while Enabled stays true. For a handler that
  // knows its next ticks would do nothing until something restarts the timer
  // (SetEnabled(false) then SetEnabled(true), or a new interval); this keeps an
  // idle program from waking up. Any restart resumes normal ticking.
  void Park();
  bool Parked() const { return FEnabled && FInterval > 0 && !Clock.isActive(); }

  // Runs on the UI thread through the dispatch helper. The handler may change
  // Enabled or Interval, or call Park().
  std::function<void()> OnTimer;

private:
  void Update();
  void Tick();

  QTimer Clock;
  bool FEnabled = false;
  int FInterval;
};

}  // namespace quillan
