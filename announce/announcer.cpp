/*
 * Publishes the bridge's ports through Avahi's client and keeps them in step with the bridge's
 * state. The constructor subscribes to StatusChanged and makes the client. Avahi's client and
 * group callbacks come in through TAvahiEvents and Dispatch, and they update the shared state
 * ClientRunning, Group, Published and Established. Follow compares what Wanted computes now with
 * Requested, then returns, withdraws, or calls Publish to republish. A name collision goes through
 * TakeAlternativeName, which republishes under NameInUse, while a client failure starts
 * RetryTimer, whose timeout frees and remakes the client from the event loop.
 */
#include "announce/announcer.h"

#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "announce/publishscope.h"
#include "announce/qtavahipoll.h"
#include "bridge/bridge.h"
#include "platform/application.h"
#include "platform/journal.h"

#include <sys/socket.h>

namespace quillan {

// Static trampolines with the C signatures Avahi's callbacks need; Self is the TAnnouncer passed
// as userdata, cast back to reach its private handlers.
struct TAvahiEvents {
  static void Client(AvahiClient* Client, AvahiClientState State, void* Self) {
    Dispatch([&] { static_cast<TAnnouncer*>(Self)->ClientChanged(Client, State); });
  }
  static void Group(AvahiEntryGroup* Group, AvahiEntryGroupState State, void* Self) {
    Dispatch([&] { static_cast<TAnnouncer*>(Self)->GroupChanged(Group, State); });
  }
};

namespace {

// "_iostream._tcp and _rfc2217._tcp port 2217, _iostream._tcp port 2000"
std::string ServicesText(const std::vector<TServiceEntry>& Entries) {
  // Only neighbouring entries are grouped: a run of entries with one port is joined by " and " and
  // the port is written once, after the last of the run. An empty list gives an empty string.
  std::string Text;
  for (size_t I = 0; I < Entries.size(); ++I) {
    const bool SamePortNext = I + 1 < Entries.size() && Entries[I + 1].Port == Entries[I].Port;
    Text += Entries[I].Type + (SamePortNext ? " and " : " port " + std::to_string(Entries[I].Port));
    if (!SamePortNext && I + 1 < Entries.size()) Text += ", ";
  }
  return Text;
}

}  // namespace

TAnnouncer::TAnnouncer(TBridge& Owner, std::string Name, std::string Sys, QObject* Parent)
    : QObject(Parent), Bridge(Owner), AnnounceName(std::move(Name)), SysRoot(std::move(Sys)),
      Poll(std::make_unique<TQtAvahiPoll>()), RetryTimer(new QTimer(this)) {
  // Single-shot: every failure restarts it explicitly with its own delay.
  RetryTimer->setSingleShot(true);
  connect(RetryTimer, &QTimer::timeout, this, [this] {
    // The old client is freed before a new one is made, so at most one client and its group exist
    // at a time.
    Dispatch([this] {
      Disconnect();
      Connect();
    });
  });
  // Every status change of the bridge re-evaluates what should be announced.
  connect(&Bridge, &TBridge::StatusChanged, this, [this] { Dispatch([this] { Follow(); }); });
  // Last, after the timer and the connection exist: a failing Connect starts RetryTimer, and the
  // client callback may already run Follow inside avahi_client_new.
  Connect();
}

TAnnouncer::~TAnnouncer() {
  // Freeing the client frees its group: the daemon withdraws the services.
  Disconnect();
  // Clears the collision sentence TakeAlternativeName may have left in the bridge's notice.
  Bridge.SetNotice({});
}

void TAnnouncer::Reload(std::string Name) {
  AnnounceName = std::move(Name);
  // Resetting Device makes Wanted read the USB records again. Follow then republishes only if the
  // resulting announcement differs from Requested.
  Device.reset();
  Follow();
}

void TAnnouncer::Connect() {
  int Error = 0;
  // NO_FAIL: a daemon that is not running yet gives a client that waits for
  // it (state CONNECTING) rather than a failure.
  AvahiClient* Made = avahi_client_new(Poll->Api(), AVAHI_CLIENT_NO_FAIL, TAvahiEvents::Client, this, &Error);
  // On failure Client keeps its value and the retry timer tries again. TellTrouble logs a repeated
  // identical failure once; BusRetryMs / 1000 gives "10 s".
  if (!Made) {
    TellTrouble(std::string("Not announced on the network: ") + avahi_strerror(Error) + " (no D-Bus system bus?); tried again every " +
                std::to_string(BusRetryMs / 1000) + " s");
    RetryTimer->start(BusRetryMs);
    return;
  }
  // The client callback may already have stored this pointer during avahi_client_new.
  Client = Made;
}

// Group is only forgotten, not freed: freeing the client frees its group. Requested is kept, but
// the cleared Published makes the next Follow publish from scratch.
void TAnnouncer::Disconnect() {
  ClientRunning = false;
  Published.clear();
  Established = false;
  Group = nullptr;
  if (Client) avahi_client_free(Client);
  Client = nullptr;
}

void TAnnouncer::ClientChanged(AvahiClient* Changed, int State) {
  // The callback runs from inside avahi_client_new too, before it returns.
  Client = Changed;
  switch (State) {
    case AVAHI_CLIENT_S_RUNNING:
      ClientRunning = true;
      // A later repeat of an earlier trouble is logged again after the daemon was reached.
      LastTrouble.clear();
      Follow();
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The host's own name is being (re)registered: the services follow it
      // once the client runs again.
      ClientRunning = false;
      // Resetting keeps the group object for Publish to reuse, and the next RUNNING state
      // publishes into it.
      if (Group) avahi_entry_group_reset(Group);
      Published.clear();
      Established = false;
      break;
    case AVAHI_CLIENT_CONNECTING:
      ClientRunning = false;
      // The daemon is gone, so the group is freed rather than reset; Publish makes a new one.
      if (Group) avahi_entry_group_free(Group);
      Group = nullptr;
      Published.clear();
      Established = false;
      TellTrouble("Not announced on the network: the Avahi daemon is not running; announced once it starts");
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The bus went away or the client broke: a new client from the event
      // loop, not from inside this one's callback.
      ClientRunning = false;
      const int Error = avahi_client_errno(Changed);
      TellTrouble(std::string("Not announced on the network: ") + avahi_strerror(Error) + "; tried again every " +
                  std::to_string(BusRetryMs / 1000) + " s");
      // A lost connection is retried after 1 s and every other error after BusRetryMs.
      RetryTimer->start(Error == AVAHI_ERR_DISCONNECTED ? 1000 : BusRetryMs);
      break;
    }
  }
}

void TAnnouncer::GroupChanged(AvahiEntryGroup* Changed, int State) {
  // Events of a group other than the current one are ignored. With Group still null they are
  // accepted, because the first callback may come from inside avahi_entry_group_new before Publish
  // stores the pointer.
  if (Changed != Group && Group) return;
  switch (State) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      // The announcement is logged once per publish, and only when entries were committed.
      if (Established || Published.empty()) break;
      Established = true;
      ReportLine(TPriority::Info,
                 "Announced on the network as \"" + NameInUse + "\": " + ServicesText(Published));
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Picks Avahi's alternative name and republishes under it.
      TakeAlternativeName(true);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      TellTrouble(std::string("Not announced on the network: ") + avahi_strerror(avahi_client_errno(Client)));
      break;
    default:
      break;
  }
}

std::optional<TAnnouncement> TAnnouncer::Wanted() {
  // Any of the three conditions missing means nothing is announced. The cached device records are
  // dropped only when the device is closed.
  if (!ClientRunning || !Bridge.SessionRunning() || !Bridge.DeviceOpen()) {
    // Read again at the next open: the device may be another one then.
    if (!Bridge.DeviceOpen()) Device.reset();
    return std::nullopt;
  }
  const TPublishScope Scope = PublishScopeFor(Bridge.Settings().Bind);
  if (!Scope.Announced) {
    TellTrouble("Not announced on the network: " + Scope.Problem);
    return std::nullopt;
  }
  // Device records are read once per opening and cached until the device closes or Reload.
  if (!Device) Device = ReadUsbDevice(SysRoot, Bridge.DevicePath());
  // A null host name becomes an empty one, for which ServiceName writes "localhost".
  const char* Host = avahi_client_get_host_name(Client);
  std::string Problem;
  TAnnouncement What;
  What.Name = ServiceName(AnnounceName, ComPortItem(Bridge.Settings().ComPort), Host ? Host : "", Problem);
  if (!Problem.empty()) TellTrouble(Problem);
  What.RawPort = Bridge.ServerPort();
  const TBridgeSettings& Settings = Bridge.Settings();
  // The RFC 2217 and TLS ports stay 0, and so unannounced, unless they listen.
  if (Bridge.FurtherPortListening(Settings.Rfc2217Port)) What.Rfc2217Port = Settings.Rfc2217Port;
  if (Bridge.FurtherPortListening(Settings.TlsPort)) What.TlsPort = Settings.TlsPort;
  What.Device = *Device;
  What.Interface = Scope.Interface;
  What.Family = Scope.Family;
  return What;
}

void TAnnouncer::Follow() {
  const std::optional<TAnnouncement> Now = Wanted();
  // An unchanged request is skipped only while something is published, so a failed or cleared
  // publish is retried at the next status change.
  if (Now && Requested && *Now == *Requested && !Published.empty()) return;
  if (!Now) {
    if (!Published.empty())
      Withdraw(Bridge.SessionRunning() ? ComPortItem(Bridge.Settings().ComPort) + " closed" : "session stopped");
    Requested.reset();
    return;
  }
  Requested = Now;
  // NameInUse goes back to the name as chosen, dropping an earlier alternative.
  NameInUse = Now->Name;
  Bridge.SetNotice({});
  Publish(*Now);
}

void TAnnouncer::Publish(const TAnnouncement& Asked) {
  // The group is made once and reused across publishes until Disconnect or CONNECTING drops it.
  if (!Group) Group = avahi_entry_group_new(Client, TAvahiEvents::Group, this);
  if (!Group) {
    TellTrouble(std::string("Not announced on the network: ") + avahi_strerror(avahi_client_errno(Client)));
    return;
  }
  // Removes the previous entries before the new set is added.
  avahi_entry_group_reset(Group);
  Published.clear();
  Established = false;
  TAnnouncement What = Asked;
  // The copy carries the name in use, so the suffixes ServiceEntries adds build on an alternative
  // name after a collision.
  What.Name = NameInUse;
  for (const TServiceEntry& Entry : ServiceEntries(What)) {
    AvahiStringList* Txt = nullptr;
    // Avahi's list puts each new string first: added from the last.
    for (auto Record = Entry.Txt.rbegin(); Record != Entry.Txt.rend(); ++Record)
      Txt = avahi_string_list_add_arbitrary(Txt, reinterpret_cast<const uint8_t*>(Record->data()), Record->size());
    // An Interface of -1 and a Family of 0 both mean unrestricted to Avahi.
    const AvahiIfIndex Interface = What.Interface < 0 ? AVAHI_IF_UNSPEC : AvahiIfIndex(What.Interface);
    const AvahiProtocol Protocol = What.Family == AF_INET    ? AVAHI_PROTO_INET
                                   : What.Family == AF_INET6 ? AVAHI_PROTO_INET6
                                                             : AVAHI_PROTO_UNSPEC;
    const int Result = avahi_entry_group_add_service_strlst(Group, Interface, Protocol,
                                                            AvahiPublishFlags(0), Entry.Name.c_str(),
                                                            Entry.Type.c_str(), nullptr, nullptr, Entry.Port, Txt);
    avahi_string_list_free(Txt);
    if (Result == AVAHI_ERR_COLLISION) {
      // Taken by another service of this host (a second instance).
      TakeAlternativeName(false);
      return;
    }
    if (Result < 0) {
      // Nothing is committed on a partial set: the group is emptied and the trouble told.
      avahi_entry_group_reset(Group);
      Published.clear();
      TellTrouble("Not announced on the network: \"" + Entry.Name + "\" " + Entry.Type + ": " + avahi_strerror(Result));
      return;
    }
    Published.push_back(Entry);
  }
  // The commit sends every added entry at once. A failed commit clears Published so that Follow
  // retries.
  const int Result = avahi_entry_group_commit(Group);
  if (Result < 0) {
    Published.clear();
    TellTrouble(std::string("Not announced on the network: ") + avahi_strerror(Result));
  }
}

void TAnnouncer::TakeAlternativeName(bool OnNetwork) {
  char* Alternative = avahi_alternative_service_name(NameInUse.c_str());
  const std::string Taken = NameInUse;
  // Avahi's alternative appends or raises a number and can exceed a DNS label, so it is cut to 63
  // bytes.
  NameInUse = CutUtf8(Alternative, MaxServiceNameBytes);
  avahi_free(Alternative);
  const std::string Words = "The name \"" + Taken + "\" is taken " + (OnNetwork ? "on the network" : "on this host") +
                            "; announced as \"" + NameInUse + "\"";
  ReportLine(TPriority::Warning, Words);
  Bridge.SetNotice(Words);
  // Publish replaces the requested name with NameInUse, so repeated collisions keep counting up.
  if (Requested) Publish(*Requested);
}

void TAnnouncer::Withdraw(const std::string& Why) {
  // Reset rather than freed, so the next Publish reuses the group.
  if (Group) avahi_entry_group_reset(Group);
  Published.clear();
  Established = false;
  ReportLine(TPriority::Info, "Announcement withdrawn: " + Why);
}

void TAnnouncer::TellTrouble(const std::string& Line) {
  // Only a line equal to the previous one is dropped; LastTrouble is cleared when the client runs.
  if (Line == LastTrouble) return;
  LastTrouble = Line;
  ReportLine(TPriority::Warning, Line);
}

}  // namespace quillan
