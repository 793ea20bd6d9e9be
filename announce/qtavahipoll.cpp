#include "announce/qtavahipoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <cstdint>

#include "platform/application.h"

// The names Avahi's header declares; the adapter defines what they are.
struct AvahiWatch {
  QSocketNotifier* Reader = nullptr;
  QSocketNotifier* Writer = nullptr;
  AvahiWatchCallback Callback = nullptr;
  void* UserData = nullptr;
  int Fd = -1;
  // The events of the callback running now (watch_get_events).
  AvahiWatchEvent Happened = AvahiWatchEvent(0);
};

struct AvahiTimeout {
  QTimer* Timer = nullptr;
  AvahiTimeoutCallback Callback = nullptr;
  void* UserData = nullptr;
};

namespace quillan {

namespace {

void ReportEvent(AvahiWatch* Watch, AvahiWatchEvent Event) {
  Dispatch([&] {
    Watch->Happened = Event;
    // The callback may free Watch: nothing of it is touched afterwards.
    Watch->Callback(Watch, Watch->Fd, Event, Watch->UserData);
  });
}

void WatchUpdate(AvahiWatch* Watch, AvahiWatchEvent Events) {
  Watch->Reader->setEnabled(Events & AVAHI_WATCH_IN);
  Watch->Writer->setEnabled(Events & AVAHI_WATCH_OUT);
}

AvahiWatch* WatchNew(const AvahiPoll*, int Fd, AvahiWatchEvent Events, AvahiWatchCallback Callback, void* UserData) {
  auto* Watch = new AvahiWatch;
  Watch->Callback = Callback;
  Watch->UserData = UserData;
  Watch->Fd = Fd;
  // Made without a descriptor and given it disabled: D-Bus watches one
  // descriptor through two watches (reading, writing), and a notifier made
  // with its descriptor would be registered, enabled, next to the other's.
  Watch->Reader = new QSocketNotifier(QSocketNotifier::Read);
  Watch->Writer = new QSocketNotifier(QSocketNotifier::Write);
  Watch->Reader->setSocket(Fd);
  Watch->Writer->setSocket(Fd);
  QObject::connect(Watch->Reader, &QSocketNotifier::activated, Watch->Reader,
                   [Watch] { ReportEvent(Watch, AVAHI_WATCH_IN); });
  QObject::connect(Watch->Writer, &QSocketNotifier::activated, Watch->Writer,
                   [Watch] { ReportEvent(Watch, AVAHI_WATCH_OUT); });
  WatchUpdate(Watch, Events);
  return Watch;
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* Watch) { return Watch->Happened; }

void WatchFree(AvahiWatch* Watch) {
  // Possibly from inside the notifier's own signal: disabled now, deleted
  // once the event loop is back.
  for (QSocketNotifier* Notifier : {Watch->Reader, Watch->Writer}) {
    Notifier->setEnabled(false);
    QObject::disconnect(Notifier, nullptr, nullptr, nullptr);
    Notifier->deleteLater();
  }
  delete Watch;
}

// Milliseconds from now to When (gettimeofday's clock, as Avahi computes
// its deadlines), at least 0.
int MillisecondsUntil(const struct timeval* When) {
  struct timeval Now;
  gettimeofday(&Now, nullptr);
  const int64_t Ms = (int64_t(When->tv_sec) - Now.tv_sec) * 1000 + (int64_t(When->tv_usec) - Now.tv_usec) / 1000;
  if (Ms < 0) return 0;
  return Ms > INT32_MAX ? INT32_MAX : int(Ms);
}

void TimeoutUpdate(AvahiTimeout* Timeout, const struct timeval* When) {
  // No time: the timeout is off until updated again.
  if (!When) {
    Timeout->Timer->stop();
    return;
  }
  Timeout->Timer->start(MillisecondsUntil(When));
}

AvahiTimeout* TimeoutNew(const AvahiPoll*, const struct timeval* When, AvahiTimeoutCallback Callback,
                         void* UserData) {
  auto* Timeout = new AvahiTimeout;
  Timeout->Callback = Callback;
  Timeout->UserData = UserData;
  Timeout->Timer = new QTimer;
  Timeout->Timer->setSingleShot(true);
  QObject::connect(Timeout->Timer, &QTimer::timeout, Timeout->Timer, [Timeout] {
    // The callback may free Timeout or set it again.
    Dispatch([&] { Timeout->Callback(Timeout, Timeout->UserData); });
  });
  TimeoutUpdate(Timeout, When);
  return Timeout;
}

void TimeoutFree(AvahiTimeout* Timeout) {
  Timeout->Timer->stop();
  QObject::disconnect(Timeout->Timer, nullptr, nullptr, nullptr);
  Timeout->Timer->deleteLater();
  delete Timeout;
}

}  // namespace

TQtAvahiPoll::TQtAvahiPoll() {
  FApi.userdata = this;
  FApi.watch_new = WatchNew;
  FApi.watch_update = WatchUpdate;
  FApi.watch_get_events = WatchGetEvents;
  FApi.watch_free = WatchFree;
  FApi.timeout_new = TimeoutNew;
  FApi.timeout_update = TimeoutUpdate;
  FApi.timeout_free = TimeoutFree;
}

}  // namespace quillan
