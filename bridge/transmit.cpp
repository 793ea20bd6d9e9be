// The transmit queue: client chunks go to the serial port one at a time,
// oldest first. The client whose chunk was written last holds access; its
// next chunk goes out at once when it heads the queue, anyone else's waits
// for the next tick of TXTimer, which paces the changes of holder.

#include <QCheckBox>
#include <QLabel>

#include <algorithm>
#include <string>
#include <utility>

#include "app/Unit1.h"
#include "bridge/clientview.h"
#include "bridge/constants.h"
#include "bridge/patterns.h"
#include "bridge/rds.h"
#include "bridge/transmit.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "platform/journal.h"

namespace {

bool Ticking(const TTimer* Timer) { return Timer->Enabled() && !Timer->Parked(); }

bool OverBound(const TTxQueue& Queue) {
  return Queue.Bytes > TxQueueLimit || Queue.Chunks.size() > TxQueueChunkLimit;
}

bool BelowHalfBound(const TTxQueue& Queue) {
  return Queue.Bytes <= TxQueueLimit / 2 && Queue.Chunks.size() <= TxQueueChunkLimit / 2;
}

}  // namespace

// Runs on the UI thread for every read notification of a connection; Stream
// holds all bytes that were waiting and is not used by the server afterwards,
// so the chunk is moved into the queue rather than copied.
void TForm1::ServerClientRead(TSimpleTCPServer*, TSimpleTCPClient* Client, TMemoryStream& Stream) {
  if (Stream.empty()) return;
  const TConnId Sender = IdOf(Client);
  TClientFigures* Figures = FiguresOf(Bridge, Sender);
  if (Figures) Figures->BytesFrom += static_cast<int64_t>(Stream.size());
  if (!SessionRunning()) return;
  if (Banned(Client->Host(), Client->Socket())) {
    if (Figures) {
      const bool ByList = InList(Bridge.BanList, Client->Host()) && !InList(Bridge.VipList, Client->Host());
      ++(ByList ? Figures->RefusedBanList : Figures->RefusedStrictlyOne);
    }
    return;
  }
  TTxQueue& Queue = Bridge.TxQueue;
  Queue.Push(std::move(Stream), Sender);
  // The head decides, not the new chunk: the holder's chunk behind another
  // client's waits like any other.
  if (Queue.HeadOwner() == Bridge.AccessHolder || Bridge.AccessHolder.IsNobody() || Bridge.TxIdle ||
      Bridge.NullDevice)
    TXTimerTimer();
  else
    ResumeStalledTransmitter(*this);
  // Backpressure: past the bound no connection is read until the queue has
  // drained to half of it; the clients' bytes wait in the kernel meanwhile.
  if (OverBound(Queue) && !Bridge.ReadersPaused) SetReadersPaused(*this, true);
}

// The transmit step: the TXTimer tick, also run directly on a client chunk.
// Writes the head chunk, and every chunk of the same client right behind it,
// each with its own overflow check.
void TForm1::TXTimerTimer() {
  TTxQueue& Queue = Bridge.TxQueue;
  do {
    if (Queue.Empty()) {
      // With the Null device the timer keeps running in principle; its ticks
      // find nothing to do until a chunk arrives, so it sleeps until then.
      if (!Bridge.NullDevice)
        TXTimer->SetEnabled(false);
      else
        TXTimer->Park();
      Bridge.TxIdle = true;
      return;
    }
    TTxChunk Head = Queue.Pop();
    std::string& Chunk = Head.Bytes;
    const TConnId Owner = Head.Owner;
    if (Bridge.ReadersPaused && BelowHalfBound(Queue)) SetReadersPaused(*this, false);
    Bridge.TxIdle = false;

    if (!Bridge.NullDevice) {
      const size_t Free = static_cast<size_t>(std::max(VaComm1->WriteBufFree(), 0));
      if (Chunk.size() > Free) {
        const size_t Lost = Chunk.size() - Free;
        if (TClientFigures* Figures = FiguresOf(Bridge, Owner)) {
          ++Figures->Overflows;
          Figures->OverflowBytes += static_cast<int64_t>(Lost);
        }
        ++Bridge.ErrorCount;
        ShowErrorCount();
        SetStampStyle(TStampStyle::Short);
        Label21->SetValue(QString::fromLatin1("B/O (" + NowStamp() + ")"));
        const std::string Record = TextRecord("Buffer Overflow, " + std::to_string(Lost) + " byte(s) lost", NowStamp());
        if (ER->isChecked()) LogniText(Record, TRecordKind::Text, Owner);
        JournalRecord(TPriority::Warning, Record);
        // The tail fits; the head of the chunk is lost.
        Chunk.erase(0, Lost);
      }
      VaComm1->WriteText(Chunk);
    }
    Bridge.TxBytes += static_cast<int64_t>(Chunk.size());
    ShowTxBytes();

    if (Bridge.TdmaSlot == RdsSlot) TXTimer->SetInterval(RdsInterval(Chunk, Bridge.TdmaSlot));
    if (TX->isChecked()) LogniText(Chunk, TRecordKind::Transmitted, Owner);
    if (!(Bridge.AccessHolder == Owner))
      if (TClientFigures* Figures = FiguresOf(Bridge, Owner)) Figures->HolderSinceMs = SteadyMs();
    Bridge.AccessHolder = Owner;
    // Consecutive chunks of the holder go out in the same step; a loop rather
    // than a call to itself, so a long run cannot exhaust the stack.
  } while (!Queue.Empty() && Queue.HeadOwner() == Bridge.AccessHolder);

  // A parked timer (Null device) would never see the queue run empty again;
  // wake it so its next tick marks the transmitter idle, as a running one does.
  if (Bridge.NullDevice && TXTimer->Parked()) TXTimer->Restart();
  if (!Queue.Empty()) ResumeStalledTransmitter(*this);
}

// The port's output has drained: the next change of holder comes one full
// interval from now. Starts the timer if it was stopped.
void TForm1::VaComm1TxEmpty() { TXTimer->Restart(); }

// Bytes already written to the port that will never reach the device: the
// device vanished (or the port was closed) before they went out. They were
// counted in "Tx Bytes" when written; here they are counted as an error and
// reported with the system's reason, so that no accepted byte is lost
// without a word.
void TForm1::VaComm1WriteLost(size_t Count, const std::string& Reason) {
  ++Bridge.ErrorCount;
  ShowErrorCount();
  SetStampStyle(TStampStyle::Short);
  Label21->SetValue(QString::fromLatin1("W/E (" + NowStamp() + ")"));
  const std::string Record =
      TextRecord("Serial Write Error - " + Reason + ", " + std::to_string(Count) + " byte(s) lost", NowStamp());
  if (ER->isChecked()) LogniText(Record);
  JournalRecord(TPriority::Warning, Record);
}

void SetReadersPaused(TForm1& Form, bool Paused) {
  Form.Bridge.ReadersPaused = Paused;
  const TProofList& Clients = *Form.Server->Clients;
  for (int I = 0; I < Clients.Count(); ++I) Form.Server->PauseReading(Clients[I], Paused);
}

bool ResumeStalledTransmitter(TForm1& Form) {
  const BridgeState& Bridge = Form.Bridge;
  if (Bridge.TxQueue.Empty() || Bridge.TxIdle || Ticking(Form.TXTimer)) return false;
  // Bytes still in the port's output (our writer or the kernel's queue): its
  // drain notice will start the timer, unless the port closes first.
  if (!Bridge.NullDevice && Form.VaComm1->Active() &&
      Form.VaComm1->WriteBufFree() < Form.VaComm1->Buffers.WriteSize)
    return true;
  Form.TXTimer->Restart();
  return false;
}
