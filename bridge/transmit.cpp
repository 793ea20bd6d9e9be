// The transmit queue: client chunks go to the serial port one at a time,
// oldest first. The client whose chunk was written last holds access; its
// next chunk goes out at once when it heads the queue, anyone else's waits
// for the next tick of the transmit timer, which paces the changes of holder.

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/rds.h"
#include "bridge/readgathering.h"
#include "platform/endpoint.h"
#include "platform/journal.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace {

bool Ticking(const TTimer& Timer) { return Timer.Enabled() && !Timer.Parked(); }

bool OverBound(const TTxQueue& Queue) {
  return Queue.Bytes > TxQueueLimit || Queue.Chunks.size() > TxQueueChunkLimit;
}

bool BelowHalfBound(const TTxQueue& Queue) {
  return Queue.Bytes <= TxQueueLimit / 2 && Queue.Chunks.size() <= TxQueueChunkLimit / 2;
}

}  // namespace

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
  TTxQueue& Queue = S.TxQueue;
  if (Queue.Empty()) NewHead();
  Queue.Push(std::move(Chunk), std::static_pointer_cast<TClientState>(Client->State));
  // The head decides, not the new chunk: the holder's chunk behind another
  // client's waits like any other.
  if (Queue.HeadOwner() == S.AccessHolder.get() || !S.AccessHolder || S.TxIdle || S.NullDevice)
    TransmitStep();
  else
    ResumeStalledTransmitter();
  // Backpressure: past the bound no connection is read until the queue has
  // drained to half of it; the clients' bytes wait in the kernel meanwhile.
  if (OverBound(Queue) && !S.ReadersPaused) SetReadersPaused(true);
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

// Writes the head chunk, and every chunk of the same client right behind it,
// each with its own overflow check.
void TBridge::TransmitStep() {
  TTxQueue& Queue = S.TxQueue;
  do {
    if (Queue.Empty()) {
      // With the Null device the timer keeps running in principle; its ticks
      // find nothing to do until a chunk arrives, so it sleeps until then.
      if (!S.NullDevice)
        FTransmitTimer->SetEnabled(false);
      else
        FTransmitTimer->Park();
      S.TxIdle = true;
      return;
    }
    TTxChunk Head = Queue.Pop();
    NewHead();
    std::string& Chunk = Head.Bytes;
    if (S.ReadersPaused && BelowHalfBound(Queue)) SetReadersPaused(false);
    S.TxIdle = false;

    if (!S.NullDevice) {
      const size_t Free = static_cast<size_t>(std::max(FSerial->WriteBufFree(), 0));
      if (Chunk.size() > Free) {
        const size_t Lost = Chunk.size() - Free;
        ChunkLost(Head.Owner.get(), Lost, !FSerial->Active());
        // The tail fits; the head of the chunk is lost.
        Chunk.erase(0, Lost);
      }
      // A device that has just gone (its port not closed yet) takes nothing:
      // the chunk has found the port closed after all.
      if (const size_t Taken = FSerial->WriteText(Chunk); Taken < Chunk.size()) {
        ChunkLost(Head.Owner.get(), Chunk.size() - Taken, true);
        Chunk.resize(Taken);
      }
    }
    FFigures.TxBytes += static_cast<int64_t>(Chunk.size());
    FTotals.BytesToDevice += static_cast<int64_t>(Chunk.size());
    ++FTotals.ChunksToDevice;
    ShowFigures();

    if (S.AccessSlot == RdsSlot) FTransmitTimer->SetInterval(RdsInterval(Chunk, S.AccessSlot));
    if (FSettings.LogTransmitted) WriteRecord(Chunk, TRecordKind::Transmitted, Head.Owner.get());
    if (S.AccessHolder != Head.Owner) {
      ++FTotals.HolderChanges;
      if (Head.Owner) Head.Owner->Figures.HolderSinceMs = SteadyMs();
    }
    S.AccessHolder = std::move(Head.Owner);
    // Consecutive chunks of the holder go out in the same step; a loop rather
    // than a call to itself, so a long run cannot exhaust the stack.
  } while (!Queue.Empty() && Queue.HeadOwner() == S.AccessHolder.get());

  // A parked timer (Null device) would never see the queue run empty again;
  // wake it so its next tick marks the transmitter idle, as a running one does.
  if (S.NullDevice && FTransmitTimer->Parked()) FTransmitTimer->Restart();
  if (!Queue.Empty()) ResumeStalledTransmitter();
  UpdateReadGathering();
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

// The chunk now at the head of the queue (if any) starts its wait.
void TBridge::NewHead() {
  S.HeadSinceMs = SteadyMs();
  S.LongWaitTold = false;
}

// The port's output has drained: the next change of holder comes one full
// interval from now. Starts the timer if it was stopped.
void TBridge::DeviceOutputDrained() { FTransmitTimer->Restart(); }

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
void TBridge::SetReadersPaused(bool Paused) {
  S.ReadersPaused = Paused;
  const TConnectionList& Clients = *FServer->Clients;
  for (int I = 0; I < Clients.Count(); ++I) FServer->PauseReading(Clients[I], Paused);
}

// Starts the transmit timer when a queued chunk has nothing left to move it:
// the timer is stopped (or parked), a transmit step has run since the queue
// was last found empty, and no drain notice is to come because the port's
// output has already drained or the port was closed (its pending notice is
// then dropped with the port). With the "(Null)" device there is no drain to
// wait for.
bool TBridge::ResumeStalledTransmitter() {
  if (S.TxQueue.Empty() || S.TxIdle || Ticking(*FTransmitTimer)) return false;
  // Bytes still in the port's output (our writer or the kernel's queue): its
  // drain notice will start the timer, unless the port closes first.
  if (!S.NullDevice && FSerial->Active() && FSerial->WriteBufFree() < FSerial->Buffers.WriteSize) return true;
  FTransmitTimer->Restart();
  return false;
}

void TBridge::UpdateReadGathering() {
  const size_t Backlog = S.NullDevice ? 0 : FSerial->Backlog();
  // The common case, a writer that keeps up: nothing to look at.
  if (Backlog < ReadGatherMark && S.ReadLowWater == 1) return;
  const TConnectionList& Clients = *FServer->Clients;
  TTcpConnection* Holder = S.AccessHolder ? ClientById(Clients, S.AccessHolder->Id) : nullptr;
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
