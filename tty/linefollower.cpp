/*
 * Keeps the server's line and the pseudo-terminal in step, turning terminal states into RFC 2217
 * request bytes and server answers into terminal updates. ComPortStarted opens each connection,
 * sending either the terminal's settings, once a program owns them, or queries, along with the
 * fixed data bits, parity, DTR and RTS; TerminalChanged takes ownership and sends only the fields
 * that differ from FKnown. Every rate, stop-size and flow request is queued per field, and
 * Answered pops the oldest, acting only on the answer to the last outstanding one, which updates
 * FKnown and reaches the terminal through PutOnLine. Disconnected empties the queues so the next
 * connection starts matching afresh.
 */
#include "tty/linefollower.h"

#include "bridge/telnetlayer.h"

namespace quillan {

namespace {

// Indexed by the RFC 2217 parity value, 1 none through 5 space; index 0 is not a parity.
const char* const ParityNames[] = {"?", "none", "odd", "even", "mark", "space"};

// A request whose value is a single byte, as every command but the rate has.
std::string Message(uint8_t Code, uint8_t Value) { return TTelnetLayer::ComPortMessage(Code, std::string(1, char(Value))); }

}  // namespace

TLineFollower::TLineFollower(TFixedLine Kept, std::function<TLineState()> Read,
                             std::function<void(const TLineState&, unsigned)> Put,
                             std::function<void(const std::string&)> Report)
    : Fixed(Kept), ReadLine(std::move(Read)), PutOnLine(std::move(Put)), Say(std::move(Report)) {}

void TLineFollower::Disconnected() {
  // Owned is kept, so after a program has changed the terminal the next start sends its settings
  // rather than queries.
  FStarted = false;
  PendingRate.clear();
  PendingStop.clear();
  PendingFlow.clear();
}

void TLineFollower::RequestRate(uint32_t Rate, std::string& Wire) {
  // Big-endian, as RFC 2217 carries the rate: 115200 becomes 00 01 C2 00.
  const char Bytes[4] = {char(Rate >> 24), char(Rate >> 16), char(Rate >> 8), char(Rate)};
  Wire += TTelnetLayer::ComPortMessage(ComPort::SetBaudrate, std::string_view(Bytes, 4));
  // Queued so Answered can match the answer to this request; a query queues 0.
  PendingRate.push_back(Rate);
}

void TLineFollower::RequestStopSize(uint8_t Size, std::string& Wire) {
  Wire += Message(ComPort::SetStopSize, Size);
  PendingStop.push_back(Size);
}

void TLineFollower::RequestFlow(uint8_t Flow, std::string& Wire) {
  Wire += Message(ComPort::SetControl, Flow);
  PendingFlow.push_back(Flow);
}

void TLineFollower::ComPortStarted(std::string& Reply) {
  FStarted = true;
  const TLineState Now = ReadLine();
  // When owned, the terminal's settings are the program's and go to the server; otherwise each
  // field is asked with its query value and the answers fill the terminal.
  if (Owned) {
    FKnown = Now;
    // B0 is a hang-up, not a rate a server can take.
    if (Now.Rate != 0) RequestRate(Now.Rate, Reply);
    if (Fixed.DataBits) Reply += Message(ComPort::SetDataSize, *Fixed.DataBits);
    if (Fixed.Parity) Reply += Message(ComPort::SetParity, *Fixed.Parity);
    RequestStopSize(Now.StopSize, Reply);
    RequestFlow(Now.Flow, Reply);
  } else {
    // FKnown starts from the terminal here too, so an answer equal to what the terminal shows is
    // not put back on it.
    FKnown = Now;
    RequestRate(0, Reply);
    if (Fixed.DataBits) Reply += Message(ComPort::SetDataSize, *Fixed.DataBits);
    if (Fixed.Parity) Reply += Message(ComPort::SetParity, *Fixed.Parity);
    RequestStopSize(0, Reply);
    RequestFlow(ComPort::QueryFlow, Reply);
  }
  // DTR and RTS go out through SetControl but are not queued in PendingFlow; Answered drops their
  // answers by the value check.
  if (Fixed.Dtr) Reply += Message(ComPort::SetControl, *Fixed.Dtr ? ComPort::DtrOn : ComPort::DtrOff);
  if (Fixed.Rts) Reply += Message(ComPort::SetControl, *Fixed.Rts ? ComPort::RtsOn : ComPort::RtsOff);
}

void TLineFollower::TerminalChanged(const TLineState& State, std::string& Wire) {
  // Ownership is taken even with no connection, so the next ComPortStarted sends this state.
  Owned = true;
  // With no connection nothing is sent and FKnown is left alone; ComPortStarted reads the terminal
  // afresh.
  if (!FStarted) return;
  // Rate 0, a hang-up, is never requested, but FKnown still records it below, so the next nonzero
  // rate is sent.
  if (State.Rate != FKnown.Rate && State.Rate != 0) RequestRate(State.Rate, Wire);
  if (State.StopSize != FKnown.StopSize) RequestStopSize(State.StopSize, Wire);
  if (State.Flow != FKnown.Flow) RequestFlow(State.Flow, Wire);
  FKnown = State;
}

std::string TLineFollower::BreakOn() { return Message(ComPort::SetControl, ComPort::BreakOn); }
std::string TLineFollower::BreakOff() { return Message(ComPort::SetControl, ComPort::BreakOff); }

// After requests 9600, 19200 and 57600 the first two answers pop and return false, and the third
// empties the queue and returns true; an answer with nothing pending gives Requested 0 and counts
// as matched.
template <class T>
bool TLineFollower::Matched(std::deque<T>& Pending, T& Requested) {
  if (Pending.empty()) {
    Requested = 0;
    return true;
  }
  Requested = Pending.front();
  Pending.pop_front();
  return Pending.empty();
}

void TLineFollower::Answered(uint8_t Code, std::string_view Value, std::string& Reply) {
  (void)Reply;
  // First is 0 for an empty value; every case that reads it checks the size first.
  const uint8_t First = Value.empty() ? 0 : static_cast<uint8_t>(Value[0]);
  switch (Code) {
    case ComPort::SetBaudrate: {
      if (Value.size() != 4) return;
      uint32_t Rate = 0;
      // Big-endian back into a number: 00 01 C2 00 gives 115200.
      for (char Byte : Value) Rate = (Rate << 8) | static_cast<uint8_t>(Byte);
      uint32_t Requested = 0;
      // Ignored: answers to earlier requests of a burst, rate 0, and a rate already known, so the
      // terminal is not rewritten with what it shows.
      if (!Matched(PendingRate, Requested) || Rate == 0 || Rate == FKnown.Rate) return;
      // Requested is 0 for an answer to a query or to nothing, which is news and not a refusal.
      if (Requested != 0)
        Say("the server refused " + std::to_string(Requested) + " bit/s; " + std::to_string(Rate) + " is in force");
      FKnown.Rate = Rate;
      PutOnLine(FKnown, LineRate);
      return;
    }
    case ComPort::SetStopSize: {
      uint8_t Requested = 0;
      // A 0 answer, or one to an earlier request of a burst, changes nothing.
      if (Value.size() != 1 || !Matched(PendingStop, Requested) || First == 0) return;
      const uint8_t Size = First == 1 ? 1 : 2;  // 1.5 shows as "more than one"
      if (Size == FKnown.StopSize) return;
      if (Requested != 0) Say("the server refused " + std::to_string(Requested) + " stop bits");
      FKnown.StopSize = Size;
      PutOnLine(FKnown, LineStopSize);
      return;
    }
    case ComPort::SetControl: {
      // Only the answers about flow control concern the terminal; DTR, RTS
      // and BREAK answers have no place on it.
      if (Value.size() != 1 || First > ComPort::FlowHardware) return;
      uint8_t Requested = 0;
      // A 0 answer carries no flow setting, and one equal to FKnown needs no update.
      if (!Matched(PendingFlow, Requested) || First == 0 || First == FKnown.Flow) return;
      if (Requested != 0) Say("the server refused the flow control asked for");
      FKnown.Flow = First;
      PutOnLine(FKnown, LineFlow);
      return;
    }
    // Data bits and parity are not queued; a value other than the fixed one is only reported,
    // since the terminal cannot carry it.
    case ComPort::SetDataSize:
      if (Value.size() == 1 && Fixed.DataBits && First != *Fixed.DataBits)
        Say("the server keeps " + std::to_string(First) + " data bits");
      return;
    case ComPort::SetParity:
      if (Value.size() == 1 && Fixed.Parity && First != *Fixed.Parity)
        Say(std::string("the server keeps parity ") + (First >= 1 && First <= 5 ? ParityNames[First] : "?"));
      return;
    default:
      return;
  }
}

}  // namespace quillan
