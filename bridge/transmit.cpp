// The bridge's side of the transmit path: which client chunks reach the
// transmitter (bridge/transmitter.h), what a written or lost chunk counts and
// records, back-pressure on the connections, and read gathering towards a
// device that is behind.

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/readgathering.h"
#include "platform/endpoint.h"
#include "platform/journal.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace quillan {

namespace {

// The serial port as the transmitter sees it: the bridge's port, or the
// "(Null)" device while the session uses it.
class TSerialTxPort : public TTxPort {
public:
  TSerialTxPort(TSerialPort& Port, const bool& NullDevice) : Serial(Port), IsNull(NullDevice) {}
  bool Null() const override { return IsNull; }
  bool Open() const override { return Serial.Active(); }
  size_t Room() const override { return static_cast<size_t>(std::max(Serial.WriteBufFree(), 0)); }
  bool Draining() const override { return Serial.WriteBufFree() < Serial.Buffers.WriteSize; }
  size_t Write(const std::string& Bytes) override { return Serial.WriteText(Bytes); }

private:
  TSerialPort& Serial;
  const bool& IsNull;
};

}  // namespace

void TBridge::MakeTransmitter() {
  FTxPort = std::make_unique<TSerialTxPort>(*FSerial, S.NullDevice);
  FTransmitter = std::make_unique<TTransmitter>(*FTxPort, static_cast<TTxHost&>(*this));
}

// Runs for every read notification of a connection; Chunk holds all bytes
// that were waiting and is not used by the server afterwards, so it is moved
// into the queue rather than copied.
void TBridge::ClientChunkArrived(TTcpConnection* Client, std::string& Chunk) {
  if (Chunk.empty()) return;
  TClientState* State = StateOf(Client);
  if (State) State->Figures.BytesFrom += static_cast<int64_t>(Chunk.size());
  if (Client->ListenerTag() == ListenOnlyListener) return ListenerSpoke(Client, Chunk.size());
  // Stopped: dropped, as the operator chose.
  if (!Active()) return;
  if (const TRefusal Refusal = RefusalOf(Client); Refusal != TRefusal::None) {
    if (State) ++(Refusal == TRefusal::BanList ? State->Figures.RefusedBanList : State->Figures.RefusedStrictlyOne);
    ++(Refusal == TRefusal::BanList ? FTotals.ChunksRefusedBanList : FTotals.ChunksRefusedStrictlyOne);
    return;
  }
  // "Run!" is in force but the device is not open yet: the chunk is lost as
  // one that finds the port closed during a session is.
  if (!SessionRunning()) return ChunkLost(State, Chunk.size(), true);
  FTransmitter->Push(std::move(Chunk), std::static_pointer_cast<TClientState>(Client->State));
}

// A listener's bytes never reach the device: counted, and said once per
// connection; the connection stays.
void TBridge::ListenerSpoke(TTcpConnection* Client, size_t Count) {
  FTotals.ListenerBytesDropped += static_cast<int64_t>(Count);
  TClientState* State = StateOf(Client);
  if (!State || State->ListenerBytesTold) return;
  State->ListenerBytesTold = true;
  ReportLine(TPriority::Warning, "Listener " + HostAndPort(Client->Host(), State->Figures.PeerPort) + " sent " +
                                     std::to_string(Count) +
                                     " byte(s); a listener's bytes never reach the device (said once per connection)");
}

// Bytes of a chunk went to the device (or "(Null)" took them).
void TBridge::ChunkWritten(const std::string& Bytes, TClientState* Owner, bool HolderChanged) {
  FFigures.TxBytes += static_cast<int64_t>(Bytes.size());
  FTotals.BytesToDevice += static_cast<int64_t>(Bytes.size());
  ++FTotals.ChunksToDevice;
  ShowFigures();
  if (FSettings.LogTransmitted) WriteRecord(Bytes, TRecordKind::Transmitted, Owner);
  if (HolderChanged) ++FTotals.HolderChanges;
}

// Client bytes that will never reach the device: no room in the port's output,
// or no device open (DeviceGone). Either is the overflow the log and "Last:"
// show; the journal and the metrics tell the two apart.
void TBridge::ChunkLost(TClientState* Owner, size_t Lost, bool DeviceGone) {
  (DeviceGone ? FTotals.BytesLostDeviceGone : FTotals.BytesLostOverflow) += static_cast<int64_t>(Lost);
  if (Owner) {
    ++Owner->Figures.Overflows;
    Owner->Figures.OverflowBytes += static_cast<int64_t>(Lost);
  }
  TFailure Report;
  Report.Last = "B/O";
  Report.RecordText = "Buffer Overflow, " + std::to_string(Lost) + " byte(s) lost";
  if (DeviceGone) {
    Report.JournalText = Report.RecordText + ": " + ComPortItem(FSettings.ComPort) + " is not open" +
                         (Active() ? " (device gone)" : "");
    Report.Words = std::to_string(Lost) + " byte(s) lost: " + ComPortItem(FSettings.ComPort) + " is not open";
  }
  Report.Priority = TPriority::Warning;
  Report.About = Owner;
  ReportFailure(Report);
}

// Bytes already written to the port that will never reach the device: the
// device vanished (or the port was closed) before they went out. They were
// counted in "Tx Bytes" when written; here they are counted as an error and
// reported with the system's reason, so that no accepted byte is lost
// without a word.
void TBridge::DeviceWriteLost(size_t Count, const std::string& Reason) {
  FTotals.BytesLostDeviceGone += static_cast<int64_t>(Count);
  TFailure Report;
  Report.Last = "W/E";
  Report.RecordText = "Serial Write Error - " + Reason + ", " + std::to_string(Count) + " byte(s) lost";
  Report.Priority = TPriority::Warning;
  ReportFailure(Report);
}

// Stops or resumes reading on every connection; a connection accepted while
// reading is stopped starts stopped.
void TBridge::PauseReaders(bool Paused) {
  const TConnectionList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I) FServer->PauseReading(Clients[I], Paused);
}

void TBridge::UpdateReadGathering() {
  const size_t Backlog = S.NullDevice ? 0 : FSerial->Backlog();
  // The common case, a writer that keeps up: nothing to look at.
  if (Backlog < ReadGatherMark && S.ReadLowWater == 1) return;
  const TConnectionList& Clients = *FServer->Clients;
  const std::shared_ptr<TClientState>& HolderState = FTransmitter->Holder();
  TTcpConnection* Holder = HolderState ? ClientById(Clients, HolderState->Id) : nullptr;
  size_t Water = 1;
  // Only a lone connection gathers: bytes of the holder left in the kernel
  // could otherwise be overtaken by another client's chunk read meanwhile.
  if (Holder && Clients.Count() == 1 && Backlog >= ReadGatherMark)
    Water = ReadLowWaterFor(Backlog, static_cast<size_t>(std::max(FSerial->WriteBufFree(), 0)), ReadGatherMark,
                            static_cast<size_t>(TTcpServer::MaxReadChunk));
  const TConnId Gatherer = Water > 1 ? IdOf(Holder) : TConnId{};
  if (S.ReadLowWater > 1 && !(S.ReadGatherer == Gatherer))
    if (TTcpConnection* Earlier = ClientById(Clients, S.ReadGatherer)) FServer->SetReadLowWater(Earlier, 1);
  if (Water > 1 && (Water != S.ReadLowWater || !(S.ReadGatherer == Gatherer)) &&
      !FServer->SetReadLowWater(Holder, static_cast<int32_t>(Water)))
    Water = 1;
  S.ReadGatherer = Water > 1 ? Gatherer : TConnId{};
  S.ReadLowWater = Water;
}

}  // namespace quillan
