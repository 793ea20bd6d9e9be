#include "bridge/transmitter.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/rds.h"
#include "platform/journal.h"

namespace quillan {

namespace {

bool Ticking(const TTimer& Timer) { return Timer.Enabled() && !Timer.Parked(); }

bool OverBound(const TTxQueue& Queue) {
  return Queue.Bytes > TxQueueLimit || Queue.Chunks.size() > TxQueueChunkLimit;
}

bool BelowHalfBound(const TTxQueue& Queue) {
  return Queue.Bytes <= TxQueueLimit / 2 && Queue.Chunks.size() <= TxQueueChunkLimit / 2;
}

}  // namespace

const char* PacingName(TTxPacing Pacing) {
  switch (Pacing) {
    case TTxPacing::Idle: return "idle";
    case TTxPacing::Holding: return "holding";
    case TTxPacing::WaitingForTick: return "waiting for the tick";
    case TTxPacing::HeldBack: return "held back by serial input";
    case TTxPacing::WaitingForRoom: return "waiting for the port's room";
    case TTxPacing::Stalled: return "stalled";
  }
  return "";
}

TTransmitter::TTransmitter(TTxPort& TxPort, TTxHost& TxHost) : Port(TxPort), Host(TxHost) {
  Timer.OnTimer = [this] { Step(); };
}

void TTransmitter::SetMode(const TAccessMode& Mode) {
  Timer.SetInterval(Mode.IntervalMs());
  Rds = Mode.Rds();
  RdsDefault = Mode.Code();
}

TTxPacing TTransmitter::Pacing() const {
  if (Chunks.Empty()) return Idle ? TTxPacing::Idle : TTxPacing::Holding;
  if (Ticking(Timer)) return HeldBack ? TTxPacing::HeldBack : TTxPacing::WaitingForTick;
  if (!Idle && !Port.Null() && Port.Open() && Port.Draining()) return TTxPacing::WaitingForRoom;
  return TTxPacing::Stalled;
}

int64_t TTransmitter::HeadWaitedMs() const { return Chunks.Empty() ? 0 : Clock() - HeadSinceMs; }

bool TTransmitter::HeadMayGo() const {
  return Chunks.HeadOwner() == FHolder.get() || !FHolder || Idle || Port.Null();
}

void TTransmitter::Push(std::string Chunk, std::shared_ptr<TClientState> Owner) {
  if (Chunks.Empty()) NewHead();
  Chunks.Push(std::move(Chunk), std::move(Owner));
  // The head decides, not the new chunk: the holder's chunk behind another
  // client's waits like any other.
  if (HeadMayGo())
    Step();
  else
    ResumeStalled();
  // Backpressure: past the bound no connection is read until the queue has
  // drained to half of it; the clients' bytes wait in the kernel meanwhile.
  if (OverBound(Chunks) && !Paused) SetPaused(true);
}

// Writes the head chunk, and every chunk of the same client right behind it,
// each with its own overflow check.
void TTransmitter::Step() {
  do {
    if (Chunks.Empty()) {
      // With the Null device the timer keeps running in principle; its ticks
      // find nothing to do until a chunk arrives, so it sleeps until then.
      if (!Port.Null())
        Timer.SetEnabled(false);
      else
        Timer.Park();
      Idle = true;
      return;
    }
    TTxChunk Head = Chunks.Pop();
    NewHead();
    std::string& Chunk = Head.Bytes;
    if (Paused && BelowHalfBound(Chunks)) SetPaused(false);
    Idle = false;

    if (!Port.Null()) {
      const size_t Free = Port.Room();
      if (Chunk.size() > Free) {
        const size_t Lost = Chunk.size() - Free;
        Host.ChunkLost(Head.Owner.get(), Lost, !Port.Open());
        // The tail fits; the head of the chunk is lost.
        Chunk.erase(0, Lost);
      }
      // A device that has just gone (its port not closed yet) takes nothing:
      // the chunk has found the port closed after all.
      if (const size_t Taken = Port.Write(Chunk); Taken < Chunk.size()) {
        Host.ChunkLost(Head.Owner.get(), Chunk.size() - Taken, true);
        Chunk.resize(Taken);
      }
    }
    if (Rds) Timer.SetInterval(RdsInterval(Chunk, RdsDefault));
    const bool HolderChanged = FHolder != Head.Owner;
    if (HolderChanged && Head.Owner) Head.Owner->Figures.HolderSinceMs = SteadyMs();
    Host.ChunkWritten(Chunk, Head.Owner.get(), HolderChanged);
    FHolder = std::move(Head.Owner);
    // Consecutive chunks of the holder go out in the same step; a loop rather
    // than a call to itself, so a long run cannot exhaust the stack.
  } while (!Chunks.Empty() && Chunks.HeadOwner() == FHolder.get());

  // A parked timer (Null device) would never see the queue run empty again;
  // wake it so its next tick marks the transmitter idle, as a running one does.
  if (Port.Null() && Timer.Parked()) Timer.Restart();
  if (!Chunks.Empty()) ResumeStalled();
  Host.StepDone();
}

// Serial input pushes the next change of holder back, so that a client does
// not talk over a device that is answering; a stopped transmit timer stays
// stopped. A head chunk that has waited MaxWait goes out at the next tick
// even though the device still talks.
void TTransmitter::DeviceTalked() {
  if (!Timer.Enabled()) return;
  const int64_t Waited = HeadWaitedMs();
  if (MaxWaitMs <= 0 || Waited < MaxWaitMs) {
    Timer.Restart();
    HeldBack = !Chunks.Empty();
  }
  if (Waited <= LongWaitMs) return;
  LongestWait = std::max(LongestWait, Waited);
  if (TClientState* Owner = Chunks.Chunks.front().Owner.get())
    Owner->Figures.LongestWaitMs = std::max(Owner->Figures.LongestWaitMs, Waited);
  if (LongWaitTold) return;
  LongWaitTold = true;
  ReportLine(TPriority::Warning, "A client's chunk has waited " + std::to_string(Waited / 1000) +
                                     " s at the head of the transmit queue because the device keeps talking; "
                                     "MaxWait= in [General] lets a chunk go out after that many milliseconds");
}

void TTransmitter::Purge(const TClientState* Owner) {
  if (!Owner || Chunks.Empty()) return;
  const TClientState* HeadBefore = Chunks.HeadOwner();
  auto Owned = [Owner](const TTxChunk& Chunk) { return Chunk.Owner.get() == Owner; };
  for (const TTxChunk& Chunk : Chunks.Chunks)
    if (Owned(Chunk)) Chunks.Bytes -= Chunk.Bytes.size();
  Chunks.Chunks.erase(std::remove_if(Chunks.Chunks.begin(), Chunks.Chunks.end(), Owned), Chunks.Chunks.end());
  if (Paused && BelowHalfBound(Chunks)) SetPaused(false);
  if (Chunks.Empty() || HeadBefore != Owner) return;
  // A new head: the holder's own chunk goes at once, as one that arrives does.
  NewHead();
  if (HeadMayGo())
    Step();
  else
    ResumeStalled();
}

void TTransmitter::SessionBegins() {
  LongestWait = 0;
  // Chunks left from before (the port closed while their turn waited for a
  // drain notice that went with it) move on in this session.
  ResumeStalled();
}

// Starts the timer when a queued chunk has nothing left to move it: the timer
// is stopped (or parked), a step has run since the queue was last found
// empty, and no drain notice is to come because the port's output has
// already drained or the port was closed (its pending notice is then dropped
// with the port). With the "(Null)" device there is no drain to wait for.
bool TTransmitter::ResumeStalled() {
  if (Chunks.Empty() || Idle || Ticking(Timer)) return false;
  // Bytes still in the port's output (our writer or the kernel's queue): its
  // drain notice will start the timer, unless the port closes first.
  if (!Port.Null() && Port.Open() && Port.Draining()) return true;
  Timer.Restart();
  return false;
}

// The chunk now at the head of the queue (if any) starts its wait.
void TTransmitter::NewHead() {
  HeadSinceMs = Clock();
  LongWaitTold = false;
  HeldBack = false;
}

void TTransmitter::SetPaused(bool Value) {
  Paused = Value;
  Host.PauseReaders(Value);
}

}  // namespace quillan
