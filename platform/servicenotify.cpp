/*
 * Tells a systemd service manager about readiness, status and liveness, only when NOTIFY_SOCKET
 * was set at construction. Start sends what is due and, with a watchdog asked for, arms a timer
 * pinging at half its interval; Check sends a changed status and READY once; Stopping halts the
 * timer, after which Check sends nothing.
 */
#include "platform/servicenotify.h"

#include <QTimer>
#include <cstdlib>
#include <systemd/sd-daemon.h>

#include "platform/application.h"

namespace quillan {

TServiceNotifier::TServiceNotifier(QObject* Parent) : QObject(Parent) {
  const char* Socket = std::getenv("NOTIFY_SOCKET");
  FActive = Socket != nullptr && *Socket != '\0';
}

bool TServiceNotifier::Send(const std::string& Message) {
  return FActive && ::sd_notify(0, Message.c_str()) > 0;
}

void TServiceNotifier::Start() {
  if (!FActive) return;
  Check();
  uint64_t Microseconds = 0;
  if (::sd_watchdog_enabled(0, &Microseconds) > 0 && Microseconds > 0) {
    if (!Watchdog) {
      Watchdog = new QTimer(this);
      connect(Watchdog, &QTimer::timeout, this, [this] { Send("WATCHDOG=1"); });
    }
    // Microseconds / 2000 is half the interval in milliseconds: 30000000 gives 15000; it is
    // clamped to between 1 ms and one hour to fit an int.
    const uint64_t Half = Microseconds / 2000;
    Watchdog->start(static_cast<int>(Half < 1 ? 1 : Half > 3600000 ? 3600000 : Half));
    Send("WATCHDOG=1");
  }
}

void TServiceNotifier::Check() {
  if (!FActive || StoppingSent) return;
  if (StatusText) {
    const std::string Status = StatusText();
    // LastStatus changes only after a successful send, so a failed status is sent again at the
    // next Check.
    if (Status != LastStatus && Send("STATUS=" + Status)) LastStatus = Status;
  }
  if (!ReadySent && IsReady && IsReady()) ReadySent = Send("READY=1");
}

void TServiceNotifier::Stopping() {
  if (!FActive || StoppingSent) return;
  if (Watchdog) Watchdog->stop();
  StoppingSent = Send("STOPPING=1");
}

}  // namespace quillan
