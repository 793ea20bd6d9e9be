// The RFC 2217 port's side of the bridge: each connection's Telnet layer and
// the owner of the line it calls for every request, the line changes a
// client may make under RemoteLineSettings=, the purge of one client's data,
// and the watch of the modem lines for the clients that want notices.

#include <algorithm>

#include "bridge/bridge.h"
#include "bridge/settingsmap.h"
#include "bridge/telnetlayer.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "net/tcpserver.h"
#include "platform/endpoint.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace quillan {

// The line's owner as one connection of the RFC 2217 port sees it. The layer
// that holds it goes with the connection, so the connection is alive at
// every call. It calls the bridge's own steps of the RFC 2217 port.
class TClientComPort final : public TComPortControl {
public:
  TClientComPort(TBridge& Owner, TTcpConnection* Connection) : Bridge(Owner), Client(Connection), Id(IdOf(Connection)) {}
  // The connection is going, however it ends: a BREAK or level it set ends
  // with it.
  ~TClientComPort() override { Bridge.LineClientLeft(Id, Kept.get()); }
  uint32_t Baudrate(uint32_t Requested) override { return Request(TLineRequest::Baudrate, Requested); }
  uint8_t DataSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::DataSize, Requested)); }
  uint8_t Parity(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Parity, Requested)); }
  uint8_t StopSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::StopSize, Requested)); }
  uint8_t Control(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Control, Requested)); }
  uint8_t ModemLines() override { return Bridge.ModemLinesNow(); }
  void Purge(bool Received, bool Transmit) override { Bridge.PurgeClient(Client, Received, Transmit); }
  void ComPortStarted() override { Bridge.WatchModemLines(); }
  bool Served() override { return Bridge.Served(Client); }

private:
  uint32_t Request(TLineRequest Kind, uint32_t Requested) {
    // The client's state outlives the connection here, for its last word.
    if (!Kept) Kept = std::static_pointer_cast<TClientState>(Client->State);
    return Bridge.RemoteLineRequest(Client, Kind, Requested);
  }
  TBridge& Bridge;
  TTcpConnection* Client;
  TConnId Id;
  std::shared_ptr<TClientState> Kept;
};

namespace {

// At most this many journal lines about one client's line changes in each
// window of LineNoticeWindowMs: a client that changes the line without pause
// would fill the journal. The lines left out are counted and told.
constexpr int LineNoticesPerWindow = 10;
constexpr int64_t LineNoticeWindowMs = 10000;

std::string LeftOutLine(const TClientState& State) {
  return "RFC 2217 client " + EndpointText(State.Peer.Client) + ": " + std::to_string(State.LineNoticesLeftOut) +
         " more line change(s) not written here (at most " + std::to_string(LineNoticesPerWindow) + " in " +
         std::to_string(LineNoticeWindowMs / 1000) + " s)";
}

TTelnetLayer* TelnetOf(TTcpConnection* Client) { return dynamic_cast<TTelnetLayer*>(Client->Layer()); }

}  // namespace

std::unique_ptr<TStreamLayer> TBridge::MakeRfc2217Layer(TTcpConnection* Client) {
  // Data held for a client that suspended the flow is bound as the server
  // bounds any connection's unsent bytes.
  return std::make_unique<TTelnetLayer>(std::make_unique<TClientComPort>(*this, Client), FSignature,
                                        TTcpSocket::MaxSendBacklog);
}

TRemoteLine TBridge::LineInForce() const {
  TRemoteLine Line;
  CopyLineSettings(FSettings, Line);
  Line.Break = S.LineBreak;
  Line.Dtr = S.LineDtr;
  Line.Rts = S.LineRts;
  return Line;
}

TRemoteLinePolicy TBridge::RemoteLinePolicy() const {
  return RemoteLinePolicyFrom(FSettings.RemoteLineSettings).value_or(TRemoteLinePolicy::Echo);
}

bool TBridge::Served(const TTcpConnection* Client) const {
  if (Client->State) return !Refused(Client);
  // Not among the clients yet (its layer speaks as it is accepted): it joins
  // them last, so under the single-user rule it waits behind the first
  // connection, unless it takes that one's place.
  if (ListsRefuse(Client->Host())) return false;
  const TConnectionList* Clients = FServer->Clients;
  if (!S.Mode.StrictlyOne() || !Clients) return true;
  const TTcpConnection* First = ServedClient();
  return !First || TakesOverFrom(Client, First);
}

// Under "holder": the client whose chunk went to the device last, the served
// client of "Strictly 1", or the only client served. A refused client changes
// nothing under any policy (its layer does not even ask).
bool TBridge::MayChangeLine(const TTcpConnection* Client) const {
  if (Refused(Client)) return false;
  switch (RemoteLinePolicy()) {
    case TRemoteLinePolicy::Apply: return true;
    case TRemoteLinePolicy::Echo: return false;
    case TRemoteLinePolicy::Holder: break;
  }
  const TConnectionList& Clients = *FServer->Clients;
  bool OthersServed = false;
  for (int I = 0; I < Clients.Count() && !OthersServed; ++I)
    OthersServed = Clients[I] != Client && Clients[I]->ListenerTag() != ListenOnlyListener && !Refused(Clients[I]);
  if (!OthersServed) return true;
  const TClientState* State = StateOf(Client);
  if (State && FTransmitter->Holder().get() == State) return true;
  return S.Mode.StrictlyOne() && IdOf(Client) == S.FirstClient;
}

uint32_t TBridge::RemoteLineRequest(TTcpConnection* Client, TLineRequest Kind, uint32_t Requested) {
  const bool May = MayChangeLine(Client);
  const TLineAnswer Answer = AnswerLineRequest(Kind, Requested, LineInForce(), May);
  if (!Answer.Withheld.empty()) TellWithheld(Client, Answer);
  if (Answer.Change && !PutLineInForce(*Answer.Change, Client, Answer.What))
    return LineValueInForce(Kind, Requested, LineInForce());
  // A client that may change the line and asks for a BREAK, DTR or RTS
  // level, also the one in force, holds that level from now on.
  if (May && Kind == TLineRequest::Control) {
    const TConnId By = IdOf(Client);
    if (Requested == ComPort::BreakOn || Requested == ComPort::BreakOff) S.LineBreakBy = By;
    if (Requested == ComPort::DtrOn || Requested == ComPort::DtrOff) S.LineDtrBy = By;
    if (Requested == ComPort::RtsOn || Requested == ComPort::RtsOff) S.LineRtsBy = By;
  }
  return Answer.Value;
}

// A change the policy kept from the line is told once per client and kind,
// with or without a window: on standard error (the journal) and in the
// client's tooltip. The client is answered as the policy says (with the
// value it asked for: pyserial fails its open on any other answer).
void TBridge::TellWithheld(TTcpConnection* Client, const TLineAnswer& Answer) {
  TClientState* State = StateOf(Client);
  if (!State) return;
  const uint8_t Bit = uint8_t(1u << unsigned(Answer.Kind));
  if (State->WithheldKinds & Bit) return;
  State->WithheldKinds |= Bit;
  const TRemoteLinePolicy Policy = RemoteLinePolicy();
  std::string Why = std::string("RemoteLineSettings=") + RemoteLinePolicyName(Policy);
  if (Policy == TRemoteLinePolicy::Holder) Why += ", and another client holds access";
  const std::string Words = "asked for " + Answer.Withheld + "; not applied: " + Why;
  State->Withheld.push_back(Words);
  const std::string Who = HostAndPort(Client->Host(), State->Figures.PeerPort);
  ReportLine(TPriority::Warning, "RFC 2217 client " + Who + " " + Words);
}

// Puts a client's change in force as a choice in the window would be: the
// bridge's settings and, while the port is open, the line itself. The
// settings file keeps what its owner chose (SettingsToSave).
bool TBridge::PutLineInForce(const TRemoteLine& Line, TTcpConnection* Client, const std::string& What) {
  const TRemoteLine Before = LineInForce();
  const bool LineOpen = S.PortOpen && !S.NullDevice && FSerial->Active();
  std::string Why;
  bool Done = true;
  const bool Settings = Line.Baudrate != Before.Baudrate || Line.Databits != Before.Databits ||
                        Line.Parity != Before.Parity || Line.Stopbits != Before.Stopbits ||
                        Line.FlowControl != Before.FlowControl;
  if (Settings) {
    const TBridgeSettings& Set = FSettings;
    ApplySerialSettings(*FSerial, {Line.Parity, Line.Databits, Line.Stopbits, Line.FlowControl, Set.TxBuffer,
                                   Line.Baudrate});
    if (LineOpen && !FSerial->ApplyLine(Why)) {
      ApplySerialSettings(*FSerial, {Set.Parity, Set.Databits, Set.Stopbits, Set.FlowControl, Set.TxBuffer,
                                     Set.Baudrate});
      Done = false;
    }
  } else if (Line.Break != Before.Break) {
    Done = !LineOpen || FSerial->SetBreak(Line.Break, Why);
  } else if (Line.Dtr != Before.Dtr) {
    Done = !LineOpen || FSerial->SetDtr(Line.Dtr, Why);
  } else if (Line.Rts != Before.Rts) {
    Done = !LineOpen || FSerial->SetRts(Line.Rts, Why);
  }
  TClientState* State = StateOf(Client);
  const std::string Who = HostAndPort(Client->Host(), State ? State->Figures.PeerPort : 0);
  if (!Done) {
    JournalLineChange(State, TPriority::Warning, "RFC 2217 client " + Who + " asked for " + What + ": " + Why);
    return false;
  }
  if (Settings) CopyLineSettings(Line, FSettings);
  S.LineBreak = Line.Break;
  S.LineDtr = Line.Dtr;
  S.LineRts = Line.Rts;
  const std::string Text = "RFC 2217 client " + Who + " set " + What;
  JournalLineChange(State, TPriority::Info, Text);
  if (FLog.IsOpen() && FLog.Tracing()) WriteRecord(TextRecord(Text, NowStamp()), TRecordKind::Text, State);
  if (Settings) emit LineSettingsChanged();
  return true;
}

void TBridge::JournalLineChange(TClientState* State, TPriority Priority, const std::string& Line) {
  if (!State) {
    JournalRecord(Priority, Line);
    return;
  }
  const int64_t Now = SteadyMs();
  if (Now - State->LineNoticesSinceMs >= LineNoticeWindowMs) {
    if (State->LineNoticesLeftOut > 0) JournalRecord(TPriority::Warning, LeftOutLine(*State));
    State->LineNoticesLeftOut = 0;
    State->LineNoticesSinceMs = Now;
    State->LineNoticesWritten = 0;
  }
  if (State->LineNoticesWritten >= LineNoticesPerWindow) {
    ++State->LineNoticesLeftOut;
    return;
  }
  ++State->LineNoticesWritten;
  JournalRecord(Priority, Line);
}

// A BREAK of the client that has gone ends, and a DTR or RTS level it set
// goes back to the level the line has at every open (DTR=, RTS=; raised when
// they are absent): no line stays as a client that is no longer there left
// it. A level another client set since is that client's.
void TBridge::LineClientLeft(const TConnId& Id, TClientState* State) {
  if (State && State->LineNoticesLeftOut > 0) {
    JournalRecord(TPriority::Warning, LeftOutLine(*State));
    State->LineNoticesLeftOut = 0;
  }
  struct TLevel {
    bool& Level;
    TConnId& By;
    bool Normal;
    const char* Name;
    bool (TSerialPort::*Set)(bool, std::string&);
  };
  const bool LineOpen = S.PortOpen && !S.NullDevice && FSerial->Active();
  for (TLevel L : {TLevel{S.LineBreak, S.LineBreakBy, false, "BREAK", &TSerialPort::SetBreak},
                   TLevel{S.LineDtr, S.LineDtrBy, FSettings.Dtr.value_or(true), "DTR", &TSerialPort::SetDtr},
                   TLevel{S.LineRts, S.LineRtsBy, FSettings.Rts.value_or(true), "RTS", &TSerialPort::SetRts}}) {
    if (L.By != Id) continue;
    L.By = {};
    if (L.Level == L.Normal) continue;
    std::string Why;
    if (LineOpen && !(FSerial->*L.Set)(L.Normal, Why)) {
      JournalRecord(TPriority::Warning, std::string(L.Name) + " not put back " + (L.Normal ? "on" : "off") +
                                            " after its RFC 2217 client left: " + Why);
      continue;
    }
    L.Level = L.Normal;
    JournalRecord(TPriority::Info, std::string(L.Name) + " " + (L.Normal ? "on" : "off") +
                                       " again: the RFC 2217 client that changed it has gone");
  }
}

void TBridge::PurgeClient(TTcpConnection* Client, bool Received, bool Transmit) {
  // Received: the layer has dropped the data it held for the client.
  (void)Received;
  if (!Transmit) return;
  FTransmitter->Purge(StateOf(Client));
}

uint8_t TBridge::ModemLinesNow() const {
  // A device without modem lines (a pseudo-terminal, "(Null)") or a closed
  // port shows a line that is ready: CTS, DSR and CD raised, as the port is
  // opened not to watch them. A client that watches the carrier (C-Kermit)
  // would otherwise refuse to send.
  const std::optional<TModemStatus> Status =
      S.PortOpen && !S.NullDevice ? FSerial->ModemStatus() : std::optional<TModemStatus>();
  if (!Status) return ComPort::ModemCts | ComPort::ModemDsr | ComPort::ModemCd;
  return uint8_t((Status->Cts ? ComPort::ModemCts : 0) | (Status->Dsr ? ComPort::ModemDsr : 0) |
                 (Status->Ri ? ComPort::ModemRi : 0) | (Status->Cd ? ComPort::ModemCd : 0));
}

void TBridge::WatchModemLines() {
  if (!FModemTimer->Enabled()) FModemTimer->SetEnabled(true);
}

// The modem-line watch's tick: every client that agreed to the option hears
// of a change its mask asks for; with none left, the watch stops.
void TBridge::ModemLinesTick() {
  const uint8_t Lines = ModemLinesNow();
  std::vector<std::pair<TConnId, std::string>> Notices;
  bool Watching = false;
  const TConnectionList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I) {
    TTelnetLayer* Telnet = TelnetOf(Clients[I]);
    if (!Telnet || !Telnet->ComPortOn()) continue;
    Watching = true;
    // A refused client hears nothing; it hears of the lines once served.
    if (Refused(Clients[I])) continue;
    std::string Notice = Telnet->ModemLinesNotice(Lines);
    if (!Notice.empty()) Notices.emplace_back(IdOf(Clients[I]), std::move(Notice));
  }
  if (!Watching) FModemTimer->SetEnabled(false);
  // A failed send ends its connection: each is looked up again.
  for (const auto& [Id, Notice] : Notices)
    if (TTcpConnection* Client = ClientById(*FServer->Clients, Id))
      FServer->SendWire(Client, Notice.data(), int32_t(Notice.size()));
}

}  // namespace quillan
