#pragma once
// The transmitter: client chunks go to the serial port one at a time, oldest
// first. The client whose chunk was written last holds access; its next chunk
// goes out at once when it heads the queue, anyone else's waits for the next
// tick of the transmit timer, which paces the changes of holder. Serial input
// pushes that tick back (up to MaxWait), the port's drain notice starts it,
// and past the queue's bound the connections are no longer read.
//
// It owns the queue, the holder, the timer and the pacing state, and knows the
// serial port and the rest of the program only through TTxPort and TTxHost, so
// it can be driven with a fake port and a fake clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/accessmode.h"
#include "bridge/clientstate.h"
#include "bridge/txqueue.h"
#include "platform/timer.h"

namespace quillan {

// Where the pacing of the queue stands.
enum class TTxPacing {
  // Nothing written since the queue was last found empty: the next chunk
  // goes out as it arrives, whoever sent it.
  Idle,
  // The queue is empty, but a chunk went out: the holder's next chunk goes
  // at once, anyone else's waits; the next tick makes the transmitter idle.
  Holding,
  // A chunk of another client than the holder heads the queue and waits for
  // the next tick.
  WaitingForTick,
  // As WaitingForTick, and serial input has pushed that tick back since the
  // chunk came to the head (until it has waited MaxWait).
  HeldBack,
  // The timer is stopped while bytes are still in the port's output: its
  // drain notice starts the timer (a closing port drops the notice and the
  // transmitter moves on at once).
  WaitingForRoom,
  // Queued with nothing to move it: the timer stopped and no drain notice to
  // come. Never outlasts the step that finds it (ResumeStalled starts the timer).
  Stalled,
};

// A chunk that waits this long at the head of the queue because the device
// keeps talking is told of on standard error and in the advice.
inline constexpr int64_t LongWaitMs = 10000;

// The pacing state's name, for traces and test messages.
const char* PacingName(TTxPacing Pacing);

// The serial port as the transmitter sees it.
class TTxPort {
public:
  virtual ~TTxPort() = default;
  // The "(Null)" device: takes every chunk whole and has no output to drain.
  virtual bool Null() const = 0;
  // The port is open now.
  virtual bool Open() const = 0;
  // Free space in the port's output (0 when closed).
  virtual size_t Room() const = 0;
  // Bytes are still in the port's output: a drain notice is to come.
  virtual bool Draining() const = 0;
  // Writes Bytes; how many of them the port took.
  virtual size_t Write(const std::string& Bytes) = 0;
};

// What the transmitter tells the rest of the program.
class TTxHost {
public:
  virtual ~TTxHost() = default;
  // Back-pressure: stop (or resume) reading every connection.
  virtual void PauseReaders(bool Paused) = 0;
  // Lost bytes of Owner's chunk: no room in the port's output, or no device
  // open (DeviceGone).
  virtual void ChunkLost(TClientState* Owner, size_t Lost, bool DeviceGone) = 0;
  // Bytes of Owner's chunk written to the port (or taken by "(Null)");
  // HolderChanged: Owner did not hold access before.
  virtual void ChunkWritten(const std::string& Bytes, TClientState* Owner, bool HolderChanged) = 0;
  // A step that wrote has ended: the port's backlog may have grown.
  virtual void StepDone() = 0;
};

class TTransmitter {
public:
  TTransmitter(TTxPort& Port, TTxHost& Host);

  // --- Settings ---
  // The session's access mode: the timer's interval, and RDS pacing.
  void SetMode(const TAccessMode& Mode);
  // MaxWait= (ms; 0 or below: no bound): a head chunk that has waited this
  // long behind serial input goes out at the next tick all the same.
  void SetMaxWait(int Ms) { MaxWaitMs = Ms; }
  // The clock of the head's wait (ms); the monotonic clock unless a test
  // gives its own.
  void SetClock(std::function<int64_t()> Now) { Clock = std::move(Now); }

  // --- Events ---
  // A client chunk arrives (never empty): queued, and written at once when
  // it may go now.
  void Push(std::string Chunk, std::shared_ptr<TClientState> Owner);
  // The transmit step: the timer's tick. Writes the head chunk, and every
  // chunk of the same client right behind it.
  void Step();
  // The port's output has drained: the next change of holder comes one full
  // interval from now.
  void PortDrained() { Timer.Restart(); }
  // Serial input came: the next change of holder is pushed back, unless the
  // head chunk has waited MaxWait already.
  void DeviceTalked();
  // Drops Owner's chunks waiting in the queue (RFC 2217 PURGE-DATA).
  void Purge(const TClientState* Owner);
  // A session begins: the longest wait starts afresh, and chunks left from
  // before move on.
  void SessionBegins();
  // The port closed: its drain notice went with it, so the queue moves on.
  void PortClosed() { ResumeStalled(); }

  // --- State, as it stands ---
  TTxPacing Pacing() const;
  // Reading is paused by the queue's bound.
  bool ReadersPaused() const { return Paused; }
  const TTxQueue& Queue() const { return Chunks; }
  size_t QueuedBytes() const { return Chunks.Bytes; }
  // The client whose chunk was written last (nullptr: nobody yet).
  const std::shared_ptr<TClientState>& Holder() const { return FHolder; }
  // The longest a head chunk waited behind serial input this session.
  int64_t LongestWaitMs() const { return LongestWait; }
  // How long the head chunk has waited (0: the queue is empty).
  int64_t HeadWaitedMs() const;
  // The timer that paces the changes of holder.
  TTimer& PaceTimer() { return Timer; }
  const TTimer& PaceTimer() const { return Timer; }

private:
  // Starts the timer when a queued chunk has nothing left to move it; true
  // while the queue still waits for a drain notice that may be lost.
  bool ResumeStalled();
  // The head chunk may go now: the holder's own, nobody holds access, the
  // transmitter is idle, or "(Null)" (which has nothing to pace).
  bool HeadMayGo() const;
  void NewHead();
  void SetPaused(bool Value);

  TTxPort& Port;
  TTxHost& Host;
  TTxQueue Chunks;
  std::shared_ptr<TClientState> FHolder;
  TTimer Timer{1500};
  std::function<int64_t()> Clock = SteadyMs;
  bool Rds = false;
  int RdsDefault = 0;
  int MaxWaitMs = 0;
  // No step has written since the queue was last found empty.
  bool Idle = true;
  bool Paused = false;
  // Since when the head chunk heads the queue, whether its long wait has been
  // told, and whether serial input has pushed its tick back.
  int64_t HeadSinceMs = 0;
  bool LongWaitTold = false;
  bool HeldBack = false;
  int64_t LongestWait = 0;
};

}  // namespace quillan
