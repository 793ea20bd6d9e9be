#pragma once
// TAnnouncer: the bridge's ports announced on the local network through the
// system's DNS-SD daemon (Avahi), while a session runs with its device open.
//
// It follows the bridge's StatusChanged: a session that runs with the device
// open is announced (ServiceEntries), a device lost under the session, "Stop"
// and the program's end withdraw it, and the device's return announces it
// again with its records read afresh. The daemon owns port 5353 and answers
// for us; we hand it the services over D-Bus through Avahi's client on the
// bridge's event loop (TQtAvahiPoll).
//
// A missing daemon or system bus never stops the bridge: one line on standard
// error says why nothing is announced, and the announcement follows once the
// daemon is there (Avahi's client tells when it starts; a missing bus is
// tried again every BusRetryMs). A name taken on the network is replaced by
// Avahi's alternative ("COM1 on studio-pc #2"), said on standard error and
// in the bridge's notice (the tooltip of "Last:").
//
// With Bind= naming one address the services are announced on its interface
// and family only (PublishScopeFor); an address on the loopback interface is
// announced nowhere, and standard error says so.
//
// Everything runs on the event loop's thread; Avahi's callbacks enter
// through the dispatch helper.

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "announce/servicerecords.h"

class QTimer;
struct AvahiClient;
struct AvahiEntryGroup;

namespace quillan {

class TBridge;
class TQtAvahiPoll;

class TAnnouncer : public QObject {
  Q_OBJECT
public:
  static constexpr int BusRetryMs = 10000;

  // AnnounceName as the settings give it (empty: "<COM item> on <host>").
  // SysRoot: where sysfs is, for the USB adapter's records.
  TAnnouncer(TBridge& Bridge, std::string AnnounceName, std::string SysRoot = "/sys", QObject* Parent = nullptr);
  // Withdraws what is announced.
  ~TAnnouncer() override;

  // The reload (SIGHUP): the name as the settings give it now and the
  // device's records read again; announced again when either changed.
  void Reload(std::string AnnounceName);

  // What the daemon has been given, empty when nothing; the name in use.
  const std::vector<TServiceEntry>& Announced() const { return Published; }

private:
  // The bridge's state changed: announce, withdraw or announce afresh.
  void Follow();
  // What should be announced now; nothing while no session runs with the
  // device open or the daemon is not there.
  std::optional<TAnnouncement> Wanted();
  void Publish(const TAnnouncement& What);
  void Withdraw(const std::string& Why);
  // Makes Avahi's client; a failure (no system bus) is told and tried again.
  void Connect();
  void Disconnect();
  void ClientChanged(AvahiClient* Client, int State);
  void GroupChanged(AvahiEntryGroup* Group, int State);
  // A name collision: Avahi's alternative for the name in use.
  void TakeAlternativeName(bool OnNetwork);
  // Once per kind of trouble: a line on standard error.
  void TellTrouble(const std::string& Line);
  // Avahi's callbacks, with the signatures its headers give.
  friend struct TAvahiEvents;

  TBridge& Bridge;
  std::string AnnounceName;
  std::string SysRoot;
  std::unique_ptr<TQtAvahiPoll> Poll;
  AvahiClient* Client = nullptr;
  AvahiEntryGroup* Group = nullptr;
  bool ClientRunning = false;
  QTimer* RetryTimer;
  // The device's records, read when the device (re)opens.
  std::optional<TUsbDevice> Device;
  // What was asked for (the name as chosen), what went out (the name in use).
  std::optional<TAnnouncement> Requested;
  std::string NameInUse;
  std::vector<TServiceEntry> Published;
  bool Established = false;
  std::string LastTrouble;
};

}  // namespace quillan
