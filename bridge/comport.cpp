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
#include "net/SimpleTCP.h"
#include "platform/endpoint.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace {

// The line's owner as one connection of the RFC 2217 port sees it. The layer
// that holds it goes with the connection, so the connection is alive at
// every call.
class TClientComPort final : public TComPortControl {
public:
  TClientComPort(TBridge& Bridge, TSimpleTCPClient* Client) : Bridge(Bridge), Client(Client) {}
  uint32_t Baudrate(uint32_t Requested) override { return Request(TLineRequest::Baudrate, Requested); }
  uint8_t DataSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::DataSize, Requested)); }
  uint8_t Parity(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Parity, Requested)); }
  uint8_t StopSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::StopSize, Requested)); }
  uint8_t Control(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Control, Requested)); }
  uint8_t ModemLines() override { return Bridge.ModemLinesNow(); }
  void Purge(bool Received, bool Transmit) override { Bridge.PurgeClient(Client, Received, Transmit); }
  void ComPortStarted() override { Bridge.WatchModemLines(); }

private:
  uint32_t Request(TLineRequest Kind, uint32_t Requested) { return Bridge.RemoteLineRequest(Client, Kind, Requested); }
  TBridge& Bridge;
  TSimpleTCPClient* Client;
};

TTelnetLayer* TelnetOf(TSimpleTCPClient* Client) { return dynamic_cast<TTelnetLayer*>(Client->Layer()); }

}  // namespace

std::unique_ptr<TStreamLayer> TBridge::MakeRfc2217Layer(TSimpleTCPClient* Client) {
  // Data held for a client that suspended the flow is bound as the server
  // bounds any connection's unsent bytes.
  return std::make_unique<TTelnetLayer>(std::make_unique<TClientComPort>(*this, Client), FSignature,
                                        TCustomSocket::MaxSendBacklog);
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

// Under "holder": the client whose chunk went to the device last, the served
// client of "Strictly 1", or the only client.
bool TBridge::MayChangeLine(const TSimpleTCPClient* Client) const {
  switch (RemoteLinePolicy()) {
    case TRemoteLinePolicy::Apply: return true;
    case TRemoteLinePolicy::Echo: return false;
    case TRemoteLinePolicy::Holder: break;
  }
  if (ClientCount() == 1) return true;
  const TClientState* State = StateOf(Client);
  if (State && S.AccessHolder.get() == State) return true;
  return S.AccessSlot == StrictlyOneSlot && IdOf(Client) == S.FirstClient;
}

uint32_t TBridge::RemoteLineRequest(TSimpleTCPClient* Client, TLineRequest Kind, uint32_t Requested) {
  const TLineAnswer Answer = AnswerLineRequest(Kind, Requested, LineInForce(), MayChangeLine(Client));
  if (!Answer.Withheld.empty()) TellWithheld(Client, Answer);
  if (!Answer.Change || PutLineInForce(*Answer.Change, Client, Answer.What)) return Answer.Value;
  return LineValueInForce(Kind, Requested, LineInForce());
}

// A change the policy kept from the line is told once per client and kind,
// with or without a window: on standard error (the journal) and in the
// client's tooltip. The client is answered as the policy says (with the
// value it asked for: pyserial fails its open on any other answer).
void TBridge::TellWithheld(TSimpleTCPClient* Client, const TLineAnswer& Answer) {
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
bool TBridge::PutLineInForce(const TRemoteLine& Line, TSimpleTCPClient* Client, const std::string& What) {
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
  const TClientState* State = StateOf(Client);
  const std::string Who = HostAndPort(Client->Host(), State ? State->Figures.PeerPort : 0);
  if (!Done) {
    JournalRecord(TPriority::Warning, "RFC 2217 client " + Who + " asked for " + What + ": " + Why);
    return false;
  }
  if (Settings) CopyLineSettings(Line, FSettings);
  S.LineBreak = Line.Break;
  S.LineDtr = Line.Dtr;
  S.LineRts = Line.Rts;
  const std::string Text = "RFC 2217 client " + Who + " set " + What;
  JournalRecord(TPriority::Info, Text);
  if (FLog.IsOpen() && FLog.Tracing()) WriteRecord(TextRecord(Text, NowStamp()), TRecordKind::Text, State);
  if (Settings) emit LineSettingsChanged();
  return true;
}

void TBridge::PurgeClient(TSimpleTCPClient* Client, bool Received, bool Transmit) {
  // Received: the layer has dropped the data it held for the client.
  (void)Received;
  if (!Transmit) return;
  const TClientState* State = StateOf(Client);
  TTxQueue& Queue = S.TxQueue;
  if (!State || Queue.Empty()) return;
  const TClientState* HeadBefore = Queue.HeadOwner();
  auto Owned = [State](const TTxChunk& Chunk) { return Chunk.Owner.get() == State; };
  for (const TTxChunk& Chunk : Queue.Chunks)
    if (Owned(Chunk)) Queue.Bytes -= Chunk.Bytes.size();
  Queue.Chunks.erase(std::remove_if(Queue.Chunks.begin(), Queue.Chunks.end(), Owned), Queue.Chunks.end());
  if (S.ReadersPaused && Queue.Bytes <= TxQueueLimit / 2 && Queue.Chunks.size() <= TxQueueChunkLimit / 2)
    SetReadersPaused(false);
  if (Queue.Empty() || HeadBefore != State) return;
  // A new head: the holder's own chunk goes at once, as one that arrives does.
  NewHead();
  if (Queue.HeadOwner() == S.AccessHolder.get() || !S.AccessHolder || S.TxIdle || S.NullDevice)
    TransmitStep();
  else
    ResumeStalledTransmitter();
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
  const TProofList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I) {
    TTelnetLayer* Telnet = TelnetOf(Clients[I]);
    if (!Telnet || !Telnet->ComPortOn()) continue;
    Watching = true;
    std::string Notice = Telnet->ModemLinesNotice(Lines);
    if (!Notice.empty()) Notices.emplace_back(IdOf(Clients[I]), std::move(Notice));
  }
  if (!Watching) FModemTimer->SetEnabled(false);
  // A failed send ends its connection: each is looked up again.
  for (const auto& [Id, Notice] : Notices)
    if (TSimpleTCPClient* Client = ClientById(*FServer->Clients, Id))
      FServer->SendWire(Client, Notice.data(), int32_t(Notice.size()));
}
