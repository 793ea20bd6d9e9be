#pragma once
// Readiness, status and the watchdog for a service manager, through systemd's
// notification protocol. Started by anything else (NOTIFY_SOCKET not set),
// the component sends nothing and runs no timer.

#include <QObject>
#include <functional>
#include <string>

class QTimer;

namespace quillan {

class TServiceNotifier : public QObject {
  Q_OBJECT
public:
  explicit TServiceNotifier(QObject* Parent = nullptr);

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool Active() const { return FActive; }

  // Asked at Start and at every Check: IsReady decides when "READY=1" is
  // sent (once), StatusText is sent as "STATUS=" whenever it differs from the
  // last one sent.
  std::function<bool()> IsReady;
  std::function<std::string()> StatusText;

  // Sends what is due now; when the manager asked for a watchdog
  // (WATCHDOG_USEC for this process), also "WATCHDOG=1" at half its interval
  // from a timer of the event loop, so that a loop that stops turning stops
  // the pings and the manager restarts the service.
  void Start();
  // Sends what changed; the owner calls it whenever the state may have
  // changed, so nothing polls.
  void Check();
  // "STOPPING=1", once; the watchdog stops.
  void Stopping();

private:
  bool Send(const std::string& Message);

  bool FActive = false;
  bool ReadySent = false;
  bool StoppingSent = false;
  std::string LastStatus;
  QTimer* Watchdog = nullptr;
};

}  // namespace quillan
