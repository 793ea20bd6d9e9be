#pragma once
// The server's line follows the program on the pseudo-terminal, and the
// pseudo-terminal shows what the server put in force: the RFC 2217 client's
// part of quillan-tty, as plain values in and request bytes out.
//
// Before any program has changed the terminal's settings, a connection asks
// the server for the settings in force (requests with value 0) and puts its
// answers on the terminal, so that a program that opens LINK reads the
// line's real speed. Once a program has changed them they are the program's:
// each change is sent at once, field by field, and all of them again at every
// new connection. An answer that differs from the last request of its field
// is a refusal: the value in force goes on the terminal. Answers to earlier
// requests of a field are only matched up, so a burst of changes does not
// make the terminal flicker.
//
// Data bits, parity, DTR and RTS, which a pseudo-terminal cannot carry, are
// sent as the command line gave them at each connection.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/comportcontrol.h"
#include "tty/linestate.h"

namespace quillan {

struct TFixedLine {
  std::optional<uint8_t> DataBits;
  std::optional<uint8_t> Parity;
  std::optional<bool> Dtr;
  std::optional<bool> Rts;
};

class TLineFollower final : public TComPortClient {
public:
  // ReadLine: the terminal's settings now. PutOnLine: the chosen fields of a
  // state go on the terminal. Say: a line of words for standard error.
  TLineFollower(TFixedLine Fixed, std::function<TLineState()> ReadLine,
                std::function<void(const TLineState&, unsigned Fields)> PutOnLine,
                std::function<void(const std::string&)> Say);

  // The connection ended: nothing waits for an answer, requests wait for the
  // next ComPortStarted.
  void Disconnected();
  // A program changed the terminal's settings (now State): the requests for
  // what differs from what the server was last told, appended to Wire.
  void TerminalChanged(const TLineState& State, std::string& Wire);
  // A BREAK of the given length: the requests to start it; the end follows
  // with BreakOff().
  static std::string BreakOn();
  static std::string BreakOff();

  void ComPortStarted(std::string& Reply) override;
  void Answered(uint8_t Code, std::string_view Value, std::string& Reply) override;

  bool Started() const { return FStarted; }
  bool OwnedByProgram() const { return Owned; }
  // What the server has in force, as far as it told.
  const TLineState& Known() const { return FKnown; }

private:
  void RequestRate(uint32_t Rate, std::string& Wire);
  void RequestStopSize(uint8_t Size, std::string& Wire);
  void RequestFlow(uint8_t Flow, std::string& Wire);
  // Takes the oldest request of a field off its queue; true when the
  // answer is the last one outstanding (or answers a query).
  template <class T>
  static bool Matched(std::deque<T>& Pending, T& Requested);

  TFixedLine Fixed;
  std::function<TLineState()> ReadLine;
  std::function<void(const TLineState&, unsigned)> PutOnLine;
  std::function<void(const std::string&)> Say;

  bool FStarted = false;
  bool Owned = false;
  TLineState FKnown;
  std::deque<uint32_t> PendingRate;
  std::deque<uint8_t> PendingStop;
  std::deque<uint8_t> PendingFlow;
};

}  // namespace quillan
