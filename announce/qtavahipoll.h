#pragma once
// TQtAvahiPoll: Avahi's event-loop interface (AvahiPoll) served by Qt's event
// loop, so that Avahi's client runs on the thread the bridge runs on.
//
// Avahi's client asks for descriptor watches (its D-Bus connection) and
// timeouts; each watch becomes a read and a write QSocketNotifier, each
// timeout a single-shot QTimer. Every callback into Avahi enters through the
// dispatch helper, as every other event of the program does.
//
// Why our own adapter rather than avahi-qt: Debian builds libavahi-qt only
// against Qt 4 and Qt 5, and a Qt 5 library cannot share a process with
// Qt 6. The interface is seven functions; Avahi's own glib and Qt adapters
// are the same size.
//
// Avahi may free a watch or a timeout from inside its own callback: the
// notifier or timer is then disabled at once and deleted from the event
// loop, and nothing of the freed object is touched after the callback
// returns.

#include <avahi-common/watch.h>

namespace quillan {

class TQtAvahiPoll {
public:
  TQtAvahiPoll();
  ~TQtAvahiPoll() = default;
  TQtAvahiPoll(const TQtAvahiPoll&) = delete;
  TQtAvahiPoll& operator=(const TQtAvahiPoll&) = delete;

  // What avahi_client_new takes; valid while this object lives. Every
  // client made with it must be freed before this object goes.
  const AvahiPoll* Api() const { return &FApi; }

private:
  AvahiPoll FApi;
};

}  // namespace quillan
