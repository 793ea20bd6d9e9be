// Client admission and the client list: the ban and VIP lists, the
// single-user rule of the "Strictly 1" modes, the list's lines and the access
// messages of "Strictly 1i". Admission never refuses or closes a connection;
// a client that is not admitted stays connected and is simply not served.
// Listeners (ListenPort=) are judged by the lists but never by the
// single-user rule and never get an access message; connections the bridge
// dialled (Dial=) are never judged by the lists.

#include <QDateTime>
#include <QStringList>

#include <algorithm>

#include "bridge/bridge.h"
#include "bridge/patterns.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "net/dialer.h"
#include "platform/endpoint.h"

namespace quillan {

namespace {

// Rows are ASCII but for the arrow of a dialled connection.
QString RowText(const std::string& Text) { return QString::fromUtf8(Text.data(), qsizetype(Text.size())); }

bool Listens(const TTcpConnection* Client) { return Client->ListenerTag() == ListenOnlyListener; }
bool Dialled(const TTcpConnection* Client) { return Client->ListenerTag() == DialledConnection; }

// More rows than this gone at once are cheaper to rebuild than to take out
// one by one.
constexpr size_t MaxRowsDroppedInPlace = 64;

// The state of a connection just accepted: its identity, its figures and the
// trace's view of it, from one look at the socket's two ends.
std::shared_ptr<TClientState> NewClientState(const TTcpConnection* Client, uint16_t ListenPort) {
  auto State = std::make_shared<TClientState>();
  State->Id = {Client->Socket(), Client->Serial()};
  State->Peer.Socket = Client->Socket();
  State->Peer.Server.Port = ListenPort;
  // A connection reset at once has no ends to ask for: its peer is known
  // from the accept all the same.
  if (!SocketEndpoints(Client->Socket(), State->Peer.Client, State->Peer.Server)) State->Peer.Client = Client->PeerEnd();
  State->Figures.PeerPort = State->Peer.Client.Port;
  State->Figures.ConnectedAtMs = QDateTime::currentMSecsSinceEpoch();
  return State;
}

// The client's own address and port; a scoped IPv6 address names its
// interface ("[fe80::1%eth0]:port"), which its Host() leaves out.
std::string Address(const TTcpConnection* Client, const TClientState& State) {
  const TEndpoint& Peer = State.Peer.Client;
  const std::string Host = Peer.V6 && Peer.Scope != 0 ? ScopedAddressText(Peer) : Client->Host();
  return HostAndPort(Host, State.Figures.PeerPort);
}

// A connection as the journal names it: by its own address and port.
std::string JournalAddress(const TTcpConnection* Client, const TClientState* State) {
  return State ? Address(Client, *State) : Client->Host();
}

}  // namespace

bool TBridge::ListsRefuse(const std::string& Address) const {
  return ListMatches(S.BanList, Address) && !ListMatches(S.VipList, Address);
}

void TBridge::ListsChanged() {
  const TConnectionList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I)
    if (TClientState* State = StateOf(Clients[I])) State->OnBanList = !Dialled(Clients[I]) && ListsRefuse(Clients[I]->Host());
}

TTcpConnection* TBridge::ServedClient() const {
  const TConnectionList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I)
    if (!Listens(Clients[I])) return Clients[I];
  return nullptr;
}

int TBridge::ServedCandidates() const { return ClientCount() - ListenerCount(); }

int TBridge::ListenerCount() const {
  const TConnectionList& Clients = *FServer->Clients;
  int Count = 0;
  for (int I = 0; I < Clients.Count(); ++I) Count += Listens(Clients[I]) ? 1 : 0;
  return Count;
}

int TBridge::DialledCount() const {
  const TConnectionList& Clients = *FServer->Clients;
  int Count = 0;
  for (int I = 0; I < Clients.Count(); ++I) Count += Dialled(Clients[I]) ? 1 : 0;
  return Count;
}

TRefusal TBridge::RefusalOf(const TTcpConnection* Client) const {
  const TClientState* State = StateOf(Client);
  if (State ? State->OnBanList : !Dialled(Client) && ListsRefuse(Client->Host())) return TRefusal::BanList;
  // Single-user rule: only the oldest connection is served; VIPs included,
  // listeners neither counted nor refused by it. Live connections have
  // distinct handles, so the handle tells them apart.
  const TConnectionList* Clients = FServer->Clients;
  if (S.Mode.StrictlyOne() && Clients && Clients->Count() > 1 && Client->Socket() != (*Clients)[0]->Socket() &&
      !Listens(Client)) {
    const TTcpConnection* Served = Listens((*Clients)[0]) ? ServedClient() : (*Clients)[0];
    if (Served != Client) return TRefusal::StrictlyOne;
  }
  return TRefusal::None;
}

// A line of the list: the connection is shown as refused when the ban list
// refuses its address, or when the single-user rule is on and it is not the
// first connection.
// A listener's line ends in "(listens)" and a dialled connection's shows
// the arrow and the peer as it was named, with its port.
std::string TBridge::ClientLine(const TTcpConnection* Client, bool First) const {
  const std::string Socket = "[" + std::to_string(Client->Socket()) + "] ";
  if (Listens(Client))
    return Socket + (Refused(Client) ? Client->Host() + " - banned" : HostAndPort(Client->Host(), Client->Port())) +
           " (listens)";
  if (Dialled(Client)) {
    const std::string Line = Socket + "\xE2\x86\x92 " + HostAndPort(Client->Host(), Client->Port());
    return Refused(Client) || (S.Mode.StrictlyOne() && !First) ? Line + " - banned" : Line;
  }
  if (Refused(Client) || (S.Mode.StrictlyOne() && !First))
    return Socket + Client->Host() + " - banned";
  return Socket + HostAndPort(Client->Host(), Client->Port());
}

bool TBridge::Informed() const {
  return S.Mode.StrictlyOne() && FSettings.AccessMode == StrictlyOneInformedIndex;
}

// An access message counts among the bytes sent to the client, as chunks do.
// A failed send is reported by the server's error event: at once, with Client
// gone, or, inside a walk over the clients, when the walk ends.
bool TBridge::SendAccessMessage(TTcpConnection* Client, const std::string& Message) {
  TClientState* State = StateOf(Client);
  const int32_t Sent = FServer->SendBuffer(Client, Message.data(), int32_t(Message.size()));
  if (Sent > 0) {
    if (State) State->Figures.BytesTo += static_cast<int64_t>(Message.size());
    FTotals.BytesToClients += static_cast<int64_t>(Message.size());
  }
  return Sent >= 0;
}

void TBridge::ClearRows() {
  Rows.clear();
  emit ClientRowsCleared();
}

void TBridge::AddRow(std::string Text, const TConnId& Id) {
  emit ClientRowAdded(RowText(Text));
  Rows.push_back(std::move(Text));
  Listed.push_back(Id);
}

// Appends one line per connection (the caller has just emptied the list). On
// a connect it also notes the first connection and tells a newcomer that it
// waits; on a disconnect it tells the one left that it is served now.
bool TBridge::RebuildClientList(bool AfterConnect, bool AfterDisconnect) {
  // A failed access message is reported after the rebuild, not in its middle.
  const TTcpServer::TWalk Walk(*FServer);
  TConnectionList& Clients = *FServer->Clients;
  const int Count = Clients.Count();
  // Listeners take no part in "Strictly 1": the first of the others is served.
  const int Candidates = ServedCandidates();
  const TTcpConnection* Served = ServedClient();
  Listed.clear();
  ListedStrict = S.Mode.StrictlyOne();
  for (int I = 1; I <= Count; ++I) {
    // A failed send may have removed a connection; the list then ends early.
    if (I > Clients.Count()) break;
    TTcpConnection* Client = Clients[I - 1];
    const TConnId Id = IdOf(Client);
    const bool First = Client == Served;
    AddRow(ClientLine(Client, First), Id);
    if (Listens(Client)) continue;

    if (AfterConnect && I == Count && !First && Informed()) {
      if (!SendAccessMessage(Client, S.AccessDeniedMsg)) return false;
    } else if (AfterConnect && First) {
      S.FirstClient = Id;
    } else if (AfterDisconnect && Candidates == 1 && Informed() && Id != S.FirstClient) {
      if (!SendAccessMessage(Client, S.AccessAllowedMsg)) return false;
    }
  }
  return true;
}

// Brings the list in line with the server's connections as a rebuild would,
// without rewriting the rows that stay: rows of connections that are gone (a
// reset drops a connection without a disconnect event) are taken out, and
// the first row is written again, as it may turn from refused to served. New
// connections are not added. Returns the number of connections at the end of
// the server's list that have no row yet, or -1 when the list cannot follow
// (it was emptied, the access mode changed since the rows were written, or
// too much changed) and only a rebuild is right.
int TBridge::FollowClientList() {
  const TConnectionList& Clients = *FServer->Clients;
  if (Rows.size() != Listed.size() || ListedStrict != S.Mode.StrictlyOne()) return -1;
  // Both lists keep the order of arrival (a takeover moves a connection to
  // the front, and the rows are rebuilt then) and a serial is never reused,
  // so a row that does not match the next live connection belongs to one
  // that is gone.
  std::vector<size_t> Gone;
  int Live = 0;
  for (size_t Row = 0; Row < Listed.size(); ++Row) {
    if (Live < Clients.Count() && Listed[Row] == IdOf(Clients[Live])) {
      ++Live;
    } else if (Gone.size() < MaxRowsDroppedInPlace) {
      Gone.push_back(Row);
    } else {
      return -1;
    }
  }
  for (auto Row = Gone.rbegin(); Row != Gone.rend(); ++Row) {
    Rows.erase(Rows.begin() + std::ptrdiff_t(*Row));
    Listed.erase(Listed.begin() + std::ptrdiff_t(*Row));
    emit ClientRowRemoved(int(*Row));
  }
  // The served connection's row may turn from refused to served; it is the
  // first row unless listeners came before it.
  const TTcpConnection* Served = ServedClient();
  for (int Row = 0; Row < Live; ++Row) {
    if (Row > 0 && Clients[Row] != Served) continue;
    std::string Line = ClientLine(Clients[Row], Clients[Row] == Served);
    if (Rows[size_t(Row)] != Line) {
      emit ClientRowChanged(Row, RowText(Line));
      Rows[size_t(Row)] = std::move(Line);
    }
    if (Clients[Row] == Served) break;
  }
  return Clients.Count() - Live;
}

void TBridge::ClientConnected(TTcpConnection* Client) {
  if (FTransmitter->ReadersPaused()) FServer->PauseReading(Client, true);
  // A second connection ends the holder's gathering before any chunk of the
  // newcomer can be read: the holder's bytes would otherwise go after it.
  UpdateReadGathering();
  auto State = NewClientState(Client, Client->Port());
  State->OnBanList = !Dialled(Client) && ListsRefuse(Client->Host());
  Client->State = State;
  ++FTotals.ConnectionsAccepted;
  TConnectionList& Clients = *FServer->Clients;
  const bool TookOver = TakeOver(Client);
  const int Count = Clients.Count();
  if (TookOver) {
    // The rows followed the old connection's end and show the newcomer first.
  } else if (FollowClientList() == 1 && Clients[Count - 1] == Client) {
    // The rows already there keep their text: only the new last row is added,
    // and the connect-time duties of the rebuild are done on the first and
    // the newest connection directly.
    const TTcpConnection* Served = ServedClient();
    AddRow(ClientLine(Client, Client == Served), State->Id);
    S.FirstClient = Served ? IdOf(Served) : TConnId{};
    if (!Listens(Client) && Client != Served && Informed() && !SendAccessMessage(Client, S.AccessDeniedMsg)) return;
  } else {
    ClearRows();
    Listed.clear();
    if (!RebuildClientList(true, false)) return;
  }
  const std::string Record =
      TextRecord("Client connected " + HostAndPort(Client->Host(), Client->Port()), NowStamp());
  Note(Record, "Client connected " + JournalAddress(Client, State.get()), FSettings.LogConnections, TPriority::Info,
       TRecordKind::Connected, State.get());
}

// A host that lost its session (a reboot, a cable pulled and put back)
// reconnects long before keepalive finds its old connection dead; without a
// takeover it would wait behind that connection.
bool TBridge::TakesOverFrom(const TTcpConnection* Client, const TTcpConnection* Served) const {
  return FSettings.Takeover && S.Mode.StrictlyOne() && Served && Served != Client &&
         Served->Host() == Client->Host();
}

bool TBridge::TakeOver(TTcpConnection* Client) {
  TConnectionList& Clients = *FServer->Clients;
  TTcpConnection* Served = ServedClient();
  if (Clients.Count() < 2 || Listens(Client) || !TakesOverFrom(Client, Served)) return false;
  // The old connection ends as an orderly close does: what its peer sent
  // before is read and queued first, while it is still the one served.
  // Should it fail meanwhile, nothing is left to take over: the newcomer is
  // then the first connection and is served as one.
  if (!FServer->ReadWaiting(Served)) return false;
  Clients.MoveToFront(Clients.IndexOf(Client));
  // The newcomer is the first connection from here on: the departure below
  // tells it nothing ("Strictly 1i" tells a first connection nothing), and
  // the clients behind it were told they wait when they came.
  S.FirstClient = IdOf(Client);
  FServer->Disconnect(Served);
  return true;
}

void TBridge::ClientDisconnected(TTcpConnection* Client) {
  const TClientState* State = StateOf(Client);
  const std::string Record =
      TextRecord("Client disconnected " + HostAndPort(Client->Host(), Client->Port()), NowStamp());
  Note(Record, "Client disconnected " + JournalAddress(Client, State), FSettings.LogConnections, TPriority::Info,
       TRecordKind::Disconnected, State);
  if (State) FLog.Forget(State->Peer);
  TConnectionList& Clients = *FServer->Clients;
  // The leaving connection is already out of the server's list: its row goes
  // with those of connections that are gone.
  if (FollowClientList() == 0) {
    TTcpConnection* Served = ServedClient();
    if (Served && ServedCandidates() == 1 && Informed() && IdOf(Served) != S.FirstClient)
      SendAccessMessage(Served, S.AccessAllowedMsg);
  } else {
    ClearRows();
    Listed.clear();
    if (Clients.Count() >= 1) RebuildClientList(false, true);
  }
}

// --- The client list's view of one connection -------------------------------

namespace {

// The rows are Listed, in order, whenever the two have as many entries; a
// row whose connection has gone (a reset leaves its row until the next
// event) finds nobody, even when its handle number is in use again.
TTcpConnection* ClientAtRow(const TConnectionList* Clients, const std::vector<std::string>& Rows,
                                    const std::vector<TConnId>& Listed, int Row) {
  if (!Clients || Row < 0 || Rows.size() != Listed.size() || Row >= int(Rows.size())) return nullptr;
  return ClientById(*Clients, Listed[size_t(Row)]);
}

}  // namespace

void TBridge::DisconnectClient(int Row) {
  if (TTcpConnection* Target = ClientAtRow(FServer->Clients, Rows, Listed, Row)) FServer->Disconnect(Target);
  emit StatusChanged();
}

TConnId TBridge::ClientIdAt(int Row) const {
  const TTcpConnection* Client = ClientAtRow(FServer->Clients, Rows, Listed, Row);
  return Client ? IdOf(Client) : TConnId{};
}

int TBridge::ClientRowOf(const TConnId& Id) const {
  if (Id.IsNobody() || Rows.size() != Listed.size()) return -1;
  const auto Found = std::find(Listed.begin(), Listed.end(), Id);
  return Found == Listed.end() ? -1 : int(Found - Listed.begin());
}

std::string TBridge::ClientAddress(int Row) const {
  const TTcpConnection* Client = ClientAtRow(FServer->Clients, Rows, Listed, Row);
  const TClientState* State = Client ? StateOf(Client) : nullptr;
  return State ? Address(Client, *State) : std::string();
}

std::string TBridge::ClientTip(int Row) const {
  const TTcpConnection* Client = ClientAtRow(FServer->Clients, Rows, Listed, Row);
  const TClientState* State = Client ? StateOf(Client) : nullptr;
  if (!State) return {};
  const TClientFigures& F = State->Figures;
  QStringList Lines;
  Lines << QString::fromStdString("Address: " + Address(Client, *State));
  Lines << "Connected: " + QDateTime::fromMSecsSinceEpoch(F.ConnectedAtMs).toString("yyyy-MM-dd hh:mm:ss");
  Lines << QString("Bytes from client: %1").arg(F.BytesFrom);
  Lines << QString("Bytes to client: %1").arg(F.BytesTo);
  Lines << QString("Chunks refused: %1 (ban list %2, \"Strictly 1\" %3)")
               .arg(F.RefusedBanList + F.RefusedStrictlyOne)
               .arg(F.RefusedBanList)
               .arg(F.RefusedStrictlyOne);
  Lines << QString("Chunks cut: %1 (overflow, %2 byte(s) lost)").arg(F.Overflows).arg(F.OverflowBytes);
  if (F.LongestWaitMs > LongWaitMs)
    Lines << QString("A chunk waited %1 s while the device kept talking (see MaxWait)").arg(F.LongestWaitMs / 1000);
  if (FTransmitter->Holder().get() == State)
    Lines << QString("Holds access for %1 s").arg(double(SteadyMs() - F.HolderSinceMs) / 1000.0, 0, 'f', 1);
  else
    Lines << "Does not hold access";
  if (Listens(Client))
    Lines << QString("Listens only (ListenPort=%1): hears every chunk from the device whoever holds access; "
                     "its own bytes never reach the device")
                 .arg(Client->Port());
  if (Dialled(Client)) Lines << QString::fromStdString(FDialer->Describe(Client)) + "; the ban list does not apply";
  if (const TStreamLayer* Layer = Client->Layer(); Layer && !Layer->Description().empty())
    Lines << QString::fromStdString(Layer->Description());
  for (const std::string& Words : State->Withheld) Lines << QString::fromStdString("Line: " + Words);
  return Lines.join('\n').toStdString();
}

}  // namespace quillan
